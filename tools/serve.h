// `vxagnss-sim serve --pty PATH ...`: the driver on the default board (or the
// one a script sets up) in real time, its pass-through offered as a serial
// device on a pseudo-terminal linked at PATH.
//
// The terminal behaves as the port would under a GNSS program: a client's
// open of PATH opens the pass-through (the receiver powered, the first write
// made), its last close closes it, so a late reader gets live data and the
// driver's open and close run as they would. Line settings the client puts
// on the terminal go through the driver as serial control codes. A lock on
// PATH keeps a second serve off it. Commands of the scenario language reach
// the running machine through the control socket and from a terminal on
// standard input. SIGINT or SIGTERM closes, unloads and removes the link.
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
    unsigned mode = 0660;
    std::optional<std::string> group;  // default: dialout when the system has it
    std::optional<std::string> controlSocket;
};

// Exit status 0 after a clean shutdown, 1 when the driver could not be
// brought up or did not go down cleanly, 2 for an unusable path, a link
// another serve holds or a board script that cannot be read or fails.
int RunServe(const ServeOptions& options, std::ostream& out, std::ostream& err);

// The commands a running machine takes from the control channel: power,
// COM ports, faults, traces and every look and expectation.
bool TakesLiveCommand(std::string_view words);

}  // namespace vxa::tools
