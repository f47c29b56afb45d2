// Buffers the string routines allocate for their callers (freed with
// RtlFreeUnicodeString). Internal to the double.
#pragma once

#include "platform/ntkernel.h"

namespace vxa::kernel {

inline constexpr ULONG kStringPoolTag = MakePoolTag('S', 't', 'r', 'g');

// A fault point named after the routine that allocates; NULL on failure.
PVOID AllocateStringBuffer(SIZE_T bytes, const char* call);

}  // namespace vxa::kernel
