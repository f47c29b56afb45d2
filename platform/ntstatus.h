// Status codes with their real values. The name table in host/text.cpp
// lists every code here so scripts and reports can use the names.
#pragma once

#include "platform/ntdef.h"

// Turns status codes written as unsigned hex into the signed NTSTATUS that the severity tests in
// ntdef.h work on. Codes from 0x80000000 up become negative, which is what makes NT_SUCCESS reject
// them: 0xC000000D becomes -1073741811. ntdef.h includes these constants at its end, once ULONG
// and NTSTATUS exist, and the include guard lets either header come first.
constexpr NTSTATUS MakeStatus(ULONG value) { return static_cast<NTSTATUS>(value); }

inline constexpr NTSTATUS STATUS_SUCCESS = MakeStatus(0x00000000);
// Same value as STATUS_SUCCESS, so the two cannot both be case labels in one switch, and a lookup
// from value to name cannot tell them apart.
inline constexpr NTSTATUS STATUS_WAIT_0 = MakeStatus(0x00000000);
// Passes NT_SUCCESS, so a caller that must know whether a wait expired has to compare with this
// code explicitly.
inline constexpr NTSTATUS STATUS_TIMEOUT = MakeStatus(0x00000102);
// The list is not sorted by value, so a search over it must not assume numeric order.
inline constexpr NTSTATUS STATUS_POSSIBLE_DEADLOCK = MakeStatus(0xC0000194);
// Also passes NT_SUCCESS although the operation has not finished; its results are not ready to be
// read yet.
inline constexpr NTSTATUS STATUS_PENDING = MakeStatus(0x00000103);
inline constexpr NTSTATUS STATUS_REPARSE = MakeStatus(0x00000104);
inline constexpr NTSTATUS STATUS_MORE_ENTRIES = MakeStatus(0x00000105);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_EXISTS = MakeStatus(0x40000000);
// A warning, not an error: NT_SUCCESS and NT_ERROR are both false for it. The bounded formatters
// return it for text that was cut short but is still terminated, so the buffer remains usable.
inline constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = MakeStatus(0x80000005);
inline constexpr NTSTATUS STATUS_NO_MORE_ENTRIES = MakeStatus(0x8000001A);
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = MakeStatus(0xC0000001);
inline constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = MakeStatus(0xC0000002);
inline constexpr NTSTATUS STATUS_INVALID_INFO_CLASS = MakeStatus(0xC0000003);
inline constexpr NTSTATUS STATUS_INFO_LENGTH_MISMATCH = MakeStatus(0xC0000004);
inline constexpr NTSTATUS STATUS_ACCESS_VIOLATION = MakeStatus(0xC0000005);
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = MakeStatus(0xC0000008);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = MakeStatus(0xC000000D);
inline constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = MakeStatus(0xC000000E);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = MakeStatus(0xC0000010);
inline constexpr NTSTATUS STATUS_END_OF_FILE = MakeStatus(0xC0000011);
inline constexpr NTSTATUS STATUS_NO_MEMORY = MakeStatus(0xC0000017);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = MakeStatus(0xC0000022);
// Has error severity, unlike STATUS_BUFFER_OVERFLOW, so code that accepts partial output must tell
// the two apart.
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = MakeStatus(0xC0000023);
inline constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = MakeStatus(0xC0000024);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = MakeStatus(0xC0000033);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = MakeStatus(0xC0000034);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = MakeStatus(0xC0000035);
inline constexpr NTSTATUS STATUS_PORT_DISCONNECTED = MakeStatus(0xC0000037);
inline constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = MakeStatus(0xC000003A);
inline constexpr NTSTATUS STATUS_SHARING_VIOLATION = MakeStatus(0xC0000043);
inline constexpr NTSTATUS STATUS_DELETE_PENDING = MakeStatus(0xC0000056);
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = MakeStatus(0xC000009A);
inline constexpr NTSTATUS STATUS_DEVICE_NOT_CONNECTED = MakeStatus(0xC000009D);
inline constexpr NTSTATUS STATUS_DEVICE_POWER_FAILURE = MakeStatus(0xC000009E);
inline constexpr NTSTATUS STATUS_IO_TIMEOUT = MakeStatus(0xC00000B5);
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = MakeStatus(0xC00000BB);
inline constexpr NTSTATUS STATUS_DEVICE_DOES_NOT_EXIST = MakeStatus(0xC00000C0);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = MakeStatus(0xC0000184);
inline constexpr NTSTATUS STATUS_CANCELLED = MakeStatus(0xC0000120);
inline constexpr NTSTATUS STATUS_OPEN_FAILED = MakeStatus(0xC0000136);
inline constexpr NTSTATUS STATUS_INVALID_CONNECTION = MakeStatus(0xC0000140);
inline constexpr NTSTATUS STATUS_NOT_FOUND = MakeStatus(0xC0000225);
// Has warning severity despite its place among the errors, so NT_ERROR misses it while NT_SUCCESS
// still reports failure.
inline constexpr NTSTATUS STATUS_DEVICE_BUSY = MakeStatus(0x80000011);
inline constexpr NTSTATUS STATUS_DEVICE_REMOVED = MakeStatus(0xC00002B6);
inline constexpr NTSTATUS STATUS_INTEGER_OVERFLOW = MakeStatus(0xC0000095);
inline constexpr NTSTATUS STATUS_INVALID_BUFFER_SIZE = MakeStatus(0xC0000206);
inline constexpr NTSTATUS STATUS_NOT_SAME_DEVICE = MakeStatus(0xC00000D4);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_OBJECT_PARAMETER = MakeStatus(0xC0000369);
