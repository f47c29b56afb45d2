// Debugger output.
#include "platform/host/entry.h"
#include "platform/kernel/format.h"

using namespace vxa;

ULONG DbgPrint(PCSTR Format, ...)
{
    if (Format == nullptr) {
        return static_cast<ULONG>(STATUS_INVALID_PARAMETER);
    }
    va_list args;
    va_start(args, Format);
    // The whole text is built first, however long, so the debugger gets it in one call and the
    // argument list can be closed.
    const std::string text = kernel::FormatNarrow(Format, args);
    va_end(args);
    Machine::Current().Debugger().Print(text);
    return static_cast<ULONG>(STATUS_SUCCESS);
}
