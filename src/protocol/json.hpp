// Thrift JSON protocol as this program writes it. The writer prints as it goes; the reader
// parses the whole input first and then walks the tree. Points where our layout differs from the published
// Thrift JSON protocol (readers and writers agree on them):
//   - a field value is the array [type name, value], not the object {type name: value};
//   - an i64 is a JSON string of decimal digits, not a number;
//   - NaN and the infinities are written as the integer 0;
//   - struct fields are ordered by the text of their ids ("1", "10", "2");
//   - a map's count is the number of distinct rendered keys;
//   - the first element of a message (the version) is ignored on read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/json_value.hpp"
#include "protocol/types.hpp"

namespace velmora::protocol {

// Type names of headers. Codes 0 and 1 give "stop", codes without a name (5, 7, 9, 16 and
// above) give the empty name; these are written but never accepted back.
std::string_view json_type_name(std::uint8_t ttype) noexcept;
// TType::UNKNOWN for anything but the eleven names of types 2 to 15.
std::uint8_t json_name_to_ttype(std::string_view name) noexcept;

// Prints as it goes, straight into the output: struct fields and map entries are written in
// the order they come, and a struct or map whose members did not come in key order (or came
// twice) has them reordered in place when it closes. A count that differs from the one
// announced (a list of fewer items, a map whose keys collapse) is corrected then too.
class JSONProtocolWriter {
public:
    explicit JSONProtocolWriter(std::vector<std::uint8_t>& out) : out_(out) {}

    void write_message_begin(std::string_view name, std::uint8_t message_type, std::int32_t seq_id);
    // Takes the still-open body as the message's last element and ends the message.
    ProtocolStatus write_message_end();
    void write_struct_begin();
    ProtocolStatus write_struct_end();
    void write_field_begin(std::uint8_t type, std::int16_t id);
    void write_field_stop() noexcept {}
    void write_list_begin(std::uint8_t elem_type, std::int32_t size);
    ProtocolStatus write_list_end();
    void write_map_begin(std::uint8_t key_type, std::uint8_t value_type, std::int32_t size);
    ProtocolStatus write_map_end();

    void write_bool(bool v);
    void write_byte(std::int8_t v) { write_integer(v); }
    void write_i16(std::int16_t v) { write_integer(v); }
    void write_i32(std::int32_t v) { write_integer(v); }
    void write_i64(std::int64_t v);
    void write_double(double v);
    void write_string(std::string_view s);
    void write_binary(std::span<const std::uint8_t> b);

private:
    enum class FrameKind : std::uint8_t { Message, Struct, List, Map };
    struct Frame {
        Frame(FrameKind k, bool d, std::size_t s) noexcept : kind(k), dropped(d), start(s) {}
        FrameKind kind;
        bool dropped;               // its value goes nowhere: its text is cut when it closes
        std::size_t start;          // where its text begins
        std::size_t body = 0;       // struct, map: just after the '{'
        std::size_t first_member = 0;  // its members in members_ start here
        std::size_t count_at = 0;   // list, map: where the count digits are
        std::size_t count_len = 0;
        std::int32_t announced = 0;
        std::size_t items = 0;      // list: items written
        std::size_t member_at = 0;  // struct, map: start of the member being written
        std::size_t key_at = 0;     // map: the key text of that member (within its quotes)
        std::size_t key_len = 0;
        bool key_escaped = false;
        bool value_next = false;    // map: a key was written, its value comes next
        std::uint8_t pending_type = TType::UNKNOWN;  // struct: field announced, value to come
        // message: its header, written in front of the body when the message ends, so that
        // a message never ended leaves nothing in the output
        std::uint8_t message_type = 0;
        std::int32_t seq_id = 0;
        std::string message_name;
    };
    // One struct field or map entry written: its text [begin, end) and its key text.
    struct Member {
        std::size_t begin, end;
        std::size_t key_at, key_len;
        bool key_escaped;
    };

    template <class I>
    void write_integer(I v);
    // Whether a value starting now is kept, writing what separates it from the one before.
    bool value_begin(bool container);
    // A value was written completely.
    void value_done();
    ProtocolStatus end_frame();
    void close_frame(Frame& f);
    void order_members(const Frame& f);
    void patch_count(const Frame& f, std::size_t count);
    void append(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }

    std::vector<std::uint8_t>& out_;
    std::vector<Frame> frames_;
    std::vector<Member> members_;
};

class JSONProtocolReader {
public:
    explicit JSONProtocolReader(std::span<const std::uint8_t> input) noexcept : input_(input) {}
    // The reader keeps a view of its input: a temporary buffer would dangle.
    explicit JSONProtocolReader(std::vector<std::uint8_t>&&) = delete;
    // Frames point into the parsed tree held by this object: it stays where it was made.
    JSONProtocolReader(const JSONProtocolReader&) = delete;
    JSONProtocolReader& operator=(const JSONProtocolReader&) = delete;

    std::size_t position() const noexcept { return pos_; }
    std::size_t reserve_hint(std::int32_t size) const noexcept;
    int nesting_depth() const noexcept { return depth_.value(); }

    ProtocolResult<MessageHeader> read_message_begin();
    ProtocolStatus read_struct_begin();
    void read_struct_end() noexcept { pop_frame(); }
    ProtocolResult<FieldHeader> read_field_begin();
    ProtocolResult<ListHeader> read_list_begin();
    void read_list_end() noexcept { pop_frame(); }
    ProtocolResult<MapHeader> read_map_begin();
    void read_map_end() noexcept { pop_frame(); }

    // Scalars never fail on a wrong JSON kind: they yield 0, false or empty instead.
    ProtocolResult<bool> read_bool();
    ProtocolResult<std::int8_t> read_byte();
    ProtocolResult<std::int16_t> read_i16();
    ProtocolResult<std::int32_t> read_i32();
    ProtocolResult<std::int64_t> read_i64();
    ProtocolResult<double> read_double();
    // Views into the parsed tree or a reader-owned buffer: valid until the next read.
    ProtocolResult<std::string_view> read_string();
    ProtocolResult<std::span<const std::uint8_t>> read_binary();

    // Takes the next value without looking at it (skip_value's way over a STRING: a binary
    // value need not be decoded to be skipped).
    ProtocolStatus skip_string() {
        auto v = pop_scalar();
        if (!v) return Err{std::move(v).error()};
        return Unit{};
    }

    // Parses the rest of the input into the root value if that has not happened yet.
    ProtocolStatus ensure_parsed();
    // The next value of the current context; InvalidFieldType when none is left.
    ProtocolResult<const JsonValue*> pop_scalar();

private:
    struct StructRead {
        const JsonObject* members;
        std::size_t next;
        const JsonValue* pending;  // value of the field whose header was returned last
    };
    struct ListRead {
        const JsonArray* items;
        std::size_t next;  // starts after the two header items
        std::uint8_t elem_type;
    };
    struct MapRead {
        const JsonObject* entries;
        std::size_t index;
        bool value_next;
        std::uint8_t key_type;
        std::uint8_t value_type;
    };
    using ReadFrame = std::variant<StructRead, ListRead, MapRead>;

    void pop_frame() noexcept;
    const JsonValue* map_key(const MapRead& m);

    std::span<const std::uint8_t> input_;
    std::size_t pos_ = 0;
    std::optional<JsonValue> root_;
    bool root_taken_ = false;
    std::vector<ReadFrame> frames_;
    NestingDepth depth_;
    JsonValue key_scratch_;  // a map key converted from its text
    std::vector<std::uint8_t> binary_scratch_;
};

static_assert(TInputProtocol<JSONProtocolReader>);
static_assert(TOutputProtocol<JSONProtocolWriter>);

}  // namespace velmora::protocol
