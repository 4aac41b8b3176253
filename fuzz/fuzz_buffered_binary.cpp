// libFuzzer harness: arbitrary byte streams, arbitrarily chunked, through the buffered Binary scanner.
#include "buffered_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using velmora::net::BinaryMessageScanner;
    using velmora::net::Side;
    const Side side = size > 0 && (data[0] & 0x80) ? Side::Server : Side::Client;
    return velmora::fuzz::fuzz_scanner(data, size, [&] { return BinaryMessageScanner(side); }, true);
}
