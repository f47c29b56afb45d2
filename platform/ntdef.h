// Base types of the kernel boundary, at the widths they have on 32-bit Windows.
// Pointers keep the host's width; every framework record carries the Size
// value the 32-bit build would give it (see wdf.h), and the double checks it.
#pragma once

#include <cstddef>
#include <cstdint>

using UCHAR = std::uint8_t;
using CHAR = char;
using USHORT = std::uint16_t;
using SHORT = std::int16_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using ULONGLONG = std::uint64_t;
using LONGLONG = std::int64_t;
using WCHAR = char16_t;
using BOOLEAN = std::uint8_t;
using CCHAR = std::int8_t;
using VOID = void;
using PVOID = void*;
using PCVOID = const void*;
using SIZE_T = std::size_t;
using ULONG_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using NTSTATUS = std::int32_t;
using KIRQL = UCHAR;
using ACCESS_MASK = ULONG;
using KPROCESSOR_MODE = CCHAR;

using PUCHAR = UCHAR*;
using PCHAR = CHAR*;
using PCSTR = const CHAR*;
using PSTR = CHAR*;
using PWCHAR = WCHAR*;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using PULONG = ULONG*;
using PLONG = LONG*;
using PUSHORT = USHORT*;
using PBOOLEAN = BOOLEAN*;
using PLONGLONG = LONGLONG*;
using PULONGLONG = ULONGLONG*;
using PULONG_PTR = ULONG_PTR*;
using PSIZE_T = SIZE_T*;

// BOOLEAN is an unsigned byte rather than bool, so a value such as 2 passes a plain test yet does
// not equal TRUE. Compare with FALSE or test the value itself.
inline constexpr BOOLEAN TRUE = 1;
inline constexpr BOOLEAN FALSE = 0;

// Both members overlay the same eight bytes, low half first as on little-endian Windows. Only the
// high half is signed: a QuadPart of -1 reads as LowPart 0xFFFFFFFF and HighPart -1.
union LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;

struct GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
};
using LPGUID = GUID*;
using LPCGUID = const GUID*;

constexpr bool operator==(const GUID& a, const GUID& b)
{
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) {
        return false;
    }
    for (int i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i]) {
            return false;
        }
    }
    return true;
}

// Counted strings: Length and MaximumLength are byte counts; Buffer need not
// be terminated.
struct UNICODE_STRING {
    // Leaves out any terminator: the text COM has Length 6, three two-byte characters, and needs a
    // MaximumLength of at least 8 to hold a closing zero too.
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;

struct ANSI_STRING {
    USHORT Length;
    USHORT MaximumLength;
    PSTR Buffer;
};
using PANSI_STRING = ANSI_STRING*;

struct LIST_ENTRY {
    LIST_ENTRY* Flink;
    LIST_ENTRY* Blink;
};

// Interrupt request levels the driver and the double use.
inline constexpr KIRQL PASSIVE_LEVEL = 0;
inline constexpr KIRQL APC_LEVEL = 1;
inline constexpr KIRQL DISPATCH_LEVEL = 2;
inline constexpr KIRQL HIGH_LEVEL = 31;

inline constexpr KPROCESSOR_MODE KernelMode = 0;
inline constexpr KPROCESSOR_MODE UserMode = 1;

// Access rights.
inline constexpr ACCESS_MASK DELETE = 0x00010000;
inline constexpr ACCESS_MASK READ_CONTROL = 0x00020000;
inline constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000;
inline constexpr ACCESS_MASK STANDARD_RIGHTS_ALL = 0x001F0000;
inline constexpr ACCESS_MASK KEY_READ = 0x00020019;
inline constexpr ACCESS_MASK KEY_ALL_ACCESS = 0x000F003F;
inline constexpr ACCESS_MASK FILE_GENERIC_READ = 0x00120089;
inline constexpr ACCESS_MASK FILE_GENERIC_WRITE = 0x00120116;
// The generic bits overlap none of the specific masks above: GENERIC_READ & FILE_GENERIC_READ is
// 0, so a generic request must be mapped to specific rights before it is compared with them.
inline constexpr ACCESS_MASK GENERIC_READ = 0x80000000;
inline constexpr ACCESS_MASK GENERIC_WRITE = 0x40000000;

inline constexpr ULONG FILE_OPEN = 0x00000001;
inline constexpr ULONG FILE_NON_DIRECTORY_FILE = 0x00000040;

// A sign test, so informational codes pass along with success codes: STATUS_PENDING (0x00000103)
// passes, while the warning STATUS_BUFFER_OVERFLOW (0x80000005) fails.
inline constexpr bool NT_SUCCESS(NTSTATUS status) { return status >= 0; }
// Severity sits in the top two bits. The cast to ULONG in these three tests makes the shift bring
// in zeros; shifting the signed value would turn 0x80000005 into -2 instead of 2.
inline constexpr bool NT_INFORMATION(NTSTATUS status) { return (static_cast<ULONG>(status) >> 30) == 1; }
inline constexpr bool NT_WARNING(NTSTATUS status) { return (static_cast<ULONG>(status) >> 30) == 2; }
// Not the opposite of NT_SUCCESS: a warning has severity 2 and fails both tests.
inline constexpr bool NT_ERROR(NTSTATUS status) { return (static_cast<ULONG>(status) >> 30) == 3; }

#include "platform/ntstatus.h"
