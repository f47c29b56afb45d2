// The private control codes of the pass-through device and its child, and
// their records. Clients and the child's upper driver use the same values.
#pragma once

#include "platform/ntkernel.h"

// Device interface class of the pass-through device; clients find the
// device through it as well as through its DOS name.
inline constexpr GUID GNSS_DEVICE_INTERFACE_GUID = {
    0x5E1C7A90, 0x3B2D, 0x4F6E, {0x9A, 0x41, 0xC7, 0xD8, 0x0B, 0x2E, 0x6F, 0x13}};

inline constexpr ULONG GPS_IOCTL_DEVICE_TYPE = 0x12;
constexpr ULONG GpsIoctl(ULONG function) { return CTL_CODE(GPS_IOCTL_DEVICE_TYPE, function, METHOD_BUFFERED, FILE_ANY_ACCESS); }

inline constexpr ULONG IOCTL_HANDSHAKE = GpsIoctl(54);
inline constexpr ULONG IOCTL_GPS_GET_GPIO = GpsIoctl(55);
inline constexpr ULONG IOCTL_GPS_SET_GPIO = GpsIoctl(56);
inline constexpr ULONG IOCTL_SYSPWR_STATE = GpsIoctl(57);
inline constexpr ULONG IOCLT_CLRPWR_IRPS = GpsIoctl(58);  // the code's published spelling
static_assert(IOCTL_HANDSHAKE == 0x1200D8 && IOCLT_CLRPWR_IRPS == 0x1200E8);

enum GPS_GPIO_PIN : UCHAR {
    RESET_PIN = 0,
    REGPU_NSTANDBY_PIN = 1,
};

enum GPS_GPIO_STATE : UCHAR {
    STATE_LOW = 0,
    STATE_HIGH = 1,
};

#pragma pack(push, 1)
struct GPS_GPIO_ACCESS {
    UCHAR Pin;    // GPS_GPIO_PIN
    UCHAR State;  // GPS_GPIO_STATE
};
#pragma pack(pop)
static_assert(sizeof(GPS_GPIO_ACCESS) == 2);
using PGPS_GPIO_ACCESS = GPS_GPIO_ACCESS*;

enum DEV_PWR_STATE_TYPE : ULONG {
    D0Entry = 0,
    D0Exit = 1,
};

struct GPS_SYSPWR_STATE {
    ULONG PowerAction;      // POWER_ACTION
    ULONG DevPwrStateType;  // DEV_PWR_STATE_TYPE
};
static_assert(sizeof(GPS_SYSPWR_STATE) == 8);
using PGPS_SYSPWR_STATE = GPS_SYSPWR_STATE*;

inline constexpr NTSTATUS STATUS_OBJECT_NO_LONGER_EXISTS = MakeStatus(0xC0190021);
