// ProtocolType: which of the three wire protocols an operation uses, chosen at run time.
#pragma once

#include <cstdint>

namespace velmora::protocol {

enum class ProtocolType : std::uint8_t { Binary = 0, Compact = 1, JSON = 2 };

}  // namespace velmora::protocol
