// The kernel's printf engine, shared by the bounded formatters, DbgPrint and
// the trace facility. Internal to the double.
//
// Conversions as the kernel's formatter has them: %d %i %u %x %X %o %c %C %s
// %S %Z %p %n %% and the floating ones; flags - + space # 0; width and
// precision, also '*'; size prefixes hh h l ll L I I32 I64 w z. Sizes are
// those of 32-bit Windows: no prefix and l are 32 bits, I64 and ll 64 bits,
// I and z the host's pointer width. In narrow output %s, %c and %Z take
// narrow arguments and %S, %C, %ws, %ls, %wc, %wZ wide ones; in wide output
// %s and %c are wide and %S, %C, %hs, %hc narrow. %Z takes an ANSI_STRING,
// %wZ a UNICODE_STRING (never read past its Length). A NULL string prints
// "(null)". %n writes nothing. A '%' before a character that is no
// conversion prints that character, so "%:" gives ":".
#pragma once

#include <cstdarg>
#include <string>

#include "platform/ntdef.h"

namespace vxa::kernel {

std::string FormatNarrow(PCSTR format, va_list args);
std::u16string FormatWide(PCWSTR format, va_list args);

}  // namespace vxa::kernel
