/*
 * Starts the described request, picking the asynchronous call by its major.
 */
#include "tools/client.h"

namespace vxa::tools {

std::shared_ptr<PendingIo> StartIo(ClientFile& file, const ClientIo& io)
{
    switch (io.major) {
    case IoMajor::Read:
        return file.ReadAsync(io.outputLength);
    case IoMajor::Write:
        return file.WriteAsync(io.input);
    case IoMajor::DeviceControl:
    case IoMajor::InternalDeviceControl:
    case IoMajor::Create:
    case IoMajor::Close:
    case IoMajor::Cleanup:
        break;
    }
    // Majors without their own case arrive here too, so io.code goes out whatever the major was.
    return file.DeviceControlAsync(io.code, io.input, io.outputLength);
}

}  // namespace vxa::tools
