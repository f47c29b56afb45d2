// .reg import: any file is imported or refused with a line and a reason.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/host/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    vxa::RegistryStore store;
    (void)store.ImportRegText(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
