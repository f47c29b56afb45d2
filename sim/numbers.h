// Numbers as scripts and `reg` data write them: decimal, or hexadecimal
// after "0x". Shared by the registry syntax and the scenario language.
#pragma once

#include <string_view>

#include "platform/ntdef.h"

namespace vxa::sim {

// The whole text must be the number; fails on overflow beyond 64 bits.
bool ParseUnsigned(std::string_view text, ULONGLONG* value);

// ParseUnsigned with an optional leading '-' (decimal or hexadecimal).
bool ParseSigned(std::string_view text, LONGLONG* value);

}  // namespace vxa::sim
