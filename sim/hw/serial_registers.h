// The serial controller model's registers, records and request helpers,
// shared by the files that implement its concerns.
#pragma once

#include <algorithm>
#include <cstring>

#include "sim/hw/serial_controller.h"

namespace vxa::sim::hw::serial_port {

inline constexpr ULONG MAXULONG = 0xFFFFFFFF;

// Wait-mask events.
inline constexpr ULONG SERIAL_EV_RXCHAR = 0x0001;
inline constexpr ULONG SERIAL_EV_RXFLAG = 0x0002;
inline constexpr ULONG SERIAL_EV_TXEMPTY = 0x0004;
inline constexpr ULONG SERIAL_EV_ERR = 0x0080;
inline constexpr ULONG SERIAL_EV_RX80FULL = 0x0400;
// Covers the low 13 bits; a wait mask with a higher bit falls outside it.
inline constexpr ULONG SERIAL_EV_VALID = 0x1FFF;

// Modem status register.
inline constexpr ULONG SERIAL_MSR_CTS = 0x10;
inline constexpr ULONG SERIAL_MSR_DSR = 0x20;
inline constexpr ULONG SERIAL_MSR_DCD = 0x80;

// Modem control register.
inline constexpr ULONG SERIAL_MCR_DTR = 0x01;
inline constexpr ULONG SERIAL_MCR_RTS = 0x02;
inline constexpr ULONG SERIAL_MCR_LOOP = 0x10;

inline constexpr ULONG SERIAL_DTR_STATE = 0x01;
inline constexpr ULONG SERIAL_RTS_STATE = 0x02;

// DTR and RTS modes are two-bit fields, not flags. Mask the field and compare the whole value, as
// SERIAL_TRANSMIT_TOGGLE has both RTS bits set.
inline constexpr ULONG SERIAL_DTR_MASK = 0x03;
inline constexpr ULONG SERIAL_RTS_MASK = 0xC0;
inline constexpr ULONG SERIAL_TRANSMIT_TOGGLE = 0xC0;
// Marks bits 2, 7 and 8 to 30 as invalid. Bit 31 is left out and so passes the check, as it does
// in SERIAL_FLOW_INVALID, which has bit 5 in the low byte.
inline constexpr ULONG SERIAL_CONTROL_INVALID = 0x7FFFFF84;
inline constexpr ULONG SERIAL_FLOW_INVALID = 0x7FFFFF20;

// Hold reasons of SERIAL_STATUS.
inline constexpr ULONG SERIAL_TX_WAITING_FOR_XON = 0x08;
inline constexpr ULONG SERIAL_TX_WAITING_XOFF_SENT = 0x10;
inline constexpr ULONG SERIAL_TX_WAITING_ON_BREAK = 0x20;

// Line status escapes of IOCTL_SERIAL_LSRMST_INSERT.
inline constexpr UCHAR SERIAL_LSRMST_ESCAPE = 0x00;
inline constexpr UCHAR SERIAL_LSRMST_LSR_DATA = 0x01;
inline constexpr UCHAR SERIAL_LSR_FE = 0x08;

// Completion statuses of IOCTL_SERIAL_XOFF_COUNTER.
inline constexpr NTSTATUS STATUS_SERIAL_MORE_WRITES = MakeStatus(0x40000008);
inline constexpr NTSTATUS STATUS_SERIAL_COUNTER_TIMEOUT = MakeStatus(0x4000000C);

inline constexpr UCHAR SPACE_PARITY = 4;

// Nine bytes of fields plus three of padding make 12, and ReadInput asks for all 12.
struct SERIAL_XOFF_COUNTER {
    ULONG Timeout;
    LONG Counter;
    UCHAR XoffChar;
};
static_assert(sizeof(SERIAL_XOFF_COUNTER) == 12);

// The layout is part of the interface: the fields end at byte 62 and two bytes of padding bring it
// to 64. The assertion catches a changed field.
struct SERIAL_COMMPROP {
    USHORT PacketLength;
    USHORT PacketVersion;
    ULONG ServiceMask;
    ULONG Reserved1;
    ULONG MaxTxQueue;
    ULONG MaxRxQueue;
    ULONG MaxBaud;
    ULONG ProvSubType;
    ULONG ProvCapabilities;
    ULONG SettableParams;
    ULONG SettableBaud;
    USHORT SettableData;
    USHORT SettableStopParity;
    ULONG CurrentTxQueue;
    ULONG CurrentRxQueue;
    ULONG ProvSpec1;
    ULONG ProvSpec2;
    WCHAR ProvChar[1];
};
static_assert(sizeof(SERIAL_COMMPROP) == 64);
static_assert(sizeof(SERIALPERF_STATS) == 24);

// Standard rates and their SettableBaud bits.
struct StandardRate {
    ULONG rate;
    ULONG bit;
};
// The bits do not follow the order of the rates (57600 is 0x40000 but 115200 is 0x20000), so look
// a bit up here and never derive it by shifting.
inline constexpr StandardRate kStandardRates[] = {
    {75, 0x1},      {110, 0x2},      {150, 0x8},      {300, 0x10},     {600, 0x20},    {1200, 0x40},
    {1800, 0x80},   {2400, 0x100},   {4800, 0x200},   {7200, 0x400},   {9600, 0x800},  {14400, 0x1000},
    {19200, 0x2000}, {38400, 0x4000}, {56000, 0x8000}, {57600, 0x40000}, {115200, 0x20000}, {128000, 0x10000},
};
inline constexpr ULONG SERIAL_BAUD_USER = 0x10000000;

// Copies with memcpy, so the buffer needs no alignment. Longer input is accepted and its tail
// ignored; on failure the record is left untouched.
template <typename Record>
inline bool ReadInput(const IoPacket& packet, Record* record)
{
    if (packet.inputBuffer == nullptr || packet.inputLength < sizeof(Record)) {
        return false;
    }
    std::memcpy(record, packet.inputBuffer, sizeof(Record));
    return true;
}

inline bool OutputFits(const IoPacket& packet, size_t size)
{
    return packet.outputBuffer != nullptr && packet.outputLength >= size;
}

// Does not check the buffer: call OutputFits with the record's size first. The result is the byte
// count to report.
template <typename Record>
inline ULONG_PTR WriteOutput(IoPacket& packet, const Record& record)
{
    std::memcpy(packet.outputBuffer, &record, sizeof(Record));
    return sizeof(Record);
}

inline Ticks Milliseconds(ULONGLONG milliseconds)
{
    // Clamp so a MAXULONG multiplier cannot overflow the clock.
    constexpr ULONGLONG kLimit = 1ULL << 40;
    // Any single ULONG of milliseconds is below the limit and passes unchanged; only products of
    // two such values can reach it.
    return static_cast<Ticks>(std::min(milliseconds, kLimit)) * kTicksPerMillisecond;
}

// XonLimit is half the queue and XoffLimit an eighth, so both always fit the queue size that
// SetHandflowLocked checks against.
inline SERIAL_HANDFLOW DefaultHandflow(ULONG queueSize)
{
    return SERIAL_HANDFLOW{SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, static_cast<LONG>(queueSize / 2),
                           static_cast<LONG>(queueSize / 8)};
}

}  // namespace vxa::sim::hw::serial_port

namespace vxa::sim::hw {

// Defined here so that CancelAllLocked can convert a File pointer to IoFile and compare it with a
// packet's file.
class SerialController::File final : public IoFile {};

}  // namespace vxa::sim::hw
