// JSON struct deserialization: the payload form and the struct-object form.
//
// A struct body arrives as one JSON document in one of two forms:
//
//   payload form       {"payload": {"<field name>": <plain JSON value>, ...}}, optionally
//                      behind a 4-byte big-endian length (as a framed transport delivers it).
//                      Values are plain JSON (i64 as number or decimal string, binary as
//                      Base64, lists as arrays, maps as objects). Fields absent from the
//                      payload take their defaults. Values become Thrift values, converted
//                      to Python objects when first read.
//   struct-object form the layout our JSON writer produces: {"<field id>": [type name,
//                      value], ...}, containers headed by type names, i64 as decimal strings.
//                      Type names are not examined: the declared types decide. Values become
//                      Python objects at once; absent fields read None (no defaults).
//
// Neither form goes through the JSON protocol reader. A struct-object document in the
// writer's own layout is read straight from the bytes (DirectObjectReader); every other
// document is parsed into a value tree once and converted from it. Both forms bound the nesting of structs, lists, sets and
// maps (the top-level struct counting as one level) as the Binary and Compact readers do, so
// an instance read from JSON can always be written and read back in those protocols.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "protocol/base64.hpp"
#include "protocol/json_value.hpp"
#include "protocol/number_text.hpp"
#include "protocol/types.hpp"
#include "protocol/utf8.hpp"
#include "python/instance.hpp"
#include "python/serialize.hpp"

namespace velmora::py {

namespace {

using protocol::JsonArray;
using protocol::JsonMember;
using protocol::JsonObject;
using protocol::JsonValue;

// Python error helpers; each returns the failure value of its caller's kind.
std::nullopt_t raise_value_error(const char* text) noexcept {
    PyErr_SetString(PyExc_ValueError, text);
    return std::nullopt;
}
PyObject* raise_type_error(const char* text) noexcept {
    PyErr_SetString(PyExc_TypeError, text);
    return nullptr;
}
PyObject* raise_with_suffix(PyObject* type, std::string_view prefix, std::string_view suffix) {
    std::string text;
    text.reserve(prefix.size() + suffix.size());
    text.append(prefix).append(suffix);
    PyErr_SetString(type, text.c_str());
    return nullptr;
}

// The member of a sorted object with this key, or nullptr.
JsonValue* find_member(JsonObject& members, std::string_view key) noexcept {
    auto it = std::lower_bound(members.begin(), members.end(), key,
                               [](const JsonMember& m, std::string_view k) { return std::string_view(m.key) < k; });
    return it != members.end() && it->key == key ? &it->value : nullptr;
}

// A JSON integer that fits 64 bits signed, or a string holding such a decimal integer.
std::optional<std::int64_t> json_i64(const JsonValue& v) noexcept {
    if (v.is_integer()) return v.to_i64();
    if (v.is_string()) return protocol::parse_i64_text(v.as_string());
    return std::nullopt;
}

// JSON true, or a non-zero integer.
bool json_flag(const JsonValue& v) noexcept {
    switch (v.kind()) {
        case JsonValue::Kind::Bool: return v.as_bool();
        case JsonValue::Kind::UInt: return v.as_uint() != 0;
        case JsonValue::Kind::Int: return true;  // Int holds negative integers only
        default: return false;
    }
}

// Bounds of the declared integer widths.
struct IntRange {
    std::int64_t lo, hi;
    const char* name;
};
IntRange int_range(TypeKind kind) noexcept {
    switch (kind) {
        case TypeKind::Byte: return {-128, 127, "byte"};
        case TypeKind::I16: return {-32768, 32767, "i16"};
        case TypeKind::I32:
            return {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), "i32"};
        default:
            return {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), "i64"};
    }
}

ThriftValue make_integer(TypeKind kind, std::int64_t n) noexcept {
    switch (kind) {
        case TypeKind::Byte: return ThriftValue::make_byte(static_cast<std::int8_t>(n));
        case TypeKind::I16: return ThriftValue::make_i16(static_cast<std::int16_t>(n));
        case TypeKind::I32: return ThriftValue::make_i32(static_cast<std::int32_t>(n));
        default: return ThriftValue::make_i64(n);
    }
}

// ValueError "JSON integer <text> out of range for <type>". An integer that does not fit
// its declared width is refused in both document forms rather than wrapped around: 300 for a
// byte field is a caller's mistake, not the byte 44.
void raise_out_of_range(TypeKind kind, std::string_view text) {
    std::string message = "JSON integer ";
    message.append(text).append(" out of range for ").append(int_range(kind).name);
    PyErr_SetString(PyExc_ValueError, message.c_str());
}

// The value of a JSON integer checked against a declared integer width; nullopt with the
// error set when it does not fit (a non-negative one of 2^63 or more fits none).
std::optional<std::int64_t> checked_json_integer(TypeKind kind, const JsonValue& v) {
    const auto n = v.to_i64();
    const IntRange range = int_range(kind);
    if (!n || *n < range.lo || *n > range.hi) {
        raise_out_of_range(kind, v.kind() == JsonValue::Kind::UInt ? std::to_string(v.as_uint())
                                                                    : std::to_string(v.as_int()));
        return std::nullopt;
    }
    return n;
}

// Whether a text is a decimal integer (optional sign, digits) of any size.
bool is_decimal_integer_text(std::string_view text) noexcept {
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Counts the struct and container levels of a conversion; the top-level struct is the first.
class DepthCounter {
public:
    // False with ValueError set when entering one more level exceeds the bound.
    bool enter() noexcept {
        if (depth_ >= protocol::kMaxNestingDepth) [[unlikely]] {
            PyErr_Format(PyExc_ValueError, "JSON nesting depth exceeds %d", protocol::kMaxNestingDepth);
            return false;
        }
        ++depth_;
        return true;
    }
    void leave() noexcept { --depth_; }

private:
    int depth_ = 1;
};

// One level of a DepthCounter for a scope; check ok() first.
class Level {
public:
    explicit Level(DepthCounter& c) noexcept : c_(c), ok_(c.enter()) {}
    ~Level() {
        if (ok_) c_.leave();
    }
    bool ok() const noexcept { return ok_; }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;

private:
    DepthCounter& c_;
    bool ok_;
};

bool is_container_kind(TypeKind kind) noexcept {
    return kind == TypeKind::List || kind == TypeKind::Set || kind == TypeKind::Map || kind == TypeKind::Struct;
}

bool is_integer_kind(TypeKind kind) noexcept {
    return kind == TypeKind::Byte || kind == TypeKind::I16 || kind == TypeKind::I32 || kind == TypeKind::I64;
}

// ---------------------------------------------------------------------------------------
// Payload form: plain JSON keyed by field name, into Thrift values.
//
// The document belongs to this call, so strings are moved out of it rather than copied,
// except below a struct that declares one name twice: both fields then convert the same
// JSON value.

class PayloadConverter {
public:
    explicit PayloadConverter(const StructMap& map) noexcept : map_(map) {}

    // The declared fields of `record` found in `object` (by name) or their defaults, into the
    // slots of `inst`. False with the Python error set.
    bool fill_instance(const StructRecord& record, JsonObject& object, InstancePayload& inst) {
        const bool take = !has_duplicate_names(record);
        for (std::size_t i = 0; i < record.fields.size(); ++i) {
            const ThriftField& field = record.fields[i];
            Slot& slot = inst.slots[record.layout->order_slot[i]];
            if (JsonValue* v = find_member(object, field.name)) {
                auto value = convert(field.field_type, *v, take);
                if (!value) return false;
                slot.value = std::move(*value);
            } else if (field.default_value) {
                slot.value = *field.default_value;
            }
        }
        return true;
    }

    // json_payload_to_thrift_value. nullopt with the Python error set.
    std::optional<ThriftValue> convert(const ThriftType& type, JsonValue& v, bool take) {
        if (is_container_kind(type.kind())) {
            Level level(depth_);
            if (!level.ok()) return std::nullopt;
            return convert_nested(type, v, take);
        }
        return convert_nested(type, v, take);
    }

private:
    std::optional<ThriftValue> convert_nested(const ThriftType& type, JsonValue& v, bool take) {
        switch (type.kind()) {
            case TypeKind::Bool: return ThriftValue::make_bool(json_flag(v));
            case TypeKind::Byte:
            case TypeKind::I16:
            case TypeKind::I32:
            case TypeKind::I64: {
                if (v.is_integer()) {
                    auto n = checked_json_integer(type.kind(), v);
                    if (!n) return std::nullopt;
                    return make_integer(type.kind(), *n);
                }
                auto n = json_i64(v);
                if (!n) return raise_value_error("expected JSON integer");
                return checked_integer(type.kind(), *n);
            }
            case TypeKind::Double: return ThriftValue::make_double(v.to_f64().value_or(0.0));
            case TypeKind::String:
                if (!v.is_string()) return ThriftValue::make_string(std::string());
                return ThriftValue::make_string(take ? std::move(v.as_string()) : v.as_string());
            case TypeKind::Binary:
                if (!v.is_string()) return ThriftValue::make_binary(std::string());
                return binary(v.as_string(), take);
            case TypeKind::List:
            case TypeKind::Set: {
                ThriftValue::List items;
                if (v.is_array()) {
                    JsonArray& elements = v.as_array();
                    items.reserve(elements.size());
                    for (JsonValue& e : elements) {
                        auto item = convert(type.element_type(), e, take);
                        if (!item) return std::nullopt;
                        items.push_back(std::move(*item));
                    }
                }
                return type.kind() == TypeKind::List ? ThriftValue::make_list(std::move(items))
                                                     : ThriftValue::make_set(std::move(items));
            }
            case TypeKind::Map: {
                ThriftValue::Entries entries;
                if (v.is_object()) {
                    JsonObject& members = v.as_object();
                    entries.reserve(members.size());
                    for (JsonMember& m : members) {
                        auto key = map_key(type.key_type(), m.key, take);
                        if (!key) return std::nullopt;
                        auto value = convert(type.value_type(), m.value, take);
                        if (!value) return std::nullopt;
                        entries.emplace_back(std::move(*key), std::move(*value));
                    }
                }
                return ThriftValue::make_map(std::move(entries));
            }
            case TypeKind::Struct: {
                const std::string& name = type.struct_name();
                ThriftValue::Fields fields;
                const StructRecord* found = map_.find(name);
                if (found && v.is_object()) {
                    const StructRecord& record = *found;
                    const bool take_fields = take && !has_duplicate_names(record);
                    JsonObject& object = v.as_object();
                    for (const ThriftField& field : record.fields) {
                        if (JsonValue* member = find_member(object, field.name)) {
                            auto value = convert(field.field_type, *member, take_fields);
                            if (!value) return std::nullopt;
                            fields.insert_or_assign(field.name, std::move(*value));
                        } else if (field.default_value) {
                            fields.insert_or_assign(field.name, *field.default_value);
                        }
                    }
                }
                return ThriftValue::make_struct(name, std::move(fields));
            }
        }
        return ThriftValue();
    }

    static bool has_duplicate_names(const StructRecord& record) noexcept {
        return record.layout->slot_count() != record.fields.size();
    }

    static std::optional<ThriftValue> checked_integer(TypeKind kind, std::int64_t n) {
        const IntRange range = int_range(kind);
        if (n < range.lo || n > range.hi) {
            raise_out_of_range(kind, std::to_string(n));
            return std::nullopt;
        }
        return make_integer(kind, n);
    }

    // Base64 text when it decodes, else the text's own bytes.
    ThriftValue binary(std::string& text, bool take) {
        scratch_.clear();
        if (protocol::base64_decode(text, scratch_))
            return ThriftValue::make_binary(std::string(reinterpret_cast<const char*>(scratch_.data()), scratch_.size()));
        return ThriftValue::make_binary(take ? std::move(text) : text);
    }

    // A map key from its object-key text. Integer keys follow the integer values' rules (a
    // key that is not an integer of the declared width is refused, where collapsing it to 0
    // would silently merge entries); binary keys the binary values' rules.
    std::optional<ThriftValue> map_key(const ThriftType& type, std::string& text, bool take) {
        const TypeKind kind = type.kind();
        if (is_integer_kind(kind)) {
            auto n = protocol::parse_i64_text(text);
            if (!n) return raise_value_error("expected JSON integer");
            return checked_integer(kind, *n);
        }
        switch (kind) {
            case TypeKind::Bool: return ThriftValue::make_bool(text == "1" || text == "true");
            case TypeKind::Double: return ThriftValue::make_double(protocol::parse_f64_text(text).value_or(0.0));
            case TypeKind::Binary: return binary(text, take);
            default: return ThriftValue::make_string(take ? std::move(text) : text);
        }
    }

    const StructMap& map_;
    std::vector<std::uint8_t> scratch_;
    DepthCounter depth_;
};

// ---------------------------------------------------------------------------------------
// Struct-object form: the writer's layout, straight into Python objects.

class ObjectConverter {
public:
    explicit ObjectConverter(const SharedStructMap& map) noexcept : map_(map) {}

    // A new instance of `record` from a struct object. Every instance, at any depth, carries
    // the top-level struct map so that the structs nested in it resolve.
    PyObject* instance(const StructRecord& record, const JsonObject& object) {
        InstancePayload inst = empty_instance_of(record, map_);
        if (!record.fields.empty()) {
            for (const JsonMember& m : object) {
                if (!m.value.is_array() || m.value.as_array().size() < 2) continue;
                auto it = record.field_index.find(protocol::parse_i16_text(m.key).value_or(0));
                if (it == record.field_index.end()) continue;
                PyObject* value = to_py(m.value.as_array()[1], record.fields[it->second].field_type);
                if (!value) return nullptr;
                inst.slots[record.layout->order_slot[it->second]].py = Ref::steal(value);
            }
        }
        return wrap_instance(std::move(inst));
    }

    // json_value_to_py. nullptr with the Python error set.
    PyObject* to_py(const JsonValue& v, const ThriftType& type) {
        if (is_container_kind(type.kind())) {
            Level level(depth_);
            if (!level.ok()) return nullptr;
            return to_py_nested(v, type);
        }
        return to_py_nested(v, type);
    }

private:
    PyObject* to_py_nested(const JsonValue& v, const ThriftType& type) {
        switch (type.kind()) {
            case TypeKind::Bool: return boolean(json_flag(v)).release();
            // Integers outside the declared width are refused as in the payload form; values
            // that are not integers at all read as 0.
            case TypeKind::Byte:
            case TypeKind::I16:
            case TypeKind::I32: {
                if (!v.is_integer()) return PyLong_FromLong(0);
                auto n = checked_json_integer(type.kind(), v);
                return n ? PyLong_FromLongLong(*n) : nullptr;
            }
            case TypeKind::I64: {
                // The writer puts i64 values in decimal strings.
                if (v.is_integer()) {
                    auto n = checked_json_integer(type.kind(), v);
                    return n ? PyLong_FromLongLong(*n) : nullptr;
                }
                if (v.is_string()) return integer_from_text(TypeKind::I64, v.as_string());
                return PyLong_FromLong(0);
            }
            case TypeKind::Double: {
                double d = 0.0;
                if (v.is_number())
                    d = *v.to_f64();
                else if (v.is_string())
                    d = protocol::parse_f64_text(v.as_string()).value_or(0.0);
                return PyFloat_FromDouble(d);
            }
            case TypeKind::String:
                return v.is_string() ? text(v.as_string()) : PyUnicode_New(0, 0);
            case TypeKind::Binary:
                return v.is_string() ? bytes_from_base64(v.as_string()) : PyBytes_FromStringAndSize(nullptr, 0);
            case TypeKind::List:
            case TypeKind::Set: return list(v, type.element_type());
            case TypeKind::Map: return dict(v, type.key_type(), type.value_type());
            case TypeKind::Struct: {
                if (!v.is_object()) return raise_type_error("Expected JSON object for struct");
                const std::string& name = type.struct_name();
                const StructRecord* record = map_->find(name);
                if (!record) return raise_with_suffix(PyExc_ValueError, "Unknown struct: ", name);
                return instance(*record, v.as_object());
            }
        }
        Py_RETURN_NONE;
    }

    // An integer of a declared width from decimal text: a decimal integer outside the width
    // is refused, text that is no decimal integer reads as 0.
    static PyObject* integer_from_text(TypeKind kind, std::string_view text) {
        auto n = protocol::parse_i64_text(text);
        const IntRange range = int_range(kind);
        if (n ? (*n < range.lo || *n > range.hi) : is_decimal_integer_text(text)) {
            raise_out_of_range(kind, text);
            return nullptr;
        }
        return PyLong_FromLongLong(n.value_or(0));
    }

    // Texts come from the parser, which has checked their UTF-8.
    static PyObject* text(const std::string& s) noexcept {
        return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
    }

    PyObject* bytes_from_base64(const std::string& s) {
        scratch_.clear();
        auto decoded = protocol::base64_decode(s, scratch_);
        if (!decoded) return raise_with_suffix(PyExc_ValueError, "Base64 error: ", decoded.error().text());
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(scratch_.data()),
                                         static_cast<Py_ssize_t>(scratch_.size()));
    }

    // [element type, count, elements...]: the header is not examined.
    PyObject* list(const JsonValue& v, const ThriftType& elem) {
        if (!v.is_array()) return raise_type_error("Expected JSON array");
        const JsonArray& items = v.as_array();
        const std::size_t n = items.size() > 2 ? items.size() - 2 : 0;
        Ref out = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
        if (!out) return nullptr;
        for (std::size_t i = 0; i < n; ++i) {
            PyObject* item = to_py(items[i + 2], elem);
            if (!item) return nullptr;
            PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), item);
        }
        return out.release();
    }

    // [key type, value type, count, {key text: value, ...}].
    PyObject* dict(const JsonValue& v, const ThriftType& kt, const ThriftType& vt) {
        if (!v.is_array()) return raise_type_error("Expected JSON array for map");
        const JsonArray& items = v.as_array();
        if (items.size() < 4) return raise_type_error("Map array too short");
        if (!items[3].is_object()) return raise_type_error("Expected JSON object in map");
        Ref out = Ref::steal(PyDict_New());
        if (!out) return nullptr;
        for (const JsonMember& m : items[3].as_object()) {
            Ref key = Ref::steal(map_key(kt, m.key));
            if (!key) return nullptr;
            Ref value = Ref::steal(to_py(m.value, vt));
            if (!value) return nullptr;
            if (PyDict_SetItem(out.get(), key.get(), value.get()) < 0) return nullptr;
        }
        return out.release();
    }

    // A map key from its object-key text. Binary keys were written as their Base64 text and
    // decode as binary values do; reading them as that text would hand back other bytes.
    PyObject* map_key(const ThriftType& type, const std::string& key) {
        switch (type.kind()) {
            case TypeKind::Bool: return boolean(key == "1" || equals_true_ignoring_case(key)).release();
            case TypeKind::Byte:
            case TypeKind::I16:
            case TypeKind::I32:
            case TypeKind::I64: return integer_from_text(type.kind(), key);
            case TypeKind::Double: return PyFloat_FromDouble(protocol::parse_f64_text(key).value_or(0.0));
            case TypeKind::Binary: return bytes_from_base64(key);
            default: return text(key);
        }
    }

    static bool equals_true_ignoring_case(std::string_view s) noexcept {
        constexpr std::string_view kTrue = "true";
        if (s.size() != kTrue.size()) return false;
        for (std::size_t i = 0; i < s.size(); ++i)
            if ((s[i] | 0x20) != kTrue[i]) return false;
        return true;
    }

    const SharedStructMap& map_;
    std::vector<std::uint8_t> scratch_;
    DepthCounter depth_;
};

// ---------------------------------------------------------------------------------------
// Struct-object form straight from the bytes.
//
// Documents in the writer's own layout are read without building a tree: values become
// Python objects as the text is scanned. The reader takes only what it reads exactly as the
// tree path does, and declines everything else (malformed text, \u escapes, integers beyond
// 64 bits, floats out of range, members out of key order or repeated, deep nesting, a
// top-level "payload" key, any value the conversion refuses), leaving no error set; the
// tree path then reads the document and reports what is wrong with it.

class DirectObjectReader {
public:
    DirectObjectReader(const SharedStructMap& map, std::string_view text) noexcept
        : map_(map), p_(text.data()), end_(text.data() + text.size()) {}

    // The instance, or nullptr when declined (no error set).
    PyObject* read(const StructRecord& record) {
        skip_ws();
        if (!at('{')) return nullptr;
        Ref inst = Ref::steal(instance(record, true));
        if (!inst) return decline();
        skip_ws();
        if (p_ != end_) return decline();
        return inst.release();
    }

private:
    static constexpr int kMaxJsonDepth = 100;  // below the tree parser's own limit

    PyObject* decline() noexcept {
        if (PyErr_Occurred()) PyErr_Clear();
        return nullptr;
    }

    bool at(char c) const noexcept { return p_ != end_ && *p_ == c; }
    void skip_ws() noexcept {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }
    bool eat(char c) noexcept {
        skip_ws();
        if (!at(c)) return false;
        ++p_;
        return true;
    }
    bool open() noexcept { return ++json_depth_ <= kMaxJsonDepth; }
    void close() noexcept { --json_depth_; }

    // A string at p_ (after whitespace): its text, pointing into the input when it has no
    // escapes, else into `buf`. False for anything the reader declines.
    bool string(std::string_view& out, std::string& buf) {
        skip_ws();
        if (!at('"')) return false;
        const char* start = ++p_;
        unsigned char high = 0;  // any byte above 0x7F: the text is not pure ASCII
        // Eight bytes at a time while none of them is a quote, a backslash, a control
        // character or a non-ASCII byte; the byte loop below finds which one it was.
        constexpr std::uint64_t kOnes = 0x0101010101010101u, kHigh = 0x8080808080808080u;
        while (end_ - p_ >= 8) {
            std::uint64_t v;
            std::memcpy(&v, p_, 8);
            const std::uint64_t quote = v ^ (kOnes * '"'), slash = v ^ (kOnes * '\\');
            const std::uint64_t special = ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) |
                                          ((v - kOnes * 0x20) & ~v) | v;
            if (special & kHigh) break;
            p_ += 8;
        }
        while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) {
            high |= static_cast<unsigned char>(*p_);
            ++p_;
        }
        if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
        if (*p_ == '"') {
            out = std::string_view(start, static_cast<std::size_t>(p_ - start));
            ascii_ = high < 0x80;
            ++p_;
            return true;
        }
        ascii_ = false;
        buf.assign(start, static_cast<std::size_t>(p_ - start));
        while (p_ != end_) {
            const char c = *p_++;
            if (c == '"') {
                out = buf;
                return true;
            }
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                buf += c;
                continue;
            }
            if (p_ == end_) return false;
            switch (*p_++) {
                case '"': buf += '"'; break;
                case '\\': buf += '\\'; break;
                case '/': buf += '/'; break;
                case 'b': buf += '\b'; break;
                case 'f': buf += '\f'; break;
                case 'n': buf += '\n'; break;
                case 'r': buf += '\r'; break;
                case 't': buf += '\t'; break;
                default: return false;  // \u and anything else: the tree path's business
            }
        }
        return false;
    }
    // A string whose text is not handed to Python must still be valid UTF-8.
    bool checked_string(std::string_view& out, std::string& buf) {
        return string(out, buf) && (ascii_ || !protocol::validate_utf8(out));
    }

    struct Number {
        bool is_integer;
        std::int64_t integer;
        double real;
    };
    // A JSON number: an integer of 64 bits signed, or a float in range; nullopt otherwise.
    std::optional<Number> number() {
        skip_ws();
        const char* start = p_;
        const bool negative = at('-');
        if (negative) ++p_;
        if (p_ == end_) return std::nullopt;
        // The magnitude of the integer part, while it fits 64 bits unsigned.
        std::uint64_t magnitude = 0;
        bool overflow = false;
        if (*p_ == '0') {
            ++p_;
        } else if (*p_ >= '1' && *p_ <= '9') {
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
                const auto d = static_cast<std::uint64_t>(*p_ - '0');
                overflow |= magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10;
                magnitude = magnitude * 10 + d;
                ++p_;
            }
        } else {
            return std::nullopt;
        }
        bool real = false;
        if (at('.')) {
            ++p_;
            if (p_ == end_ || *p_ < '0' || *p_ > '9') return std::nullopt;
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
            real = true;
        }
        if (at('e') || at('E')) {
            ++p_;
            if (at('+') || at('-')) ++p_;
            if (p_ == end_ || *p_ < '0' || *p_ > '9') return std::nullopt;
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
            real = true;
        }
        const std::string_view text(start, static_cast<std::size_t>(p_ - start));
        if (!real) {
            constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
            if (overflow || (negative && (magnitude == 0 || magnitude > kMax + 1)) || (!negative && magnitude > kMax))
                return std::nullopt;  // -0 and integers beyond 64 bits signed
            return Number{true, negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude), 0.0};
        }
        double d = 0.0;
        const auto r = std::from_chars(text.data(), text.data() + text.size(), d);
        if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
        return Number{false, 0, d};
    }

    bool literal(std::string_view word) noexcept {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
        p_ += word.size();
        return true;
    }

    // Passes over any JSON value, checking it.
    bool skip() {
        skip_ws();
        if (p_ == end_) return false;
        switch (*p_) {
            case '"': {
                std::string_view s;
                return checked_string(s, buf_);
            }
            case '[': {
                ++p_;
                if (!open()) return false;
                if (!eat(']')) {
                    do {
                        if (!skip()) return false;
                    } while (eat(','));
                    if (!eat(']')) return false;
                }
                close();
                return true;
            }
            case '{': {
                ++p_;
                if (!open()) return false;
                if (!eat('}')) {
                    do {
                        std::string_view k;
                        if (!checked_string(k, buf_) || !eat(':') || !skip()) return false;
                    } while (eat(','));
                    if (!eat('}')) return false;
                }
                close();
                return true;
            }
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            default: return number().has_value();
        }
    }

    // A header's count as a sizing hint: the value when it is an integer that the remaining
    // bytes could hold at `per_item` bytes each, else 0. Any value is passed over.
    bool count_hint(std::size_t& hint, std::size_t per_item) {
        hint = 0;
        const char c = peek();
        if (c < '0' || c > '9') return skip();
        auto n = number();
        if (!n) return false;
        const auto room = static_cast<std::size_t>(end_ - p_) / per_item;
        if (n->is_integer && n->integer >= 0 && static_cast<std::uint64_t>(n->integer) <= room)
            hint = static_cast<std::size_t>(n->integer);
        return true;
    }

    // The kind of the next value, by its first character.
    char peek() noexcept {
        skip_ws();
        return p_ == end_ ? '\0' : *p_;
    }

    // A struct object at p_ into a new instance of `record` (nullptr when declined).
    PyObject* instance(const StructRecord& record, bool top) {
        if (!eat('{') || !open()) return nullptr;
        // Built in place and filled as members arrive; released with what it holds when declined.
        Ref obj = Ref::steal(new_instance_object(record, map_));
        if (!obj) return nullptr;
        InstancePayload& inst = InstanceObject::of(obj.get());
        std::string previous;
        bool first = true;
        if (!eat('}')) {
            do {
                std::string_view key;
                if (!checked_string(key, key_buf_)) return nullptr;
                // Members must come in key order, each once (a tree orders them so).
                if (!first && !(previous < key)) return nullptr;
                if (top && key == "payload") return nullptr;
                previous.assign(key);
                first = false;
                if (!eat(':')) return nullptr;
                const std::int16_t id = protocol::parse_i16_text(previous).value_or(0);
                auto it = record.fields.empty() ? record.field_index.end() : record.field_index.find(id);
                if (it == record.field_index.end() || peek() != '[') {
                    if (!skip()) return nullptr;
                    continue;
                }
                // [type name, value, ...]: the type name is not examined.
                ++p_;
                if (!open() || !skip()) return nullptr;
                if (eat(',')) {
                    PyObject* value = to_py(record.fields[it->second].field_type);
                    if (!value) return nullptr;
                    inst.slots[record.layout->order_slot[it->second]].py = Ref::steal(value);
                    while (eat(','))
                        if (!skip()) return nullptr;
                }
                if (!eat(']')) return nullptr;
                close();
            } while (eat(','));
            if (!eat('}')) return nullptr;
        }
        close();
        return obj.release();
    }

    // json_value_to_py for the value at p_ (nullptr when declined).
    PyObject* to_py(const ThriftType& type) {
        if (is_container_kind(type.kind())) {
            Level level(depth_);
            if (!level.ok()) return nullptr;
            return container_to_py(type);
        }
        const char c = peek();
        switch (type.kind()) {
            case TypeKind::Bool: {
                if (c == 't') return literal("true") ? boolean(true).release() : nullptr;
                if (c == 'f') return literal("false") ? boolean(false).release() : nullptr;
                if (c == '-' || (c >= '0' && c <= '9')) {
                    auto n = number();
                    if (!n) return nullptr;
                    return boolean(n->is_integer && n->integer != 0).release();
                }
                return skip() ? boolean(false).release() : nullptr;
            }
            case TypeKind::Byte:
            case TypeKind::I16:
            case TypeKind::I32:
            case TypeKind::I64: {
                if (c == '-' || (c >= '0' && c <= '9')) {
                    auto n = number();
                    if (!n) return nullptr;
                    if (!n->is_integer) return PyLong_FromLong(0);
                    const IntRange range = int_range(type.kind());
                    if (n->integer < range.lo || n->integer > range.hi) return nullptr;
                    return PyLong_FromLongLong(n->integer);
                }
                if (c == '"' && type.kind() == TypeKind::I64) {
                    std::string_view s;
                    if (!checked_string(s, buf_)) return nullptr;
                    auto n = protocol::parse_i64_text(s);
                    if (!n && is_decimal_integer_text(s)) return nullptr;
                    return PyLong_FromLongLong(n.value_or(0));
                }
                return skip() ? PyLong_FromLong(0) : nullptr;
            }
            case TypeKind::Double: {
                if (c == '-' || (c >= '0' && c <= '9')) {
                    auto n = number();
                    if (!n) return nullptr;
                    return PyFloat_FromDouble(n->is_integer ? static_cast<double>(n->integer) : n->real);
                }
                if (c == '"') {
                    std::string_view s;
                    if (!checked_string(s, buf_)) return nullptr;
                    return PyFloat_FromDouble(protocol::parse_f64_text(s).value_or(0.0));
                }
                return skip() ? PyFloat_FromDouble(0.0) : nullptr;
            }
            case TypeKind::String: {
                if (c != '"') return skip() ? PyUnicode_New(0, 0) : nullptr;
                std::string_view s;
                if (!string(s, buf_)) return nullptr;
                if (ascii_) {
                    // Pure ASCII needs no decoding: its bytes are the characters.
                    PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(s.size()), 127);
                    if (str) std::memcpy(PyUnicode_DATA(str), s.data(), s.size());
                    return str;
                }
                return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
            }
            case TypeKind::Binary: {
                if (c != '"') return skip() ? PyBytes_FromStringAndSize(nullptr, 0) : nullptr;
                std::string_view s;
                if (!checked_string(s, buf_)) return nullptr;
                return bytes_from_base64(s);
            }
            default: return nullptr;
        }
    }

    PyObject* container_to_py(const ThriftType& type) {
        switch (type.kind()) {
            case TypeKind::List:
            case TypeKind::Set: {
                // [element type, count, elements...]: the header is not examined, but the
                // count sizes the list when it is plausible for the bytes that remain.
                if (!eat('[') || !open()) return nullptr;
                if (eat(']')) {
                    close();
                    return PyList_New(0);
                }
                if (!skip()) return nullptr;
                std::size_t hint = 0;
                if (eat(',')) {
                    if (!count_hint(hint, 2)) return nullptr;
                }
                Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(hint)));
                if (!list) return nullptr;
                std::size_t filled = 0;
                while (eat(',')) {
                    PyObject* item = to_py(type.element_type());
                    if (!item) return nullptr;
                    if (filled < hint) {
                        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(filled++), item);
                        continue;
                    }
                    const int rc = PyList_Append(list.get(), item);
                    Py_DECREF(item);
                    if (rc < 0) return nullptr;
                }
                if (!eat(']')) return nullptr;
                // Fewer elements than counted: the unused room stays allocated, unseen.
                if (filled < hint) Py_SET_SIZE(list.get(), static_cast<Py_ssize_t>(filled));
                close();
                return list.release();
            }
            case TypeKind::Map: {
                // [key type, value type, count, {key text: value, ...}, ...].
                if (!eat('[') || !open()) return nullptr;
                std::size_t hint = 0;
                if (!skip() || !eat(',') || !skip() || !eat(',') || !count_hint(hint, 4) || !eat(',')) return nullptr;
                if (peek() != '{') return nullptr;
                ++p_;
                if (!open()) return nullptr;
                Ref dict = Ref::steal(_PyDict_NewPresized(static_cast<Py_ssize_t>(hint)));
                if (!dict) return nullptr;
                // The previous key, for the order check: a view into the input, or into
                // `held` when it had escapes (key_buf_ is reused by the next key).
                std::string held;
                std::string_view previous;
                bool first = true;
                if (!eat('}')) {
                    do {
                        std::string_view key;
                        if (!checked_string(key, key_buf_)) return nullptr;
                        if (!first && !(previous < key)) return nullptr;
                        if (key.data() == key_buf_.data()) {
                            held.assign(key);
                            key = held;
                        }
                        previous = key;
                        first = false;
                        if (!eat(':')) return nullptr;
                        Ref k = Ref::steal(map_key(type.key_type(), key));
                        if (!k) return nullptr;
                        Ref v = Ref::steal(to_py(type.value_type()));
                        if (!v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
                    } while (eat(','));
                    if (!eat('}')) return nullptr;
                }
                close();
                while (eat(','))
                    if (!skip()) return nullptr;
                if (!eat(']')) return nullptr;
                close();
                return dict.release();
            }
            case TypeKind::Struct: {
                if (peek() != '{') return nullptr;
                const StructRecord* record = map_->find(type.struct_name());
                if (!record) return nullptr;
                return instance(*record, false);
            }
            default: return nullptr;
        }
    }

    PyObject* map_key(const ThriftType& type, std::string_view key) {
        switch (type.kind()) {
            case TypeKind::Bool: {
                bool t = key == "1";
                if (key.size() == 4) {
                    t = true;
                    for (std::size_t i = 0; i < 4; ++i) t &= (key[i] | 0x20) == "true"[i];
                }
                return boolean(t).release();
            }
            case TypeKind::Byte:
            case TypeKind::I16:
            case TypeKind::I32:
            case TypeKind::I64: {
                auto n = protocol::parse_i64_text(key);
                const IntRange range = int_range(type.kind());
                if (n ? (*n < range.lo || *n > range.hi) : is_decimal_integer_text(key)) return nullptr;
                return PyLong_FromLongLong(n.value_or(0));
            }
            case TypeKind::Double: return PyFloat_FromDouble(protocol::parse_f64_text(key).value_or(0.0));
            case TypeKind::Binary: return bytes_from_base64(key);
            default: return PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), nullptr);
        }
    }

    PyObject* bytes_from_base64(std::string_view s) {
        scratch_.clear();
        if (!protocol::base64_decode(s, scratch_)) return nullptr;
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(scratch_.data()),
                                         static_cast<Py_ssize_t>(scratch_.size()));
    }

    const SharedStructMap& map_;
    const char* p_;
    const char* end_;
    int json_depth_ = 0;
    bool ascii_ = false;  // the last string read without escapes was pure ASCII
    DepthCounter depth_;
    std::string buf_, key_buf_;
    std::vector<std::uint8_t> scratch_;
};

// The document of the payload form, or nullptr: an object whose "payload" member is an object.
JsonObject* payload_object(JsonValue& document) noexcept {
    if (!document.is_object()) return nullptr;
    JsonValue* payload = find_member(document.as_object(), "payload");
    return payload && payload->is_object() ? &payload->as_object() : nullptr;
}

}  // namespace

PyObject* deserialize_json_struct(const StructRecord& record, std::span<const std::uint8_t> bytes) noexcept {
    return guard<PyObject*>(nullptr, [&]() -> PyObject* {
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());

        // A 4-byte big-endian length equal to the rest of the data is a frame header; the
        // payload form is looked for behind it.
        bool framed = false;
        if (bytes.size() >= 4) {
            const std::uint64_t length = (std::uint64_t{bytes[0]} << 24) | (std::uint64_t{bytes[1]} << 16) |
                                         (std::uint64_t{bytes[2]} << 8) | std::uint64_t{bytes[3]};
            framed = length == bytes.size() - 4;
        }

        // Our writer's own layout is read straight from the bytes; anything the direct reader
        // declines goes through the document tree below.
        if (!framed) {
            DirectObjectReader direct(record.struct_map, text);
            if (PyObject* inst = direct.read(record)) return inst;
            if (PyErr_Occurred()) return nullptr;
        }

        auto document = protocol::parse_json(framed ? text.substr(4) : text);
        if (document) {
            if (JsonObject* payload = payload_object(*document)) {
                InstancePayload inst = empty_instance_of(record, record.struct_map);
                PayloadConverter converter(*record.struct_map);
                if (!converter.fill_instance(record, *payload, inst)) return nullptr;
                return wrap_instance(std::move(inst));
            }
        }

        // The struct-object form reads the data as given. Without a frame header that is the
        // document just parsed (or the same parse error).
        if (framed) document = protocol::parse_json(text);
        if (!document) return raise_with_suffix(PyExc_ValueError, "JSON parse error: ", document.error().text());
        if (!document->is_object()) return raise_type_error("Expected JSON object for struct");
        ObjectConverter converter(record.struct_map);
        return converter.instance(record, document->as_object());
    });
}

}  // namespace velmora::py
