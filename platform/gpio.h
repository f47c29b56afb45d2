// The GPIO controller's published control codes (METHOD_BUFFERED).
#pragma once

#include "platform/ntkernel.h"

// Builds two buffered pin control codes and checks them at compile time: 0x48 << 16 gives
// 0x480000, and function 1 adds 1 << 2 = 4.
inline constexpr ULONG FILE_DEVICE_GPIO = 0x48;
inline constexpr ULONG IOCTL_GPIO_READ_PINS = CTL_CODE(FILE_DEVICE_GPIO, 0, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_GPIO_WRITE_PINS = CTL_CODE(FILE_DEVICE_GPIO, 1, METHOD_BUFFERED, FILE_ANY_ACCESS);
static_assert(IOCTL_GPIO_READ_PINS == 0x480000 && IOCTL_GPIO_WRITE_PINS == 0x480004);
