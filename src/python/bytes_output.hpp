// BytesOutput: a byte output that writes straight into a Python bytes object.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "python/py.hpp"

namespace velmora::py {

// The protocol writers append to it; the bytes object grows in place (its allocation is
// resized, so large values are not copied again) and is handed out at the exact size.
// Interpreter lock held throughout. Throws PythonError (MemoryError set) when memory runs out.
//
// Large outputs and the system allocator: a buffer of more than about 128 KiB is mapped
// from the system, and growing one step by step, or trimming one, maps fresh pages on every
// call, so serializing the same data again pays a page fault per 4 KiB written. Two rules
// keep large outputs out of that churn:
//   - many small writes that grow the output past kLargeOutput continue in a scratch
//     buffer kept by the thread from call to call; the result is copied out of it at its
//     exact size (an allocation of a size that repeats is then served from memory the
//     allocator already holds);
//   - a single large write (a big binary value) grows the bytes object itself to fit it,
//     and a bytes object with little unused room is handed out as it is, reporting the
//     size written (its allocation is released whole with it).
class BytesOutput {
public:
    explicit BytesOutput(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 16)) {
        bytes_ = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity_));
        if (!bytes_) throw PythonError{};
        data_ = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes_));
    }
    ~BytesOutput() {
        Py_XDECREF(bytes_);
        if (scratch_) release_scratch();
    }
    BytesOutput(const BytesOutput&) = delete;
    BytesOutput& operator=(const BytesOutput&) = delete;

    [[gnu::always_inline]] void push_back(std::uint8_t b) {
        if (size_ == capacity_) [[unlikely]]
            grow(1);
        data_[size_++] = b;
    }
    [[gnu::always_inline]] void append(const void* p, std::size_t n) {
        if (n > capacity_ - size_) [[unlikely]]
            grow(n);
        std::memcpy(data_ + size_, p, n);
        size_ += n;
    }
    std::size_t size() const noexcept { return size_; }

    // The finished bytes object (new reference), at the size written.
    PyObject* finish() {
        if (scratch_) {
            PyObject* exact = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data_), static_cast<Py_ssize_t>(size_));
            if (!exact) throw PythonError{};
            return exact;
        }
        if (size_ != capacity_) {
            if (size_ >= kLargeOutput && capacity_ - size_ <= capacity_ / 8) {
                Py_SET_SIZE(bytes_, static_cast<Py_ssize_t>(size_));
                data_[size_] = 0;  // bytes objects keep a terminating NUL
            } else if (_PyBytes_Resize(&bytes_, static_cast<Py_ssize_t>(size_)) < 0) {
                throw PythonError{};
            }
        }
        return std::exchange(bytes_, nullptr);
    }

private:
    static constexpr std::size_t kLargeOutput = 64 * 1024;
    // A thread keeps at most this much scratch room between calls.
    static constexpr std::size_t kKeptScratch = 16 * 1024 * 1024;

    struct Scratch {
        std::vector<std::uint8_t> buffer;
        bool in_use = false;
    };
    static Scratch& thread_scratch() noexcept {
        thread_local Scratch scratch;
        return scratch;
    }

    [[gnu::noinline]] void grow(std::size_t n) {
        if (size_ + n > static_cast<std::size_t>(PY_SSIZE_T_MAX) - sizeof(PyBytesObject) - n / 16 - 256) {
            PyErr_NoMemory();
            throw PythonError{};
        }
        const bool large_write = n >= kLargeOutput / 2;
        if (scratch_ || (!large_write && capacity_ * 2 > kLargeOutput && start_scratch())) {
            grow_scratch(n);
            return;
        }
        // Doubling for small writes; a large value gets room for what usually follows it
        // (the stop byte, a few more fields) so it is not moved again a few bytes later.
        const std::size_t wanted = std::max(capacity_ * 2, size_ + n + n / 16 + 256);
        // On failure the object is released and bytes_ becomes null, with MemoryError set.
        if (_PyBytes_Resize(&bytes_, static_cast<Py_ssize_t>(wanted)) < 0) throw PythonError{};
        data_ = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes_));
        capacity_ = wanted;
    }

    // Moves what was written into the thread's scratch buffer; false when another output
    // of this thread holds it (a serialization started from inside this one).
    bool start_scratch() {
        Scratch& s = thread_scratch();
        if (s.in_use) return false;
        s.in_use = true;
        scratch_ = &s;
        try {
            if (s.buffer.size() < capacity_ * 2) s.buffer.resize(capacity_ * 2);
        } catch (...) {
            release_scratch();
            throw;
        }
        std::memcpy(s.buffer.data(), data_, size_);
        Py_CLEAR(bytes_);
        data_ = s.buffer.data();
        capacity_ = s.buffer.size();
        return true;
    }

    void grow_scratch(std::size_t n) {
        if (n <= capacity_ - size_) return;  // the kept buffer has room already
        std::vector<std::uint8_t>& buffer = scratch_->buffer;
        // resize keeps what was written and zero-fills only the new room once: the buffer
        // stays at its largest size for later calls.
        buffer.resize(std::max(buffer.size() * 2, size_ + n + n / 16 + 256));
        data_ = buffer.data();
        capacity_ = buffer.size();
    }

    void release_scratch() noexcept {
        if (scratch_->buffer.size() > kKeptScratch) std::vector<std::uint8_t>().swap(scratch_->buffer);
        scratch_->in_use = false;
        scratch_ = nullptr;
    }

    PyObject* bytes_ = nullptr;
    Scratch* scratch_ = nullptr;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_;
};

}  // namespace velmora::py
