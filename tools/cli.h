// The vxagnss-sim command line: verbs, global options and exit statuses.
#pragma once

#include <iosfwd>
#include <span>
#include <string>

namespace vxa::tools {

// arguments: without the program name. Returns the exit status.
int RunCommandLine(std::span<const std::string> arguments, std::ostream& out, std::ostream& err);

}  // namespace vxa::tools
