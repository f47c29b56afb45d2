// `vxagnss-sim serve --pty PATH [--board-script FILE]`: the driver on the
// default board (or the one a script sets up) in real time, the receiver
// powered, and the pass-through bridged both ways to a pseudo-terminal
// linked at PATH, for any serial GNSS client. SIGINT or SIGTERM closes the
// handle, unloads the driver and removes the link.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "tools/runner.h"

namespace vxa::tools {

struct ServeOptions {
    RunOptions run;
    std::string ptyPath;
    std::optional<std::string> boardScript;
};

// Exit status 0 after a clean shutdown, 1 when the driver could not be
// brought up or did not go down cleanly, 2 for an unusable board script.
int RunServe(const ServeOptions& options, std::ostream& out, std::ostream& err);

}  // namespace vxa::tools
