// libFuzzer harness: arbitrary byte streams, arbitrarily chunked, through the buffered JSON scanner.
#include "buffered_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return velmora::fuzz::fuzz_scanner(data, size, [] { return velmora::net::JsonMessageScanner(); }, false);
}
