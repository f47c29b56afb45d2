// The built-in demo session.
#pragma once

#include <string_view>

namespace vxa::tools {

// Until the hardware models exist the demo is a placeholder: the driver's
// life on the default board without a start.
inline constexpr std::string_view kPlaceholderDemoNotice =
    "This demo is a placeholder until the hardware models arrive: it loads the driver, adds the receiver's\n"
    "device, shows its context record, unloads the driver and checks that nothing leaked.";

inline constexpr std::string_view kPlaceholderDemoScript =
    "load => STATUS_SUCCESS\n"
    "add => STATUS_SUCCESS\n"
    "dt FDO_EXTENSION\n"
    "unload => STATUS_SUCCESS\n"
    "expect leaks 0\n";

}  // namespace vxa::tools
