// Short narrow texts for trace events: time of day, names of enumerated
// values, list ordinals and hex dumps of UART data. Nothing here allocates
// or blocks, so every routine may run at up to DISPATCH_LEVEL.
#include "driver/prototypes.h"
#include "platform/serial.h"

namespace {

// Each name function formats its fallback into a buffer of its own; two
// threads formatting a fallback of the same function at once may see each
// other's text, never more than this many characters.
constexpr SIZE_T FALLBACK_TEXT_CHARS = 64;

// Pairs a value with the text shown for it. Texts are string literals, so a pointer to one stays
// valid after the lookup returns.
struct NAME_ENTRY {
    ULONG Value;
    PCSTR Text;
};

// Searches from the front and takes the array's length from its type, so a table can grow without
// a separate count. The first match wins, and nullptr tells NameOrFallback that the value is
// unknown.
template <SIZE_T Count>
PCSTR LookUpName(const NAME_ENTRY (&Table)[Count], ULONG Value)
{
    for (const NAME_ENTRY& entry : Table) {
        if (entry.Value == Value) {
            return entry.Text;
        }
    }
    return nullptr;
}

// Returns the table's text untouched, or formats the value into the given static buffer and
// returns that. A fallback text therefore lasts only until the same name function meets its next
// unknown value; a caller that needs it longer must copy it. The format must take exactly one
// ULONG, and longer text is cut but still terminated.
PCSTR NameOrFallback(PCSTR Name, PCHAR FallbackBuffer, PCSTR FallbackFormat, ULONG Value)
{
    if (Name != nullptr) {
        return Name;
    }
    RtlStringCchPrintfA(FallbackBuffer, FALLBACK_TEXT_CHARS, FallbackFormat, Value);
    return FallbackBuffer;
}

// Drops everything above the lowest 8 bits, so 0x0102 is looked up, and printed if unknown, as 2.
constexpr ULONG LowByte(ULONG Value) { return Value & 0xFF; }

// The trailing blanks in these tables are part of the returned text, so comparing a result with
// the bare constant name fails.
constexpr NAME_ENTRY ConnectionClassNames[] = {
    {CM_RESOURCE_CONNECTION_CLASS_GPIO, "CM_RESOURCE_CONNECTION_CLASS_GPIO  "},
    {CM_RESOURCE_CONNECTION_CLASS_SERIAL, "CM_RESOURCE_CONNECTION_CLASS_SERIAL "},
};
CHAR ConnectionClassFallback[FALLBACK_TEXT_CHARS];

// Type 2 is both the GPIO I/O type and the SPI serial type; one text says so.
constexpr NAME_ENTRY ConnectionTypeNames[] = {
    {CM_RESOURCE_CONNECTION_TYPE_SERIAL_I2C, "CM_RESOURCE_CONNECTION_TYPE_SERIAL_I2C  "},
    {CM_RESOURCE_CONNECTION_TYPE_GPIO_IO, "CM_RESOURCE_CONNECTION_TYPE_GPIO_IO OR SPI"},
    {CM_RESOURCE_CONNECTION_TYPE_SERIAL_UART, "CM_RESOURCE_CONNECTION_TYPE_SERIAL_UART "},
};
CHAR ConnectionTypeFallback[FALLBACK_TEXT_CHARS];

// Values are not consecutive: CmResourceTypeConnection is 132, for example. The table is therefore
// searched and not indexed, and its values fit in the one byte that CmResourceTypeName keeps.
constexpr NAME_ENTRY CmResourceTypeNames[] = {
    {CmResourceTypeNull, "CmResourceTypeNull          "},
    {CmResourceTypePort, "CmResourceTypePort              "},
    {CmResourceTypeInterrupt, "CmResourceTypeInterrupt         "},
    {CmResourceTypeMemory, "CmResourceTypeMemory            "},
    {CmResourceTypeDma, "CmResourceTypeDma               "},
    {CmResourceTypeDeviceSpecific, "CmResourceTypeDeviceSpecific    "},
    {CmResourceTypeBusNumber, "CmResourceTypeBusNumber         "},
    {CmResourceTypeMemoryLarge, "CmResourceTypeMemoryLarge       "},
    {CmResourceTypeNonArbitrated, "CmResourceTypeNonArbitrated     "},
    {CmResourceTypeDevicePrivate, "CmResourceTypeDevicePrivate     "},
    {CmResourceTypePcCardConfig, "CmResourceTypePcCardConfig      "},
    {CmResourceTypeMfCardConfig, "CmResourceTypeMfCardConfig      "},
    {CmResourceTypeConnection, "CmResourceTypeConnection        "},
};
CHAR CmResourceTypeFallback[FALLBACK_TEXT_CHARS];

constexpr NAME_ENTRY PowerActionNames[] = {
    {PowerActionNone, "PowerActionNone "},
    {PowerActionReserved, "PowerActionReserved"},
    {PowerActionSleep, "PowerActionSleep"},
    {PowerActionHibernate, "PowerActionHibernate"},
    {PowerActionShutdown, "PowerActionShutdown"},
    {PowerActionShutdownReset, "PowerActionShutdownReset"},
    {PowerActionShutdownOff, "PowerActionShutdownOff"},
    {PowerActionWarmEject, "PowerActionWarmEject"},
};
CHAR PowerActionFallback[FALLBACK_TEXT_CHARS];

// Every text here is 22 characters wide, which keeps the columns after it in place; the fallback
// text is wider.
constexpr NAME_ENTRY SystemPowerStateNames[] = {
    {PowerSystemUnspecified, "PowerSystemUnspecified"},
    {PowerSystemWorking, "PowerSystemWorking    "},
    {PowerSystemSleeping1, "PowerSystemSleeping1  "},
    {PowerSystemSleeping2, "PowerSystemSleeping2  "},
    {PowerSystemSleeping3, "PowerSystemSleeping3  "},
    {PowerSystemHibernate, "PowerSystemHibernate  "},
    {PowerSystemShutdown, "PowerSystemShutdown   "},
    {PowerSystemMaximum, "PowerSystemMaximum    "},
};
CHAR SystemPowerStateFallback[FALLBACK_TEXT_CHARS];

// Power actions and system power states share one fallback text.
constexpr CHAR PowerFallbackFormat[] = "SYS_PWR_STATE_UNKNOWN(0x%02x)";

constexpr NAME_ENTRY WdfDevicePowerStateNames[] = {
    {WdfPowerDeviceInvalid, "WdfPowerDeviceInvalid"},
    {WdfPowerDeviceD0, "WdfPowerDeviceD0"},
    {WdfPowerDeviceD1, "WdfPowerDeviceD1"},
    {WdfPowerDeviceD2, "WdfPowerDeviceD2"},
    {WdfPowerDeviceD3, "WdfPowerDeviceD3"},
    {WdfPowerDeviceD3Final, "WdfPowerDeviceD3Final"},
    {WdfPowerDevicePrepareForHibernation, "WdfPowerDevicePrepareForHibernation"},
    {WdfPowerDeviceMaximum, "WdfPowerDeviceMaximum"},
};
CHAR WdfDevicePowerStateFallback[FALLBACK_TEXT_CHARS];

// Only these ordinals need a text of their own. The leading blank makes them four characters wide,
// like "04th" from the fallback format.
constexpr NAME_ENTRY OrdinalTexts[] = {
    {0, " 0th"},
    {1, " 1st"},
    {2, " 2nd"},
    {3, " 3rd"},
};
CHAR OrdinalFallback[FALLBACK_TEXT_CHARS];

// Padded to 32 characters so traces line up; the configuration-size code
// has always been one wider.
constexpr NAME_ENTRY SerialIoctlNames[] = {
    {IOCTL_SERIAL_SET_BAUD_RATE, "IOCTL_SERIAL_SET_BAUD_RATE      "},
    {IOCTL_SERIAL_SET_QUEUE_SIZE, "IOCTL_SERIAL_SET_QUEUE_SIZE     "},
    {IOCTL_SERIAL_SET_LINE_CONTROL, "IOCTL_SERIAL_SET_LINE_CONTROL   "},
    {IOCTL_SERIAL_SET_BREAK_ON, "IOCTL_SERIAL_SET_BREAK_ON       "},
    {IOCTL_SERIAL_SET_BREAK_OFF, "IOCTL_SERIAL_SET_BREAK_OFF      "},
    {IOCTL_SERIAL_IMMEDIATE_CHAR, "IOCTL_SERIAL_IMMEDIATE_CHAR     "},
    {IOCTL_SERIAL_SET_TIMEOUTS, "IOCTL_SERIAL_SET_TIMEOUTS       "},
    {IOCTL_SERIAL_GET_TIMEOUTS, "IOCTL_SERIAL_GET_TIMEOUTS       "},
    {IOCTL_SERIAL_SET_DTR, "IOCTL_SERIAL_SET_DTR            "},
    {IOCTL_SERIAL_CLR_DTR, "IOCTL_SERIAL_CLR_DTR            "},
    {IOCTL_SERIAL_RESET_DEVICE, "IOCTL_SERIAL_RESET_DEVICE       "},
    {IOCTL_SERIAL_SET_RTS, "IOCTL_SERIAL_SET_RTS            "},
    {IOCTL_SERIAL_CLR_RTS, "IOCTL_SERIAL_CLR_RTS            "},
    {IOCTL_SERIAL_SET_XOFF, "IOCTL_SERIAL_SET_XOFF           "},
    {IOCTL_SERIAL_SET_XON, "IOCTL_SERIAL_SET_XON            "},
    {IOCTL_SERIAL_GET_WAIT_MASK, "IOCTL_SERIAL_GET_WAIT_MASK      "},
    {IOCTL_SERIAL_SET_WAIT_MASK, "IOCTL_SERIAL_SET_WAIT_MASK      "},
    {IOCTL_SERIAL_WAIT_ON_MASK, "IOCTL_SERIAL_WAIT_ON_MASK       "},
    {IOCTL_SERIAL_PURGE, "IOCTL_SERIAL_PURGE              "},
    {IOCTL_SERIAL_GET_BAUD_RATE, "IOCTL_SERIAL_GET_BAUD_RATE      "},
    {IOCTL_SERIAL_GET_LINE_CONTROL, "IOCTL_SERIAL_GET_LINE_CONTROL   "},
    {IOCTL_SERIAL_GET_CHARS, "IOCTL_SERIAL_GET_CHARS          "},
    {IOCTL_SERIAL_SET_CHARS, "IOCTL_SERIAL_SET_CHARS          "},
    {IOCTL_SERIAL_GET_HANDFLOW, "IOCTL_SERIAL_GET_HANDFLOW       "},
    {IOCTL_SERIAL_SET_HANDFLOW, "IOCTL_SERIAL_SET_HANDFLOW       "},
    {IOCTL_SERIAL_GET_MODEMSTATUS, "IOCTL_SERIAL_GET_MODEMSTATUS    "},
    {IOCTL_SERIAL_GET_COMMSTATUS, "IOCTL_SERIAL_GET_COMMSTATUS     "},
    {IOCTL_SERIAL_XOFF_COUNTER, "IOCTL_SERIAL_XOFF_COUNTER       "},
    {IOCTL_SERIAL_GET_PROPERTIES, "IOCTL_SERIAL_GET_PROPERTIES     "},
    {IOCTL_SERIAL_GET_DTRRTS, "IOCTL_SERIAL_GET_DTRRTS         "},
    {IOCTL_SERIAL_LSRMST_INSERT, "IOCTL_SERIAL_LSRMST_INSERT      "},
    {IOCTL_SERIAL_CONFIG_SIZE, "IOCTL_SERIAL_CONFIG_SIZE         "},
    {IOCTL_SERIAL_GET_COMMCONFIG, "IOCTL_SERIAL_GET_COMMCONFIG     "},
    {IOCTL_SERIAL_SET_COMMCONFIG, "IOCTL_SERIAL_SET_COMMCONFIG     "},
    {IOCTL_SERIAL_GET_STATS, "IOCTL_SERIAL_GET_STATS          "},
    {IOCTL_SERIAL_CLEAR_STATS, "IOCTL_SERIAL_CLEAR_STATS        "},
    {IOCTL_SERIAL_GET_MODEM_CONTROL, "IOCTL_SERIAL_GET_MODEM_CONTROL  "},
    {IOCTL_SERIAL_SET_MODEM_CONTROL, "IOCTL_SERIAL_SET_MODEM_CONTROL  "},
    {IOCTL_SERIAL_SET_FIFO_CONTROL, "IOCTL_SERIAL_SET_FIFO_CONTROL   "},
    {IOCTL_SERENUM_EXPOSE_HARDWARE, "IOCTL_SERENUM_EXPOSE_HARDWARE   "},
    {IOCTL_SERENUM_REMOVE_HARDWARE, "IOCTL_SERENUM_REMOVE_HARDWARE   "},
    {IOCTL_SERENUM_PORT_DESC, "IOCTL_SERENUM_PORT_DESC         "},
    {IOCTL_SERENUM_GET_PORT_NAME, "IOCTL_SERENUM_GET_PORT_NAME     "},
};
CHAR SerialIoctlFallback[FALLBACK_TEXT_CHARS];

// Counts characters up to the terminator. It is constexpr so that the width check can run while
// compiling, where a runtime string routine could not be used.
constexpr SIZE_T TextWidth(PCSTR Text)
{
    SIZE_T width = 0;
    while (Text[width] != '\0') {
        ++width;
    }
    return width;
}

// Checks every entry of the table, so a text with a blank too many or too few stops the build
// instead of shifting a column in the traces.
constexpr bool SerialIoctlWidthsHold()
{
    for (const NAME_ENTRY& entry : SerialIoctlNames) {
        const SIZE_T expected = entry.Value == IOCTL_SERIAL_CONFIG_SIZE ? 33 : 32;
        if (TextWidth(entry.Text) != expected) {
            return false;
        }
    }
    return true;
}
// Adding or removing a control code means changing this number too, so an entry cannot be lost
// unnoticed.
static_assert(sizeof(SerialIoctlNames) / sizeof(SerialIoctlNames[0]) == 43);
static_assert(SerialIoctlWidthsHold());

// Indexed by a value from 0 to 15, so the order of the digits is the conversion: 10 gives 'A'.
constexpr CHAR HexDigits[] = "0123456789ABCDEF";
constexpr USHORT HEX_PAIR_CHARS = 3;  // two digits and a space

}  // namespace

// A dump cut short ends in "<<" so a reader knows bytes are missing. The
// text is built only while the next pair still leaves one character free.
NTSTATUS FormatHexDump(const UCHAR* Data, USHORT DataLength, PCHAR Text, USHORT TextLength)
{
    // Empty data is a failure and not an empty dump; Text is left as it was, and TraceHexDump
    // passes this on as FALSE.
    if (Data == nullptr || DataLength == 0 || Text == nullptr || TextLength == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    if (TextLength <= 3) {
        // Room for nothing but the marker of a cut dump, or part of it.
        for (USHORT i = 0; i + 1 < TextLength; ++i) {
            // One place stays free for the terminator: a length of 3 gives "<<", 2 gives "<" and 1
            // gives an empty text.
            Text[i] = '<';
        }
        Text[TextLength - 1] = '\0';
        return STATUS_SUCCESS;
    }

    // Wider than the USHORT lengths, so adding a pair's width cannot wrap round near the upper
    // limit.
    ULONG position = 0;
    // Bytes 1A 2B 3C with a TextLength of 10 pass at positions 0, 3 and 6 and stop at 9, giving
    // "1A 2B 3C " with its last blank. With 9 the third pair fails, as 6 + 3 is not below 9, and
    // position stays at 6.
    for (USHORT i = 0; i < DataLength && position + HEX_PAIR_CHARS < TextLength; ++i) {
        Text[position] = HexDigits[Data[i] >> 4];
        Text[position + 1] = HexDigits[Data[i] & 0x0F];
        Text[position + 2] = ' ';
        position += HEX_PAIR_CHARS;
    }

    // A full dump needs three characters a byte and a terminator. For 65535 bytes that is 196606,
    // more than a USHORT holds, hence the casts.
    if (static_cast<ULONG>(TextLength) >= static_cast<ULONG>(DataLength) * HEX_PAIR_CHARS + 1) {
        Text[position] = '\0';
    } else {
        // The marker goes at the very end of the buffer and may cover part of the last pair: the
        // three bytes above give "1A 2B <<" for a length of 9, but "1A 2<<" for 7. The loop stops
        // no more than three characters before the end, so no unwritten gap is left in front of
        // it.
        Text[TextLength - 3] = '<';
        Text[TextLength - 2] = '<';
        Text[TextLength - 1] = '\0';
    }
    return STATUS_SUCCESS;
}

// UTC on purpose: pass-through traces line up with the trace's own
// timestamps, which are system time.
NTSTATUS FormatShortTimestamp(PCHAR Buffer, ULONG Length)
{
    if (Buffer == nullptr || Length < SHORT_TIMESTAMP_BYTES) {
        return STATUS_INVALID_PARAMETER;
    }
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return FormatTimeOfDay(&now, Buffer, Length);
}

// Formats the time as it is given, with no time zone applied. Time counts units of 100 ns, so
// 10,000,000 gives "00:00:01.000"; the date part is dropped. On bad arguments the buffer is not
// touched.
NTSTATUS FormatTimeOfDay(const LARGE_INTEGER* Time, PCHAR Buffer, ULONG Length)
{
    if (Time == nullptr || Buffer == nullptr || Length < SHORT_TIMESTAMP_BYTES) {
        return STATUS_INVALID_PARAMETER;
    }
    // RtlTimeToTimeFields takes a pointer to non-const, so it gets a copy and the caller's value
    // stays const.
    LARGE_INTEGER time = *Time;
    TIME_FIELDS fields;
    RtlTimeToTimeFields(&time, &fields);
    return RtlStringCchPrintfA(Buffer, Length, "%02d:%02d:%02d.%03d", fields.Hour, fields.Minute, fields.Second,
                               fields.Milliseconds);
}

// Looks at the low byte only, and the fallback shows that byte and not the full value: 0x109 gives
// "_UNKNOWN_CmClass_(09)".
PCSTR ConnectionClassName(ULONG Value)
{
    const ULONG value = LowByte(Value);
    return NameOrFallback(LookUpName(ConnectionClassNames, value), ConnectionClassFallback,
                          "_UNKNOWN_CmClass_(%02d)", value);
}

PCSTR ConnectionTypeName(ULONG Value)
{
    const ULONG value = LowByte(Value);
    return NameOrFallback(LookUpName(ConnectionTypeNames, value), ConnectionTypeFallback,
                          "_UNKNOWN_ConnectionType_(%02d)", value);
}

PCSTR CmResourceTypeName(ULONG Value)
{
    const ULONG value = LowByte(Value);
    return NameOrFallback(LookUpName(CmResourceTypeNames, value), CmResourceTypeFallback,
                          "_UNKNOWN_CmResource_(%02d)     ", value);
}

// An unknown action reads like an unknown system state: 9 gives "SYS_PWR_STATE_UNKNOWN(0x09)", so
// only the surrounding trace text tells the two apart.
PCSTR PowerActionName(ULONG Value)
{
    const ULONG value = LowByte(Value);
    return NameOrFallback(LookUpName(PowerActionNames, value), PowerActionFallback, PowerFallbackFormat, value);
}

PCSTR SystemPowerStateName(ULONG Value)
{
    const ULONG value = LowByte(Value);
    return NameOrFallback(LookUpName(SystemPowerStateNames, value), SystemPowerStateFallback, PowerFallbackFormat,
                          value);
}

// Compares the whole value, unlike the functions above. 0x101 is thus reported as
// "_UNKNOWN_WDF_PWR_(0x101)", where a masked lookup would call it WdfPowerDeviceD0.
PCSTR WdfDevicePowerStateName(ULONG Value)
{
    return NameOrFallback(LookUpName(WdfDevicePowerStateNames, Value), WdfDevicePowerStateFallback,
                          "_UNKNOWN_WDF_PWR_(0x%x)", Value);
}

// Values from 4 up use the fallback, padded to two digits: 4 gives "04th" and 12 gives "12th".
// From 100 on the text grows wider than four characters.
PCSTR OrdinalText(ULONG Value)
{
    return NameOrFallback(LookUpName(OrdinalTexts, Value), OrdinalFallback, "%02uth", Value);
}

// Needs all 32 bits, because a control code carries its device type in the upper half and its
// function number above the two lowest bits. The fallback prints the full code, so an unknown
// request can still be identified.
PCSTR SerialIoctlName(ULONG Value)
{
    return NameOrFallback(LookUpName(SerialIoctlNames, Value), SerialIoctlFallback, "SER_IOCTL_UNKNOWN(0x%x)",
                          Value);
}
