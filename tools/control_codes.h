// Control codes by their platform names, for scripts and result lines: every
// serial and serial-enumerator code, the private codes of the pass-through
// device and its child, and the GPIO controller's codes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/ntdef.h"

namespace vxa::tools {

// "IOCTL_SERIAL_GET_BAUD_RATE", or a number (decimal or 0x) up to 32 bits.
std::optional<ULONG> ControlCodeFromText(std::string_view text);
// The platform name, or "0x001B0FFC" for a code without one.
std::string ControlCodeName(ULONG code);

}  // namespace vxa::tools
