// Inline fast paths of the scalar extraction for exact built-in objects (int, float, str,
// bytes, bool); any other object goes through the full rules of convert.hpp.
//
// Each function answers "taken" only for objects whose value it can read without running
// Python code or raising; it never sets an error. A caller that gets false runs the full
// extraction, which accepts or refuses the object with the proper exception.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

#include "python/py.hpp"

namespace velmora::py {

// The value of an exact int that fits 64 bits signed.
[[gnu::always_inline]] inline bool fast_i64(PyObject* obj, std::int64_t& out) noexcept {
    if (!PyLong_CheckExact(obj)) return false;
#if PY_VERSION_HEX >= 0x030C0000
    if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(obj))) {
        out = static_cast<std::int64_t>(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(obj)));
        return true;
    }
    return false;
#else
    // Up to three 30-bit digits, least significant first; the sign is the sign of the size.
    static_assert(PyLong_SHIFT == 30, "30-bit digits expected");
    const Py_ssize_t size = Py_SIZE(obj);
    const digit* d = reinterpret_cast<PyLongObject*>(obj)->ob_digit;
    std::uint64_t magnitude;
    switch (size < 0 ? -size : size) {
        case 0: out = 0; return true;
        case 1: magnitude = d[0]; break;
        case 2: magnitude = d[0] | (std::uint64_t{d[1]} << 30); break;
        case 3:
            // Below 2^63 the top digit is at most 7; -2^63 itself takes the general path.
            if (d[2] > 7) return false;
            magnitude = d[0] | (std::uint64_t{d[1]} << 30) | (std::uint64_t{d[2]} << 60);
            break;
        default: return false;
    }
    out = size < 0 ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
#endif
}

// The value of an exact int within [lo, hi].
[[gnu::always_inline]] inline bool fast_integer(PyObject* obj, std::int64_t lo, std::int64_t hi,
                                                std::int64_t& out) noexcept {
    return fast_i64(obj, out) && out >= lo && out <= hi;
}

[[gnu::always_inline]] inline bool fast_double(PyObject* obj, double& out) noexcept {
    if (!PyFloat_CheckExact(obj)) return false;
    out = PyFloat_AS_DOUBLE(obj);
    return true;
}

[[gnu::always_inline]] inline bool fast_bool(PyObject* obj, bool& out) noexcept {
    if (obj == Py_True) {
        out = true;
        return true;
    }
    if (obj == Py_False) {
        out = false;
        return true;
    }
    return false;
}

// The UTF-8 text of an exact str that is pure ASCII (its characters are its UTF-8 bytes) or
// already carries its UTF-8 form.
[[gnu::always_inline]] inline bool fast_str(PyObject* obj, std::string_view& out) noexcept {
    if (!PyUnicode_CheckExact(obj)) return false;
    if (PyUnicode_IS_COMPACT_ASCII(obj)) {
        out = std::string_view(reinterpret_cast<const char*>(reinterpret_cast<PyASCIIObject*>(obj) + 1),
                               static_cast<std::size_t>(PyUnicode_GET_LENGTH(obj)));
        return true;
    }
    const PyCompactUnicodeObject* u = reinterpret_cast<PyCompactUnicodeObject*>(obj);
    if (!u->utf8) return false;
    out = std::string_view(u->utf8, static_cast<std::size_t>(u->utf8_length));
    return true;
}

[[gnu::always_inline]] inline bool fast_bytes(PyObject* obj, std::string_view& out) noexcept {
    if (!PyBytes_CheckExact(obj)) return false;
    out = std::string_view(PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj)));
    return true;
}

}  // namespace velmora::py
