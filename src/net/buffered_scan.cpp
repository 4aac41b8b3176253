// Buffered-message scanners: Binary by type codes, JSON by bracket matching.
#include "net/buffered_scan.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include "protocol/types.hpp"

namespace velmora::net {
namespace {

using protocol::TType;

// Reads the big-endian 32-bit integer formed by the last four bytes of `out`. Callers reach it
// only right after an item of at least four bytes has completed, so those bytes are that item's
// header. Example: trailing bytes 00 00 01 2C give 300, and FF FF FF FF gives -1.
std::int32_t load_i32(const std::vector<std::uint8_t>& out) noexcept {
    const std::uint8_t* p = out.data() + out.size() - 4;
    return static_cast<std::int32_t>((std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                     (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]});
}

}  // namespace

// The connection returns this when a buffered read is asked for with the Compact protocol, which
// has no scanner here.
IoError buffered_compact_unsupported() {
    return IoError{IoErrorKind::InvalidInput, "buffered RPC transport currently supports Binary and JSON protocols"};
}

// ---------------------------------------------------------------------------------------
// Binary. Every byte of the message is appended to `out` as it is consumed, so the header of
// an item just completed is always the last bytes of `out`. Strings are copied as they
// arrive: an announced length reserves nothing.

ScanState BinaryMessageScanner::feed(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out,
                                     std::size_t& consumed) {
    // consumed counts from zero on every call, and the caller advances its own read position by
    // it.
    consumed = 0;
    // Once failed, the scanner stays failed: later calls take no bytes and report Failed again
    // with the stored error.
    if (error_) return ScanState::Failed;
    // Each round finishes the bytes of the current item, then lets item_complete choose the next
    // item. Zero-size items are settled in the same call without taking bytes, for example an
    // empty name or a struct that opens.
    while (phase_ != Phase::Done) {
        if (need_ > 0) {
            // Takes no more than the item still needs, so bytes after the message stay in `in`.
            // need_ is 64-bit because a string length can reach 2^32 - 1, and the min keeps the
            // cast within size_t.
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(need_, in.size() - consumed));
            out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(consumed),
                       in.begin() + static_cast<std::ptrdiff_t>(consumed + take));
            consumed += take;
            need_ -= take;
            // The chunk ran out in the middle of an item. The partial bytes are already in `out`,
            // and need_ remembers how many are missing, so the next feed resumes there.
            if (need_ > 0) return ScanState::NeedMore;
        }
        // item_complete sets phase_ and need_ for the following item, or sets phase_ to Done when
        // the outermost struct closes.
        if (!item_complete(out)) return ScanState::Failed;
    }
    return ScanState::Done;
}

// Called when the item of the current phase has all its bytes. It reads that item's header from
// the tail of `out` and chooses the next phase.
bool BinaryMessageScanner::item_complete(const std::vector<std::uint8_t>& out) {
    switch (phase_) {
        case Phase::Version: expect(Phase::NameLength, 4); return true;
        case Phase::NameLength: {
            const std::int32_t length = load_i32(out);
            // Zero is allowed: the name then has size 0 and completes in feed's next round without
            // input, leading to the 4-byte sequence id.
            if (length < 0) return fail(IoErrorKind::InvalidData, "Negative message name length: " + std::to_string(length));
            expect(Phase::Name, static_cast<std::uint64_t>(length));
            return true;
        }
        case Phase::Name: expect(Phase::SeqId, 4); return true;
        // After the sequence id, the message body opens as the outermost struct frame.
        case Phase::SeqId: return push(Frame{FrameKind::Struct, 0, 0, 0});
        case Phase::FieldType: {
            const std::uint8_t type = out.back();
            // STOP closes the innermost struct: its frame is popped and the enclosing level
            // decides what comes next. When that struct was the body, value_complete reaches Done.
            if (type == TType::STOP) {
                frames_.pop_back();
                return value_complete();
            }
            field_type_ = type;
            // The two id bytes are copied, but their value is never read; only the type saved in
            // field_type_ decides how the value is read.
            expect(Phase::FieldId, 2);
            return true;
        }
        case Phase::FieldId: return begin_value(field_type_);
        case Phase::Scalar: return value_complete();
        case Phase::StringLength: {
            // Taken as an unsigned count: lengths above 2^31 are simply very long strings.
            expect(Phase::StringBytes, static_cast<std::uint32_t>(load_i32(out)));
            return true;
        }
        case Phase::StringBytes: return value_complete();
        case Phase::ListHeader: {
            // A list header is 1 type byte and then a 4-byte count, so the element type sits 5
            // bytes from the end. Sets use the same layout.
            const std::uint8_t elem = out[out.size() - 5];
            const std::int32_t count = load_i32(out);
            // A count of zero or less gives an empty container, which push closes at once through
            // value_complete.
            return push(Frame{FrameKind::List, elem, 0, count > 0 ? static_cast<std::uint64_t>(count) : 0});
        }
        case Phase::MapHeader: {
            const std::uint8_t key = out[out.size() - 6];
            const std::uint8_t value = out[out.size() - 5];
            const std::int32_t count = load_i32(out);
            // remaining counts keys and values separately, so a map of 3 entries waits for 6
            // values.
            return push(Frame{FrameKind::Map, key, value, count > 0 ? 2 * static_cast<std::uint64_t>(count) : 0});
        }
        case Phase::Done: return true;
    }
    return true;
}

// Sets up the read of one value of the given type. Scalars and container headers have fixed sizes;
// a struct opens its frame at once.
bool BinaryMessageScanner::begin_value(std::uint8_t type) {
    switch (type) {
        case TType::BOOL:
        case TType::BYTE: expect(Phase::Scalar, 1); return true;
        case TType::DOUBLE:
        case TType::I64: expect(Phase::Scalar, 8); return true;
        case TType::I16: expect(Phase::Scalar, 2); return true;
        case TType::I32: expect(Phase::Scalar, 4); return true;
        case TType::STRING: expect(Phase::StringLength, 4); return true;
        case TType::STRUCT: return push(Frame{FrameKind::Struct, 0, 0, 0});
        case TType::MAP: expect(Phase::MapHeader, 6); return true;
        case TType::SET:
        case TType::LIST: expect(Phase::ListHeader, 5); return true;
        default: break;
    }
    // Eight bytes hold the two hex digits and the terminator.
    char code[8];
    std::snprintf(code, sizeof code, "%02x", static_cast<unsigned>(type));
    std::string text = std::string("Unknown field type byte 0x") + code;
    if (side_ == Side::Server) text += " in buffered stream";
    return fail(IoErrorKind::InvalidData, std::move(text));
}

// The depth counts every open frame, the message body included, so 64 frames are allowed and the
// 65th fails. Example: the body plus 63 nested lists fills 64, and one more struct inside fails.
bool BinaryMessageScanner::push(Frame frame) {
    if (frames_.size() >= static_cast<std::size_t>(kBufferedMaxNesting))
        return fail(IoErrorKind::InvalidData,
                    "Nesting depth exceeds " + std::to_string(kBufferedMaxNesting) + " in buffered message");
    frames_.push_back(frame);
    // A struct next reads a field type byte. A list or map goes through value_complete instead,
    // which either starts its first element or closes it when it is empty.
    if (frame.kind == FrameKind::Struct) {
        expect(Phase::FieldType, 1);
        return true;
    }
    return value_complete();
}

// A value (or a container header) is complete: decide what the enclosing level reads next.
bool BinaryMessageScanner::value_complete() {
    // Walks outward from the innermost frame, closing each container whose elements are all read,
    // until some level needs more bytes.
    while (!frames_.empty()) {
        Frame& top = frames_.back();
        if (top.kind == FrameKind::Struct) {
            expect(Phase::FieldType, 1);
            return true;
        }
        // A finished container is popped, and its completion counts as one value of its parent,
        // which the next round of the loop handles.
        if (top.remaining == 0) {
            frames_.pop_back();
            continue;
        }
        // remaining is even before each key. A map of 2 entries starts at 4: the key is read at 4,
        // its value at 3, and the next key at 2.
        const bool key = top.kind == FrameKind::Map && top.remaining % 2 == 0;
        const std::uint8_t type = top.kind == FrameKind::List || key ? top.first_type : top.second_type;
        // The count drops before the element is read. When a nested container inside that element
        // finishes and the loop comes back here, the count already excludes it.
        --top.remaining;
        return begin_value(type);
    }
    // No frame is left: the body's STOP has been read. need_ 0 ends feed's loop in the same call.
    expect(Phase::Done, 0);
    return true;
}

// Stores the error for error(). The false it returns is passed up to feed, which turns it into
// Failed.
bool BinaryMessageScanner::fail(IoErrorKind kind, std::string message) {
    error_ = IoError{kind, std::move(message)};
    return false;
}

EndOfStream BinaryMessageScanner::end_of_stream() const {
    // For the server, the stream ending anywhere in the first four bytes, even after some of them,
    // means no message. For the client, or at any later point, it is an error.
    if (phase_ == Phase::Version && side_ == Side::Server) return {true, std::nullopt};
    // Single-byte reads (type bytes, the two field-id bytes, bool and byte values) report
    // the end differently from the reads of a known size.
    const bool single_byte =
        phase_ == Phase::FieldType || phase_ == Phase::FieldId || (phase_ == Phase::Scalar && item_size_ == 1);
    return {false, IoError{IoErrorKind::UnexpectedEof, single_byte ? "unexpected end of file" : "early eof"}};
}

// ---------------------------------------------------------------------------------------
// JSON: a message is one array or object; brackets inside strings do not count.

ScanState JsonMessageScanner::feed(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out,
                                   std::size_t& consumed) {
    consumed = 0;
    if (error_) return ScanState::Failed;
    std::size_t i = 0;
    // Leading ASCII whitespace is consumed but not copied to `out`.
    if (!started_) {
        while (i < in.size() && (in[i] == ' ' || in[i] == '\t' || in[i] == '\n' || in[i] == '\r')) ++i;
        // When the chunk is all whitespace, it is all consumed so that the caller reads more, and
        // the scanner still counts as not started.
        if (i == in.size()) {
            consumed = i;
            return ScanState::NeedMore;
        }
        // Any other first byte fails. consumed stops before that byte, so it stays unread.
        if (in[i] != '[' && in[i] != '{') {
            consumed = i;
            error_ = IoError{IoErrorKind::InvalidData, "expected JSON object or array at start of buffered message"};
            return ScanState::Failed;
        }
        started_ = true;
        depth_ = 1;
        // The opening bracket starts the message at depth 1.
        out.push_back(in[i++]);
    }
    // The bytes of this call from `first` onward are copied in one insert when the call ends,
    // rather than byte by byte.
    const std::size_t first = i;
    for (; i < in.size(); ++i) {
        const std::uint8_t c = in[i];
        // Inside a string only the quote and the backslash matter, and a backslash makes the next
        // byte part of the string whatever it is. Example: in "a\"]" the escaped quote does not
        // close the string, and the bracket is not counted.
        if (in_string_) {
            if (escape_) escape_ = false;
            else if (c == '"') in_string_ = false;
            else if (c == '\\') escape_ = true;
            continue;
        }
        // Only the number of open brackets is tracked, not which kind opened them.
        if (c == '"') {
            in_string_ = true;
        } else if (c == '[' || c == '{') {
            // The byte that goes over the limit is copied and consumed before the scanner fails.
            // With the limit of 128, the 129th open bracket fails.
            if (++depth_ > kBufferedJsonMaxDepth) {
                out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(first),
                           in.begin() + static_cast<std::ptrdiff_t>(i + 1));
                consumed = i + 1;
                error_ = IoError{IoErrorKind::InvalidData, "JSON nesting depth exceeds " +
                                                               std::to_string(kBufferedJsonMaxDepth) +
                                                               " in buffered message"};
                return ScanState::Failed;
            }
        } else if (c == ']' || c == '}') {
            // Depth back at 0 ends the message at its closing bracket. Bytes after it are left
            // unconsumed for the next message.
            if (--depth_ == 0) {
                out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(first),
                           in.begin() + static_cast<std::ptrdiff_t>(i + 1));
                consumed = i + 1;
                return ScanState::Done;
            }
        }
    }
    // The chunk ended inside the message. All of it is copied, and depth, string and escape state
    // carry over to the next call.
    out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(first), in.end());
    consumed = in.size();
    return ScanState::NeedMore;
}

EndOfStream JsonMessageScanner::end_of_stream() const {
    // An end before the first bracket, even after whitespace, is no message. Any end after it is
    // an error.
    if (!started_) return {true, std::nullopt};
    return {false, IoError{IoErrorKind::UnexpectedEof, "unexpected end of file"}};
}

}  // namespace velmora::net
