// The platform's serial interface: control codes and their records, as the
// serial controller's driver and COM-port drivers publish them.
#pragma once

#include "platform/ntkernel.h"

// Builds the control codes of the serial port interface and lays out the records and flag values
// that travel with them. A caller sends a code together with its record, and the receiver tells
// requests apart by the code alone. Codes pack device type, access, function and method into one
// ULONG, so function 1 gives 0x1B << 16 | 1 << 2 = 0x1B0004 and neighbouring functions lie 4
// apart. Compile-time checks pin selected codes and record sizes, because both sides must agree on
// them byte for byte.
constexpr ULONG SerialIoctl(ULONG function) { return CTL_CODE(FILE_DEVICE_SERIAL_PORT, function, METHOD_BUFFERED, FILE_ANY_ACCESS); }

inline constexpr ULONG IOCTL_SERIAL_SET_BAUD_RATE = SerialIoctl(1);
inline constexpr ULONG IOCTL_SERIAL_SET_QUEUE_SIZE = SerialIoctl(2);
inline constexpr ULONG IOCTL_SERIAL_SET_LINE_CONTROL = SerialIoctl(3);
inline constexpr ULONG IOCTL_SERIAL_SET_BREAK_ON = SerialIoctl(4);
inline constexpr ULONG IOCTL_SERIAL_SET_BREAK_OFF = SerialIoctl(5);
inline constexpr ULONG IOCTL_SERIAL_IMMEDIATE_CHAR = SerialIoctl(6);
inline constexpr ULONG IOCTL_SERIAL_SET_TIMEOUTS = SerialIoctl(7);
inline constexpr ULONG IOCTL_SERIAL_GET_TIMEOUTS = SerialIoctl(8);
inline constexpr ULONG IOCTL_SERIAL_SET_DTR = SerialIoctl(9);
inline constexpr ULONG IOCTL_SERIAL_CLR_DTR = SerialIoctl(10);
inline constexpr ULONG IOCTL_SERIAL_RESET_DEVICE = SerialIoctl(11);
inline constexpr ULONG IOCTL_SERIAL_SET_RTS = SerialIoctl(12);
inline constexpr ULONG IOCTL_SERIAL_CLR_RTS = SerialIoctl(13);
inline constexpr ULONG IOCTL_SERIAL_SET_XOFF = SerialIoctl(14);
inline constexpr ULONG IOCTL_SERIAL_SET_XON = SerialIoctl(15);
inline constexpr ULONG IOCTL_SERIAL_GET_WAIT_MASK = SerialIoctl(16);
inline constexpr ULONG IOCTL_SERIAL_SET_WAIT_MASK = SerialIoctl(17);
inline constexpr ULONG IOCTL_SERIAL_WAIT_ON_MASK = SerialIoctl(18);
// Takes a ULONG mask of the SERIAL_PURGE_ bits defined below, not a record.
inline constexpr ULONG IOCTL_SERIAL_PURGE = SerialIoctl(19);
inline constexpr ULONG IOCTL_SERIAL_GET_BAUD_RATE = SerialIoctl(20);
inline constexpr ULONG IOCTL_SERIAL_GET_LINE_CONTROL = SerialIoctl(21);
inline constexpr ULONG IOCTL_SERIAL_GET_CHARS = SerialIoctl(22);
inline constexpr ULONG IOCTL_SERIAL_SET_CHARS = SerialIoctl(23);
inline constexpr ULONG IOCTL_SERIAL_GET_HANDFLOW = SerialIoctl(24);
inline constexpr ULONG IOCTL_SERIAL_SET_HANDFLOW = SerialIoctl(25);
inline constexpr ULONG IOCTL_SERIAL_GET_MODEMSTATUS = SerialIoctl(26);
inline constexpr ULONG IOCTL_SERIAL_GET_COMMSTATUS = SerialIoctl(27);
inline constexpr ULONG IOCTL_SERIAL_XOFF_COUNTER = SerialIoctl(28);
inline constexpr ULONG IOCTL_SERIAL_GET_PROPERTIES = SerialIoctl(29);
inline constexpr ULONG IOCTL_SERIAL_GET_DTRRTS = SerialIoctl(30);
inline constexpr ULONG IOCTL_SERIAL_LSRMST_INSERT = SerialIoctl(31);
inline constexpr ULONG IOCTL_SERIAL_CONFIG_SIZE = SerialIoctl(32);
inline constexpr ULONG IOCTL_SERIAL_GET_COMMCONFIG = SerialIoctl(33);
inline constexpr ULONG IOCTL_SERIAL_SET_COMMCONFIG = SerialIoctl(34);
inline constexpr ULONG IOCTL_SERIAL_GET_STATS = SerialIoctl(35);
inline constexpr ULONG IOCTL_SERIAL_CLEAR_STATS = SerialIoctl(36);
inline constexpr ULONG IOCTL_SERIAL_GET_MODEM_CONTROL = SerialIoctl(37);
inline constexpr ULONG IOCTL_SERIAL_SET_MODEM_CONTROL = SerialIoctl(38);
inline constexpr ULONG IOCTL_SERIAL_SET_FIFO_CONTROL = SerialIoctl(39);
inline constexpr ULONG IOCTL_SERIAL_APPLY_DEFAULT_CONFIGURATION = SerialIoctl(40);

// A separate device type keeps these codes apart from the serial ones whatever their function
// number: function 128 gives 0x37 << 16 | 128 << 2 = 0x370200.
inline constexpr ULONG FILE_DEVICE_SERENUM = 0x37;
inline constexpr ULONG IOCTL_SERENUM_EXPOSE_HARDWARE = CTL_CODE(FILE_DEVICE_SERENUM, 128, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_SERENUM_REMOVE_HARDWARE = CTL_CODE(FILE_DEVICE_SERENUM, 129, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_SERENUM_PORT_DESC = CTL_CODE(FILE_DEVICE_SERENUM, 130, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_SERENUM_GET_PORT_NAME = CTL_CODE(FILE_DEVICE_SERENUM, 131, METHOD_BUFFERED, FILE_ANY_ACCESS);

// Guards the CTL_CODE arithmetic and these few function numbers; a wrong number in another code
// would still compile.
static_assert(IOCTL_SERIAL_SET_BAUD_RATE == 0x1B0004 && IOCTL_SERIAL_SET_FIFO_CONTROL == 0x1B009C);
static_assert(IOCTL_SERIAL_APPLY_DEFAULT_CONFIGURATION == 0x1B00A0 && IOCTL_SERENUM_EXPOSE_HARDWARE == 0x370200);

#pragma pack(push, 1)
// Packing leaves the size at 4 but lowers the alignment to 1, so the record may sit at an odd
// address.
struct SERIAL_BAUD_RATE {
    ULONG BaudRate;
};
struct SERIAL_LINE_CONTROL {
    // Holds one of the STOP_BIT codes, not a count: one stop bit is 0. Eight data bits, no parity
    // and one stop bit are therefore {0, 0, 8}.
    UCHAR StopBits;
    UCHAR Parity;
    UCHAR WordLength;
};
struct SERIAL_CHARS {
    UCHAR EofChar;
    UCHAR ErrorChar;
    UCHAR BreakChar;
    UCHAR EventChar;
    UCHAR XonChar;
    UCHAR XoffChar;
};
#pragma pack(pop)

struct SERIAL_QUEUE_SIZE {
    ULONG InSize;
    ULONG OutSize;
};
// Times are in milliseconds. A total limit is multiplier times bytes requested plus constant: with
// 2 and 100, a 50-byte read may take 200 ms. When both are zero, no total limit applies.
struct SERIAL_TIMEOUTS {
    ULONG ReadIntervalTimeout;
    ULONG ReadTotalTimeoutMultiplier;
    ULONG ReadTotalTimeoutConstant;
    ULONG WriteTotalTimeoutMultiplier;
    ULONG WriteTotalTimeoutConstant;
};
struct SERIAL_HANDFLOW {
    // Takes the DTR, CTS and DSR flags, while FlowReplace takes the RTS and AUTO flags. The values
    // overlap, since SERIAL_DTR_CONTROL and SERIAL_AUTO_TRANSMIT are both 0x01, so a flag put in
    // the wrong field silently means something else.
    ULONG ControlHandShake;
    ULONG FlowReplace;
    LONG XonLimit;
    // Counts free space left in the input queue, whereas XonLimit counts bytes held: with a
    // 4096-byte queue and a limit of 1024, the sender is told to stop at about 3072 bytes.
    LONG XoffLimit;
};
// The members take 18 bytes and the ULONG alignment pads the record to 20. Zero the whole record
// before filling it so that the two tail bytes are defined when it is copied out.
struct SERIAL_STATUS {
    ULONG Errors;
    ULONG HoldReasons;
    ULONG AmountInInQueue;
    ULONG AmountInOutQueue;
    BOOLEAN EofReceived;
    BOOLEAN WaitForImmediate;
};
static_assert(sizeof(SERIAL_LINE_CONTROL) == 3 && sizeof(SERIAL_CHARS) == 6 && sizeof(SERIAL_TIMEOUTS) == 20);
static_assert(sizeof(SERIAL_HANDFLOW) == 16 && sizeof(SERIAL_QUEUE_SIZE) == 8 && sizeof(SERIAL_STATUS) == 20);

inline constexpr UCHAR STOP_BIT_1 = 0;
inline constexpr UCHAR STOP_BITS_1_5 = 1;
inline constexpr UCHAR STOP_BITS_2 = 2;
inline constexpr UCHAR NO_PARITY = 0;
inline constexpr UCHAR ODD_PARITY = 1;
inline constexpr UCHAR EVEN_PARITY = 2;

// The ABORT bits end pending requests and the CLEAR bits empty the queues. They combine: dropping
// all input takes RXABORT | RXCLEAR = 0x0A.
inline constexpr ULONG SERIAL_PURGE_TXABORT = 0x00000001;
inline constexpr ULONG SERIAL_PURGE_RXABORT = 0x00000002;
inline constexpr ULONG SERIAL_PURGE_TXCLEAR = 0x00000004;
inline constexpr ULONG SERIAL_PURGE_RXCLEAR = 0x00000008;

// The two DTR values form one two-bit field, so clear both (mask 0x03) before setting a new mode.
inline constexpr ULONG SERIAL_DTR_CONTROL = 0x01;
inline constexpr ULONG SERIAL_DTR_HANDSHAKE = 0x02;
inline constexpr ULONG SERIAL_CTS_HANDSHAKE = 0x08;
inline constexpr ULONG SERIAL_DSR_HANDSHAKE = 0x10;
// RTS likewise uses a two-bit field, mask 0xC0, but in FlowReplace.
inline constexpr ULONG SERIAL_RTS_CONTROL = 0x40;
inline constexpr ULONG SERIAL_RTS_HANDSHAKE = 0x80;
inline constexpr ULONG SERIAL_AUTO_TRANSMIT = 0x01;
inline constexpr ULONG SERIAL_AUTO_RECEIVE = 0x02;

// FIFO control register bits for IOCTL_SERIAL_SET_FIFO_CONTROL.
inline constexpr ULONG SERIAL_FCR_ENABLE = 0x01;
// On a 16550-style chip the reset bits take effect only when written with the enable bit, and
// clear themselves: 0x07 enables the FIFOs and empties both.
inline constexpr ULONG SERIAL_FCR_RCVR_RESET = 0x02;
inline constexpr ULONG SERIAL_FCR_TXMT_RESET = 0x04;

inline constexpr ULONG SERIAL_ERROR_BREAK = 0x01;
inline constexpr ULONG SERIAL_ERROR_FRAMING = 0x02;
inline constexpr ULONG SERIAL_ERROR_OVERRUN = 0x04;
inline constexpr ULONG SERIAL_ERROR_QUEUEOVERRUN = 0x08;
inline constexpr ULONG SERIAL_ERROR_PARITY = 0x10;
// Belongs to HoldReasons, not Errors, where the same value 0x01 means SERIAL_ERROR_BREAK.
inline constexpr ULONG SERIAL_TX_WAITING_FOR_CTS = 0x01;
