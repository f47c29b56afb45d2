// The scenario parser: any text parses into commands or into errors with a
// line and a reason.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tools/script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // Files a script names are looked for in a folder that does not exist.
    const vxa::tools::Script script = vxa::tools::ParseScript(text, "fuzz.vxs", "/nonexistent/vxa-fuzz");
    for (const vxa::tools::ParseError& error : script.errors) {
        (void)error.Text();
    }
    return 0;
}
