// Text conversions the host side needs between the kernel's UTF-16 strings
// and the tools' UTF-8.
#pragma once

#include <string>
#include <string_view>

#include "platform/ntdef.h"

namespace vxa {

std::string ToUtf8(std::u16string_view text);
std::u16string ToUtf16(std::string_view text);
std::u16string FromCounted(const UNICODE_STRING& text);
std::string StatusName(NTSTATUS status);             // "STATUS_TIMEOUT", or "0xC0001234" when unnamed
bool StatusFromName(std::string_view name, NTSTATUS* status);  // also "0x..." and decimal numbers
std::string GuidText(const GUID& guid);              // "{5E1C7A90-3B2D-4F6E-9A41-C7D80B2E6F13}"
std::u16string Lower(std::u16string_view text);
// The kernel's simple case mapping (no locale): ASCII, Latin-1, Latin
// Extended-A, Greek, Cyrillic and the full-width Latin letters.
char16_t UpcaseChar(char16_t c);
char16_t DowncaseChar(char16_t c);

}  // namespace vxa
