// A request as scripts and the demo describe it, sent through the machine's
// client API (platform/host/client.h).
#pragma once

#include <memory>
#include <vector>

#include "platform/host/client.h"

namespace vxa::tools {

struct ClientIo {
    IoMajor major = IoMajor::Read;
    ULONG code = 0;            // device controls
    std::vector<UCHAR> input;  // writes and device controls
    ULONG outputLength = 0;    // reads and device controls
};

// Submits on the calling thread; the request may already be done.
std::shared_ptr<PendingIo> StartIo(ClientFile& file, const ClientIo& io);

}  // namespace vxa::tools
