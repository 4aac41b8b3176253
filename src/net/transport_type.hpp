// TransportType: how messages are delimited on a TCP stream (length-prefixed or back to back).
#pragma once

#include <cstdint>

namespace velmora::net {

enum class TransportType : std::uint8_t { Framed = 0, Buffered = 1 };

}  // namespace velmora::net
