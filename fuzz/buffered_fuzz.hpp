// Shared body of the buffered-scanner harnesses: the input's first byte picks how the rest
// is cut into chunks, and the scanner must agree with itself whatever the cutting.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "net/buffered_scan.hpp"

namespace velmora::fuzz {

struct ScanRun {
    net::ScanState state = net::ScanState::NeedMore;
    std::vector<std::uint8_t> message;
    std::size_t consumed = 0;
};

template <class Make>
ScanRun scan_in_chunks(Make make, std::span<const std::uint8_t> input, std::size_t chunk, std::uint8_t seed) {
    auto scanner = make();
    ScanRun run;
    while (run.consumed < input.size()) {
        // Chunk sizes vary from 1 to `chunk` bytes, driven by the seed.
        seed = static_cast<std::uint8_t>(seed * 33 + 17);
        const std::size_t n = std::min<std::size_t>(input.size() - run.consumed, 1 + seed % chunk);
        std::size_t used = 0;
        run.state = scanner.feed(input.subspan(run.consumed, n), run.message, used);
        if (used > n) std::abort();
        run.consumed += used;
        if (run.state != net::ScanState::NeedMore) return run;
        if (used != n) std::abort();  // NeedMore means everything given was taken
    }
    net::EndOfStream end = scanner.end_of_stream();
    if (end.empty_message == end.error.has_value()) std::abort();
    return run;
}

template <class Make>
int fuzz_scanner(const std::uint8_t* data, std::size_t size, Make make, bool message_is_consumed_bytes) {
    if (size < 1) return 0;
    const std::uint8_t seed = data[0];
    std::span<const std::uint8_t> input(data + 1, size - 1);
    const ScanRun whole = scan_in_chunks(make, input, input.size() + 1, seed);
    const ScanRun pieces = scan_in_chunks(make, input, 1 + seed % 13, seed);
    if (whole.state != pieces.state || whole.message != pieces.message) std::abort();
    if (whole.state == net::ScanState::Done) {
        if (whole.consumed != pieces.consumed || whole.consumed > input.size()) std::abort();
        if (message_is_consumed_bytes &&
            !std::equal(whole.message.begin(), whole.message.end(), input.begin(),
                        input.begin() + static_cast<std::ptrdiff_t>(whole.consumed)))
            std::abort();
    }
    return 0;
}

}  // namespace velmora::fuzz
