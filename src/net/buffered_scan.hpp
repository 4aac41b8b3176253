// Incremental scanners that find where one buffered (unframed) message ends on a byte stream:
// Binary by walking its type codes, JSON by matching brackets. They are fed whatever bytes
// arrive, in any chunking, and copy every byte that belongs to the message to `out`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "protocol/io_error.hpp"

namespace velmora::net {

using protocol::IoError;
using protocol::IoErrorKind;

// Client and server read buffered messages alike except in two points: the end of the
// stream inside the first 4 bytes of a Binary message (an error for the client, "no
// message" for the server) and the wording of the unknown-type error.
enum class Side : std::uint8_t { Client, Server };

// Structs and containers nest at most this deep in a buffered Binary message, counting the
// message body as the first level, as the codec counts them.
inline constexpr int kBufferedMaxNesting = 64;
// Brackets nest at most this deep in a buffered JSON message; the JSON reader refuses
// anything deeper anyway.
inline constexpr int kBufferedJsonMaxDepth = 128;

enum class ScanState : std::uint8_t {
    NeedMore,  // every byte given was consumed and the message is not complete yet
    Done,      // the message is complete; bytes after it were not consumed
    Failed,    // malformed input: error() says why
};

// The outcome of the stream ending while a message is being scanned.
struct EndOfStream {
    bool empty_message;          // no message at all (not an error)
    std::optional<IoError> error;  // set when the end came in the middle of a message
};

class BinaryMessageScanner {
public:
    explicit BinaryMessageScanner(Side side) noexcept : side_(side) {}

    // Consumes bytes from `in` into `out` until the message is complete or `in` is used up;
    // `consumed` is set to the number of bytes taken.
    ScanState feed(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out, std::size_t& consumed);
    EndOfStream end_of_stream() const;
    const IoError& error() const noexcept { return *error_; }

private:
    enum class Phase : std::uint8_t {
        Version, NameLength, Name, SeqId, FieldType, FieldId, Scalar, StringLength, StringBytes,
        ListHeader, MapHeader, Done,
    };
    enum class FrameKind : std::uint8_t { Struct, List, Map };
    struct Frame {
        FrameKind kind;
        std::uint8_t first_type;   // list: element type; map: key type
        std::uint8_t second_type;  // map: value type
        std::uint64_t remaining;   // list: elements; map: keys and values, alternating
    };

    // Each returns false after setting error_.
    bool item_complete(const std::vector<std::uint8_t>& out);
    bool begin_value(std::uint8_t type);
    bool push(Frame frame);
    bool value_complete();
    bool fail(IoErrorKind kind, std::string message);
    void expect(Phase phase, std::uint64_t bytes) noexcept {
        phase_ = phase;
        need_ = bytes;
        item_size_ = bytes;
    }

    Side side_;
    Phase phase_ = Phase::Version;
    std::uint64_t need_ = 4;        // bytes still missing from the item being read
    std::uint64_t item_size_ = 4;   // size of the item being read
    std::uint8_t field_type_ = 0;   // type of the field whose id is being read
    std::vector<Frame> frames_;     // open structs and containers, innermost last
    std::optional<IoError> error_;
};

class JsonMessageScanner {
public:
    ScanState feed(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out, std::size_t& consumed);
    EndOfStream end_of_stream() const;
    const IoError& error() const noexcept { return *error_; }

private:
    bool started_ = false;
    bool in_string_ = false;
    bool escape_ = false;
    int depth_ = 0;
    std::optional<IoError> error_;
};

// The error of a buffered read with the Compact protocol, which cannot be delimited on a stream.
IoError buffered_compact_unsupported();

}  // namespace velmora::net
