// JSON protocol writer (frames collected into a tree, printed when the outermost one closes)
// and reader (whole input parsed first, then walked with a frame stack).
#include "protocol/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "protocol/base64.hpp"
#include "protocol/number_text.hpp"
#include "protocol/utf8.hpp"

namespace velmora::protocol {

namespace {

// Containers announce their size up front; room is reserved for at most this many entries
// so that a wrong announcement cannot make the writer reserve a huge block.
constexpr std::size_t kMaxReserve = 4096;

// Returned when an end call finds no open frame, or when write_message_end finds fewer than the
// two frames (message and body) it closes together.
[[gnu::cold]] ProtocolError stack_underflow() { return ProtocolError::io(IoErrorKind::Other, "stack underflow"); }

// An integer's value, 0 for a non-negative integer of 2^63 or more and for non-integers.
std::int64_t int_or_zero(const JsonValue& v) noexcept { return v.to_i64().value_or(0); }

}  // namespace

std::string_view json_type_name(std::uint8_t ttype) noexcept {
    switch (ttype) {
        case TType::STOP:
        case TType::VOID: return "stop";
        case TType::BOOL: return "tf";
        case TType::BYTE: return "i8";
        case TType::DOUBLE: return "dbl";
        case TType::I16: return "i16";
        case TType::I32: return "i32";
        case TType::I64: return "i64";
        case TType::STRING: return "str";
        case TType::STRUCT: return "rec";
        case TType::MAP: return "map";
        case TType::SET: return "set";
        case TType::LIST: return "lst";
        default: return "";
    }
}

std::uint8_t json_name_to_ttype(std::string_view name) noexcept {
    // The inverse of json_type_name for the named types only: "stop" has no entry, so the readers'
    // UNKNOWN checks reject a header that names it.
    static constexpr std::pair<std::string_view, std::uint8_t> kNames[] = {
        {"tf", TType::BOOL},    {"i8", TType::BYTE},   {"dbl", TType::DOUBLE}, {"i16", TType::I16},
        {"i32", TType::I32},    {"i64", TType::I64},   {"str", TType::STRING}, {"rec", TType::STRUCT},
        {"map", TType::MAP},    {"set", TType::SET},   {"lst", TType::LIST},
    };
    for (const auto& [n, t] : kNames)
        if (n == name) return t;
    return TType::UNKNOWN;
}

// ---------------------------------------------------------------------------------------------
// Writer

namespace {

// Appends text as a JSON string body (no quotes), escaping what JSON requires.
void append_escaped(std::vector<std::uint8_t>& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Start of the current run of bytes that need no escape; a run is copied in one insert when an
    // escape is met and once more at the end.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Bytes of 0x80 and above pass through unchanged, so UTF-8 sequences are copied byte for
        // byte.
        if (c >= 0x20 && c != '"' && c != '\\') [[likely]]
            continue;
        out.insert(out.end(), text.data() + run, text.data() + i);
        run = i + 1;
        char esc[6] = {'\\', 0, 0, 0, 0, 0};
        std::size_t n = 2;
        switch (c) {
            case '"': esc[1] = '"'; break;
            case '\\': esc[1] = '\\'; break;
            case '\b': esc[1] = 'b'; break;
            case '\f': esc[1] = 'f'; break;
            case '\n': esc[1] = 'n'; break;
            case '\r': esc[1] = 'r'; break;
            case '\t': esc[1] = 't'; break;
            default:
                esc[1] = 'u';
                esc[2] = '0';
                esc[3] = '0';
                esc[4] = kHex[c >> 4];
                esc[5] = kHex[c & 0xF];
                n = 6;
        }
        out.insert(out.end(), esc, esc + n);
    }
    // The run after the last escape, or the whole text when nothing needed escaping.
    out.insert(out.end(), text.data() + run, text.data() + text.size());
}

// The text of an escaped JSON string body as written by append_escaped.
std::string unescape(std::string_view body) {
    std::string out;
    out.reserve(body.size());
    for (std::size_t i = 0; i < body.size(); ++i) {
        // A backslash that is the last byte has nothing to escape and is kept as an ordinary
        // character.
        if (body[i] != '\\' || i + 1 == body.size()) {
            out += body[i];
            continue;
        }
        const char e = body[++i];
        switch (e) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u':
                // Only \u00XX, for control characters, is ever written.
                if (i + 4 < body.size()) {
                    unsigned v = 0;
                    // Reads the digits as hex, e.g. "001f" gives 31; v stays 0 if no digit parses.
                    std::from_chars(body.data() + i + 1, body.data() + i + 5, v, 16);
                    out += static_cast<char>(v);
                    i += 4;
                }
                break;
            default: out += e; break;
        }
    }
    return out;
}

// The first eight bytes of a key, big-endian and zero-padded: comparing these orders keys as
// their texts order, up to ties that the full texts then break.
std::uint64_t key_prefix(std::string_view key) noexcept {
    // Example: "10" gives 0x3130000000000000 and "2" gives 0x3200000000000000, so "10" orders
    // before "2" as its text does; a NUL byte is indistinguishable from padding, which is why
    // order_members checks for it.
    std::uint64_t p = 0;
    for (std::size_t i = 0; i < 8; ++i)
        p = (p << 8) | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0u);
    return p;
}

}  // namespace

// A message frame is dropped whenever any frame is already open; nothing is written now, the
// header goes in front of the body in close_frame.
void JSONProtocolWriter::write_message_begin(std::string_view name, std::uint8_t message_type, std::int32_t seq_id) {
    // A message is an outermost value; one begun inside another value is not written.
    Frame f{FrameKind::Message, !frames_.empty(), out_.size()};
    f.first_member = members_.size();
    f.message_type = message_type;
    f.seq_id = seq_id;
    f.message_name = std::string(name);
    frames_.push_back(std::move(f));
}

bool JSONProtocolWriter::value_begin(bool container) {
    // With no frame open the value is outermost and always written.
    if (frames_.empty()) return true;
    Frame& f = frames_.back();
    // Inside a dropped frame every nested value is dropped as well; end_frame cuts the whole
    // frame's text.
    if (f.dropped) return false;
    switch (f.kind) {
        case FrameKind::Message:
            // The body struct opens inside the message; bare values are not part of it.
            return container;
        // A struct keeps a value only after write_field_begin left a pending type; a value with no
        // header is not written.
        case FrameKind::Struct: return f.pending_type != TType::UNKNOWN;
        // Every item follows the list header's count digits, so each one is preceded by a comma.
        case FrameKind::List: out_.push_back(','); return true;
        case FrameKind::Map:
            // Only a key starts a new member: it gets the comma and its start offset; the value
            // follows the ':' that value_done writes after the key.
            if (!f.value_next) {
                if (members_.size() > f.first_member) out_.push_back(',');
                f.member_at = out_.size();
            }
            return true;
    }
    return true;
}

void JSONProtocolWriter::value_done() {
    if (frames_.empty()) return;
    Frame& f = frames_.back();
    switch (f.kind) {
        case FrameKind::Message: return;
        // Closes the field's array ["type",value with ']' and records the member; its key is the
        // id's digits, which never need escaping.
        case FrameKind::Struct:
            out_.push_back(']');
            members_.push_back(Member{f.member_at, out_.size(), f.key_at, f.key_len, false});
            f.pending_type = TType::UNKNOWN;
            return;
        case FrameKind::List: ++f.items; return;
        case FrameKind::Map:
            if (!f.value_next) {
                // The key as object-key text: a string keeps its text; a number, or any other
                // value, becomes a string of its JSON text.
                if (out_[f.member_at] == '"') {
                    f.key_at = f.member_at + 1;
                    f.key_len = out_.size() - f.member_at - 2;
                    f.key_escaped = std::find(out_.begin() + static_cast<std::ptrdiff_t>(f.key_at), out_.end(), '\\') != out_.end();
                } else {
                    // A non-string key (a number, bool or nested container) is cut from the output
                    // and written again as an escaped string of its JSON text, e.g. 42 becomes
                    // "42".
                    const std::string text(out_.begin() + static_cast<std::ptrdiff_t>(f.member_at), out_.end());
                    out_.resize(f.member_at);
                    out_.push_back('"');
                    const std::size_t at = out_.size();
                    append_escaped(out_, text);
                    f.key_at = at;
                    f.key_len = out_.size() - at;
                    // Escaping only ever lengthens the text, so a length change shows that some
                    // escape was written.
                    f.key_escaped = f.key_len != text.size();
                    out_.push_back('"');
                }
                out_.push_back(':');
                f.value_next = true;
            } else {
                // The member spans from the key's start to the value's end, excluding the comma
                // before it.
                members_.push_back(Member{f.member_at, out_.size(), f.key_at, f.key_len, f.key_escaped});
                f.value_next = false;
            }
            return;
    }
}

void JSONProtocolWriter::write_struct_begin() {
    const bool keep = value_begin(true);
    // A dropped struct still gets a frame so that its fields are dropped with it and end_frame can
    // cut back to start.
    Frame f{FrameKind::Struct, !keep, out_.size()};
    if (keep) out_.push_back('{');
    f.body = out_.size();
    f.first_member = members_.size();
    frames_.push_back(f);
}

void JSONProtocolWriter::write_field_begin(std::uint8_t type, std::int16_t id) {
    if (frames_.empty()) return;
    Frame& f = frames_.back();
    // Headers outside a struct, or in a dropped one, are ignored.
    if (f.kind != FrameKind::Struct || f.dropped) return;
    // A header whose value never came is replaced by this one.
    if (f.pending_type != TType::UNKNOWN) out_.resize(f.member_at);
    // members_ beyond first_member are this struct's completed fields, so the first field gets no
    // comma.
    if (members_.size() > f.first_member) out_.push_back(',');
    f.member_at = out_.size();
    char buf[16];
    // An int16 id needs at most six characters ("-32768"), well within buf.
    const auto r = std::to_chars(buf, buf + sizeof buf, id);
    out_.push_back('"');
    f.key_at = out_.size();
    f.key_len = static_cast<std::size_t>(r.ptr - buf);
    out_.insert(out_.end(), buf, r.ptr);
    // Example: id 7 of type I32 writes "7":["i32", and the value and ']' follow through write_i32
    // and value_done.
    append("\":[\"");
    append(json_type_name(type));
    append("\",");
    f.pending_type = type;
}

void JSONProtocolWriter::write_list_begin(std::uint8_t elem_type, std::int32_t size) {
    const bool keep = value_begin(true);
    Frame f{FrameKind::List, !keep, out_.size()};
    f.first_member = members_.size();
    f.announced = size;
    if (keep) {
        append("[\"");
        append(json_type_name(elem_type));
        append("\",");
        char buf[16];
        // A negative announced size is written as 0; since announced is then negative, patch_count
        // always rewrites it with the real item count.
        const auto r = std::to_chars(buf, buf + sizeof buf, size > 0 ? size : 0);
        f.count_at = out_.size();
        f.count_len = static_cast<std::size_t>(r.ptr - buf);
        // Example: a list of i32 announced as 2 with items 5 and 6 ends up as ["i32",2,5,6].
        out_.insert(out_.end(), buf, r.ptr);
    }
    frames_.push_back(f);
}

void JSONProtocolWriter::write_map_begin(std::uint8_t key_type, std::uint8_t value_type, std::int32_t size) {
    const bool keep = value_begin(true);
    Frame f{FrameKind::Map, !keep, out_.size()};
    f.announced = size;
    if (keep) {
        append("[\"");
        append(json_type_name(key_type));
        append("\",\"");
        append(json_type_name(value_type));
        append("\",");
        char buf[16];
        const auto r = std::to_chars(buf, buf + sizeof buf, size > 0 ? size : 0);
        f.count_at = out_.size();
        f.count_len = static_cast<std::size_t>(r.ptr - buf);
        out_.insert(out_.end(), buf, r.ptr);
        // Example: a map of i32 to string with one entry ends up as ["i32","str",1,{"5":"x"}].
        append(",{");
    }
    f.body = out_.size();
    f.first_member = members_.size();
    frames_.push_back(f);
}

// Members sorted by key text, equal keys collapsing to the one written last (as a JSON
// object keeps the last of equal keys), and the text rebuilt in that order when it differs.
void JSONProtocolWriter::order_members(const Frame& f) {
    // This frame's members are members_[first, end); nested frames have already removed their own
    // on closing.
    const std::size_t first = f.first_member, n = members_.size() - first;
    if (n == 0) return;
    const Member* m = members_.data() + first;
    // Keys whose text carries escapes are compared by their unescaped text.
    std::vector<std::string> unescaped;
    bool any_escaped = false;
    for (std::size_t i = 0; i < n; ++i) any_escaped |= m[i].key_escaped;
    // When any key carries escapes, every key is compared through its unescaped copy, so all
    // comparisons use one form of the text.
    auto key_view = [&](std::size_t i) -> std::string_view {
        if (any_escaped) return unescaped[i];
        return std::string_view(reinterpret_cast<const char*>(out_.data() + m[i].key_at), m[i].key_len);
    };
    if (any_escaped) {
        unescaped.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::string_view raw(reinterpret_cast<const char*>(out_.data() + m[i].key_at), m[i].key_len);
            unescaped.push_back(m[i].key_escaped ? unescape(raw) : std::string(raw));
        }
    }
    bool ordered = true;
    // Strictly ascending is required: two equal keys side by side count as unordered, so
    // duplicates always go through the collapsing below.
    for (std::size_t i = 1; i < n && ordered; ++i) ordered = key_view(i - 1) < key_view(i);
    if (ordered) return;

    // prefix settles most comparisons; index points into m and breaks ties by writing order.
    struct Entry {
        std::uint64_t prefix;
        std::uint32_t index;
    };
    // The sort's room is kept by the thread, as the reordering runs for every struct of
    // ten fields or more.
    thread_local std::vector<Entry> order, scratch;
    order.resize(n);
    bool short_keys = true;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string_view key = key_view(i);
        // A key of at most eight bytes without NUL is fully given by its prefix, so comparing
        // prefixes alone orders such keys exactly.
        short_keys &= key.size() <= 8 && key.find('\0') == std::string_view::npos;
        order[i] = Entry{key_prefix(key), static_cast<std::uint32_t>(i)};
    }
    // A total order: prefix, then full text, then position; with no two entries equal, std::sort
    // below gives the same result as a stable sort.
    auto before = [&](const Entry& a, const Entry& b) {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        const int c = short_keys ? 0 : key_view(a.index).compare(key_view(b.index));
        return c != 0 ? c < 0 : a.index < b.index;
    };
    // Ordered by key, then by position, so the last of equal keys ends each run.
    if (n <= 32) {
        for (std::size_t k = 1; k < n; ++k)
            for (std::size_t j = k; j > 0 && before(order[j], order[j - 1]); --j) std::swap(order[j], order[j - 1]);
    } else if (short_keys) {
        // Keys of at most eight bytes (numbers, short names) are ordered by their prefixes
        // alone: a stable radix sort, one pass per byte in which the keys differ.
        scratch.resize(n);
        // Least significant byte first (shift 0 is the eighth key byte): each counting pass is
        // stable, so after the last pass entries are ordered by the first byte, then the next, and
        // ties keep index order.
        for (int shift = 0; shift < 64; shift += 8) {
            std::size_t counts[257] = {};
            // Counts are shifted up by one slot so that the running sum below gives each bucket's
            // start rather than its end.
            for (const Entry& e : order) ++counts[((e.prefix >> shift) & 0xFF) + 1];
            // A pass where one bucket holds every entry changes nothing; e.g. for ids "1" to "40"
            // the six low bytes are all padding and their passes are skipped.
            if (std::find(std::begin(counts), std::end(counts), n) != std::end(counts)) continue;  // all alike
            for (std::size_t b = 1; b < 257; ++b) counts[b] += counts[b - 1];
            // Scatters each entry to its bucket's next free slot, keeping the order within a
            // bucket.
            for (const Entry& e : order) scratch[counts[(e.prefix >> shift) & 0xFF]++] = e;
            order.swap(scratch);
        }
    } else {
        std::sort(order.begin(), order.end(), before);
    }
    // Of equal keys only the last written stays (decided before the text is rewritten: the
    // keys are read from it).
    thread_local std::vector<char> superseded;
    superseded.assign(n, 0);
    // Equal keys are adjacent and ordered by index, so every entry but the last of a run is
    // marked. Example: keys "2","1","2" at indexes 0,1,2 sort to 1,0,2 and index 0 is superseded.
    for (std::size_t k = 0; k + 1 < n; ++k)
        superseded[k] = order[k + 1].prefix == order[k].prefix && key_view(order[k + 1].index) == key_view(order[k].index);
    // The members' text moves aside while it is written back in order.
    thread_local std::vector<std::uint8_t> text;
    // Member offsets are into out_; copying from body makes them usable as offsets into text after
    // subtracting body.
    text.assign(out_.begin() + static_cast<std::ptrdiff_t>(f.body), out_.end());
    out_.resize(f.body);
    std::size_t kept = 0;
    for (std::size_t k = 0; k < n; ++k) {
        if (superseded[k]) continue;
        const std::size_t i = order[k].index;
        // Members were recorded without their commas, so commas are written between the kept ones
        // here.
        if (kept++) out_.push_back(',');
        out_.insert(out_.end(), text.begin() + static_cast<std::ptrdiff_t>(m[i].begin - f.body),
                    text.begin() + static_cast<std::ptrdiff_t>(m[i].end - f.body));
    }
    // Only the count of the members is used from here on.
    members_.resize(first + kept);
    // One very large struct would otherwise keep these thread-local buffers at their peak size for
    // the thread's lifetime.
    if (order.capacity() > (std::size_t{1} << 20)) {
        std::vector<Entry>().swap(order);
        std::vector<Entry>().swap(scratch);
    }
    if (text.capacity() > (std::size_t{16} << 20)) std::vector<std::uint8_t>().swap(text);
}

// Rewrites the count digits when the count differs from the one announced.
void JSONProtocolWriter::patch_count(const Frame& f, std::size_t count) {
    // Example: announced 10 with 9 items written rewrites "10" as "9", and all text after the
    // count moves one byte left.
    if (f.announced >= 0 && static_cast<std::size_t>(f.announced) == count) return;
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, count);
    const auto at = out_.begin() + static_cast<std::ptrdiff_t>(f.count_at);
    out_.erase(at, at + static_cast<std::ptrdiff_t>(f.count_len));
    out_.insert(out_.begin() + static_cast<std::ptrdiff_t>(f.count_at), buf, r.ptr);
}

void JSONProtocolWriter::close_frame(Frame& f) {
    switch (f.kind) {
        case FrameKind::Message: {
            std::vector<std::uint8_t> header;
            const std::string_view open = "[1,\"";
            header.insert(header.end(), open.begin(), open.end());
            append_escaped(header, f.message_name);
            char buf[32];
            // The type is converted to unsigned so the uint8 prints as a number; buf holds at most
            // three digits, a comma and an int32.
            auto r = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned>(f.message_type));
            *r.ptr++ = ',';
            r = std::to_chars(r.ptr, buf + sizeof buf, f.seq_id);
            header.push_back('"');
            header.push_back(',');
            header.insert(header.end(), buf, r.ptr);
            // The comma goes before the body only when a body was written, e.g. [1,"ping",1,7,{}]
            // against [1,"ping",1,7].
            if (out_.size() > f.start) header.push_back(',');  // before the body
            out_.insert(out_.begin() + static_cast<std::ptrdiff_t>(f.start), header.begin(), header.end());
            out_.push_back(']');
            break;
        }
        case FrameKind::Struct:
            // A trailing field header whose value never came is cut before the fields are ordered.
            if (f.pending_type != TType::UNKNOWN) out_.resize(f.member_at);  // header without value
            order_members(f);
            out_.push_back('}');
            break;
        case FrameKind::List:
            out_.push_back(']');
            patch_count(f, f.items);
            break;
        case FrameKind::Map:
            // A trailing key whose value never came is cut likewise; it is not in members_, so the
            // count ignores it.
            if (f.value_next) out_.resize(f.member_at);  // key without value
            order_members(f);
            out_.push_back('}');
            out_.push_back(']');
            // The count is taken after order_members, so keys that collapsed are not counted.
            patch_count(f, members_.size() - f.first_member);
            break;
    }
    // Drops this frame's members, leaving members_ as the enclosing frame last saw it.
    members_.resize(f.first_member);
}

ProtocolStatus JSONProtocolWriter::end_frame() {
    if (frames_.empty()) return Err{stack_underflow()};
    // The frame leaves the stack before closing so that value_done then sees the enclosing frame
    // and records this value as its member or item.
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    if (f.dropped) {
        // A dropped frame leaves no text and no members, and value_done is not called, so the
        // enclosing frame's state is as before its value began.
        out_.resize(f.start);
        members_.resize(f.first_member);
        return Unit{};
    }
    close_frame(f);
    value_done();
    return Unit{};
}

ProtocolStatus JSONProtocolWriter::write_struct_end() { return end_frame(); }
ProtocolStatus JSONProtocolWriter::write_list_end() { return end_frame(); }
ProtocolStatus JSONProtocolWriter::write_map_end() { return end_frame(); }

ProtocolStatus JSONProtocolWriter::write_message_end() {
    if (frames_.size() < 2) return Err{stack_underflow()};
    const Frame& outer = frames_[frames_.size() - 2];
    // When the frame below the body is not a message, or is dropped, both frames are removed and
    // the output is cut back to where that lower frame began.
    if (outer.kind != FrameKind::Message || outer.dropped) {
        // Not a message around the body: neither is written.
        out_.resize(outer.start);
        members_.resize(std::min(members_.size(), outer.first_member));
        frames_.pop_back();
        frames_.pop_back();
        return Unit{};
    }
    // Body first: its value_done finds the message frame and does nothing; then the message closes
    // and inserts its header before the body.
    auto body = end_frame();
    if (!body) return body;
    return end_frame();
}

template <class I>
void JSONProtocolWriter::write_integer(I v) {
    if (!value_begin(false)) return;
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.insert(out_.end(), buf, r.ptr);
    value_done();
}

// Explicit instantiations for the byte, i16 and i32 writers, which call this template from the
// header.
template void JSONProtocolWriter::write_integer(std::int8_t);
template void JSONProtocolWriter::write_integer(std::int16_t);
template void JSONProtocolWriter::write_integer(std::int32_t);

void JSONProtocolWriter::write_bool(bool v) {
    if (!value_begin(false)) return;
    // Written as the digit 1 or 0; read_bool reads such an unsigned number back.
    out_.push_back(v ? '1' : '0');
    value_done();
}

void JSONProtocolWriter::write_i64(std::int64_t v) {
    if (!value_begin(false)) return;
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.push_back('"');
    // read_i64 parses this string form back, and also accepts a plain number.
    out_.insert(out_.end(), buf, r.ptr);
    out_.push_back('"');
    value_done();
}

void JSONProtocolWriter::write_double(double v) {
    if (!value_begin(false)) return;
    if (std::isfinite(v)) {
        std::string text;
        // append_double gives the text of finite values; non-finite ones take the branch below.
        append_double(text, v);
        append(text);
    } else {
        out_.push_back('0');
    }
    value_done();
}

void JSONProtocolWriter::write_string(std::string_view s) {
    if (!value_begin(false)) return;
    out_.push_back('"');
    append_escaped(out_, s);
    out_.push_back('"');
    value_done();
}

void JSONProtocolWriter::write_binary(std::span<const std::uint8_t> b) {
    if (!value_begin(false)) return;
    out_.push_back('"');
    // Base64 text in quotes; read_binary decodes it back.
    append(base64_encode(b));
    out_.push_back('"');
    value_done();
}

// ---------------------------------------------------------------------------------------------
// Reader

ProtocolStatus JSONProtocolReader::ensure_parsed() {
    // Parsing happens once: after the root exists, or has been handed out, later calls return at
    // once.
    if (root_ || root_taken_) return Unit{};
    const auto rest = input_.subspan(pos_);
    // The whole rest of the input is consumed here, so position() reports the end from now on.
    pos_ = input_.size();
    // Input failing the UTF-8 check is rejected before parsing, as InvalidData.
    if (validate_utf8(rest))
        return Err{ProtocolError::io(IoErrorKind::InvalidData, "stream did not contain valid UTF-8")};
    auto doc = parse_json(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
    if (!doc) return Err{ProtocolError::io(IoErrorKind::InvalidData, std::move(doc.error().message))};
    // The frames hold pointers into this tree, so it stays in place for the reader's lifetime.
    root_.emplace(std::move(doc).value());
    return Unit{};
}

ProtocolResult<const JsonValue*> JSONProtocolReader::pop_scalar() {
    if (frames_.empty()) {
        auto parsed = ensure_parsed();
        if (!parsed) return Err{std::move(parsed).error()};
        // The root can be taken only once; a second top-level read fails.
        if (root_taken_) return Err{ProtocolError::invalid_field_type()};
        root_taken_ = true;
        return &*root_;
    }
    auto& frame = frames_.back();
    if (auto* s = std::get_if<StructRead>(&frame)) {
        if (!s->pending) return Err{ProtocolError::invalid_field_type()};
        // The pending value is cleared as it is given out, so a second read for one field header
        // fails.
        return std::exchange(s->pending, nullptr);
    }
    if (auto* l = std::get_if<ListRead>(&frame)) {
        if (l->next >= l->items->size()) return Err{ProtocolError::invalid_field_type()};
        return &(*l->items)[l->next++];
    }
    auto& m = std::get<MapRead>(frame);
    if (m.index >= m.entries->size()) return Err{ProtocolError::invalid_field_type()};
    // A map alternates key and value and advances only after the value. Example: {"1":"a","2":"b"}
    // yields key 1, "a", key 2, "b", then an error.
    if (!m.value_next) {
        m.value_next = true;
        return map_key(m);
    }
    m.value_next = false;
    return &(*m.entries)[m.index++].value;
}

// Map keys arrive as object-key text and are turned back into values by the key type:
// small integers and booleans here, everything else as text for the scalar reads to parse.
const JsonValue* JSONProtocolReader::map_key(const MapRead& m) {
    // Keys of I64, DOUBLE and other types stay text: read_i64 and read_double parse string values,
    // and read_string returns the text.
    const std::string& text = (*m.entries)[m.index].key;
    switch (m.key_type) {
        case TType::BYTE:
        case TType::I16:
        // Unparsable key text gives 0.
        case TType::I32: key_scratch_ = JsonValue::integer(parse_i64_text(text).value_or(0)); break;
        case TType::BOOL: key_scratch_ = JsonValue::unsigned_integer(text == "1" || text == "true" ? 1 : 0); break;
        default:
            // Reusing the held string keeps its buffer; the returned pointer, and any string_view
            // of it, is overwritten by the next key.
            if (key_scratch_.is_string())
                key_scratch_.as_string().assign(text);
            else
                key_scratch_ = JsonValue::string(text);
    }
    return &key_scratch_;
}

void JSONProtocolReader::pop_frame() noexcept {
    if (!frames_.empty()) frames_.pop_back();
    depth_.leave();
}

std::size_t JSONProtocolReader::reserve_hint(std::int32_t size) const noexcept {
    // Caps the announced size by the items or entries actually left in the current list or map.
    // Example: announced 1000000 with 3 items left gives 3; a struct frame gives 0.
    if (size <= 0 || frames_.empty()) return 0;
    std::size_t left = 0;
    if (const auto* l = std::get_if<ListRead>(&frames_.back()))
        left = l->items->size() - std::min(l->next, l->items->size());
    else if (const auto* m = std::get_if<MapRead>(&frames_.back()))
        left = m->entries->size() - std::min(m->index, m->entries->size());
    return std::min(static_cast<std::size_t>(size), left);
}

ProtocolResult<MessageHeader> JSONProtocolReader::read_message_begin() {
    auto parsed = ensure_parsed();
    if (!parsed) return Err{std::move(parsed).error()};
    if (root_taken_ || !root_->is_array()) return Err{ProtocolError::invalid_field_type()};
    const JsonArray& a = root_->as_array();
    // The array is [version, name, type, seq, body]; the version element is never read.
    if (a.size() < 5) return Err{ProtocolError::io(IoErrorKind::InvalidData, "JSON message array too short")};
    MessageHeader h;
    if (a[1].is_string()) h.name = a[1].as_string();
    // A non-negative integer type is narrowed to its low byte, e.g. 258 gives 2; anything else
    // gives 1.
    h.message_type = a[2].kind() == JsonValue::Kind::UInt ? static_cast<std::uint8_t>(a[2].as_uint()) : 1;
    h.seq_id = static_cast<std::int32_t>(int_or_zero(a[3]));
    // The body object becomes the current struct frame, so read_field_begin walks it directly; a
    // non-object body pushes no frame, and field reads then return STOP.
    if (a[4].is_object()) frames_.emplace_back(StructRead{&a[4].as_object(), 0, nullptr});
    return h;
}

ProtocolStatus JSONProtocolReader::read_struct_begin() {
    auto v = pop_scalar();
    if (!v) return Err{std::move(v).error()};
    if (!(*v)->is_object()) return Err{ProtocolError::invalid_field_type()};
    // The depth is checked only after the value proved to be an object; on failure no frame is
    // pushed.
    auto entered = depth_.enter();
    if (!entered) return entered;
    frames_.emplace_back(StructRead{&(*v)->as_object(), 0, nullptr});
    return Unit{};
}

ProtocolResult<FieldHeader> JSONProtocolReader::read_field_begin() {
    // With no frame, outside a struct or past its last member the result is STOP, as many times as
    // it is asked.
    if (frames_.empty()) return FieldHeader{TType::STOP, 0};
    auto* s = std::get_if<StructRead>(&frames_.back());
    if (!s || s->next >= s->members->size()) return FieldHeader{TType::STOP, 0};
    // next advances before the member is checked, so an error still moves past this member.
    const JsonMember& m = (*s->members)[s->next++];
    // The field id is the member's key text; text that does not parse gives id 0.
    const std::int16_t id = parse_i16_text(m.key).value_or(0);
    if (!m.value.is_array() || m.value.as_array().size() < 2) return Err{ProtocolError::invalid_field_type()};
    const JsonArray& entry = m.value.as_array();
    const std::uint8_t type = entry[0].is_string() ? json_name_to_ttype(entry[0].as_string()) : TType::UNKNOWN;
    if (type == TType::UNKNOWN) return Err{ProtocolError::invalid_field_type()};
    // Elements after the second are ignored.
    s->pending = &entry[1];
    return FieldHeader{type, id};
}

ProtocolResult<ListHeader> JSONProtocolReader::read_list_begin() {
    auto v = pop_scalar();
    if (!v) return Err{std::move(v).error()};
    const JsonValue& list = **v;
    if (!list.is_array() || list.as_array().size() < 2) return Err{ProtocolError::invalid_field_type()};
    const JsonArray& a = list.as_array();
    const std::uint8_t type = a[0].is_string() ? json_name_to_ttype(a[0].as_string()) : TType::UNKNOWN;
    if (type == TType::UNKNOWN) return Err{ProtocolError::invalid_field_type()};
    auto entered = depth_.enter();
    if (!entered) return Err{std::move(entered).error()};
    // Items start at index 2, after the type name and the count.
    frames_.emplace_back(ListRead{&a, 2, type});
    // The size returned is the stored count, not the items present. Example: ["i32",5,1,2] reports
    // 5, and the third item read fails with InvalidFieldType.
    return ListHeader{type, static_cast<std::int32_t>(int_or_zero(a[1]))};
}

ProtocolResult<MapHeader> JSONProtocolReader::read_map_begin() {
    auto v = pop_scalar();
    if (!v) return Err{std::move(v).error()};
    const JsonValue& map = **v;
    if (!map.is_array() || map.as_array().size() < 4) return Err{ProtocolError::invalid_field_type()};
    const JsonArray& a = map.as_array();
    const std::uint8_t kt = a[0].is_string() ? json_name_to_ttype(a[0].as_string()) : TType::UNKNOWN;
    const std::uint8_t vt = a[1].is_string() ? json_name_to_ttype(a[1].as_string()) : TType::UNKNOWN;
    if (kt == TType::UNKNOWN || vt == TType::UNKNOWN || !a[3].is_object())
        return Err{ProtocolError::invalid_field_type()};
    auto entered = depth_.enter();
    if (!entered) return Err{std::move(entered).error()};
    // The map array is [key type, value type, count, {entries}]; only the object's entries are
    // walked.
    frames_.emplace_back(MapRead{&a[3].as_object(), 0, false, kt, vt});
    return MapHeader{kt, vt, static_cast<std::int32_t>(int_or_zero(a[2]))};
}

ProtocolResult<bool> JSONProtocolReader::read_bool() {
    auto v = pop_scalar();
    if (!v) return Err{std::move(v).error()};
    const JsonValue& j = **v;
    switch (j.kind()) {
        // Any other kind, strings included, reads as false.
        case JsonValue::Kind::Bool: return j.as_bool();
        case JsonValue::Kind::UInt: return j.as_uint() != 0;
        case JsonValue::Kind::Int: return true;  // Int holds only negative values
        default: return false;
    }
}

ProtocolResult<std::int8_t> JSONProtocolReader::read_byte() {
    auto v = pop_scalar();
    if (!v) return Err{std::move(v).error()};
    // The narrowing keeps the low bits, e.g. 300 reads as 44; this and the readers below never
    // fail on a wrong JSON kind.
    return static_cast<std::int8_t>(int_or_zero(**v));
}

ProtocolResult<std::int16_t> JSONProtocolReader::read_i16() {
    auto v = pop_scalar();
    if (!v) return Err{std::move(v).error()};
    // Example: 70000 reads as 4464 (70000 - 65536).
    return static_cast<std::int16_t>(int_or_zero(**v));
}

ProtocolResult<std::int32_t> JSONProtocolReader::read_i32() {
    auto v = pop_scalar();
    if (!v) return Err{std::move(v).error()};
    return static_cast<std::int32_t>(int_or_zero(**v));
}

ProtocolResult<std::int64_t> JSONProtocolReader::read_i64() {
    auto v = pop_scalar();
    if (!v) return Err{std::move(v).error()};
    const JsonValue& j = **v;
    // The writer's form: an i64 is a string of digits; unparsable text gives 0.
    if (j.is_string()) return parse_i64_text(j.as_string()).value_or(0);
    return int_or_zero(j);
}

ProtocolResult<double> JSONProtocolReader::read_double() {
    auto v = pop_scalar();
    if (!v) return Err{std::move(v).error()};
    const JsonValue& j = **v;
    // Strings are parsed too, as map keys of type DOUBLE arrive as text; unparsable text gives
    // 0.0.
    if (j.is_string()) return parse_f64_text(j.as_string()).value_or(0.0);
    return j.to_f64().value_or(0.0);
}

ProtocolResult<std::string_view> JSONProtocolReader::read_string() {
    auto v = pop_scalar();
    if (!v) return Err{std::move(v).error()};
    // Any non-string gives an empty view rather than an error.
    if (!(*v)->is_string()) return std::string_view();
    return std::string_view((*v)->as_string());
}

ProtocolResult<std::span<const std::uint8_t>> JSONProtocolReader::read_binary() {
    auto v = pop_scalar();
    if (!v) return Err{std::move(v).error()};
    // Cleared first, so a non-string value yields an empty span rather than the previous read's
    // bytes.
    binary_scratch_.clear();
    if ((*v)->is_string()) {
        auto decoded = base64_decode((*v)->as_string(), binary_scratch_);
        // Bad base64 is reported as InvalidData.
        if (!decoded) return Err{ProtocolError::io(IoErrorKind::InvalidData, std::move(decoded.error().message))};
    }
    return std::span<const std::uint8_t>(binary_scratch_);
}

}  // namespace velmora::protocol
