// The control-code buffers of both devices: codes (the serial and private
// ones the driver knows, or any 32-bit code) with input buffers and output
// lengths of any size, on the open pass-through and on the child.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "driver/ioctl.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_machine.h"
#include "platform/serial.h"

namespace {

// Fields are drawn in separate statements, so the bytes are consumed in a fixed order and an input
// replays the same way. The known list must not be empty, because its size is a divisor.
vxa::fuzz::Control NextControl(vxa::fuzz::FuzzInput& input, const std::vector<ULONG>& known)
{
    vxa::fuzz::Control control;
    const uint8_t pick = input.Byte();
    // With the 25 codes passed here, picks 0 to 199 reach each listed code eight times; pick 27,
    // for instance, gives index 2. Picks from 200 up take four more bytes as the code.
    control.code = pick < 200 ? known[pick % known.size()] : input.Number32();
    control.input = input.Bytes(512);
    // The first byte selects the form and a second one supplies the short length, so bytes 10, 7
    // give length 7. The long form stays below 65536.
    control.outputLength = input.Byte() < 240 ? input.Byte() : input.Number32() % 65536;
    return control;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace vxa;
    const std::vector<ULONG> passThroughCodes = {
        IOCTL_GPS_GET_GPIO,           IOCTL_GPS_SET_GPIO,          IOCTL_SERIAL_GET_BAUD_RATE,
        IOCTL_SERIAL_SET_BAUD_RATE,   IOCTL_SERIAL_GET_LINE_CONTROL, IOCTL_SERIAL_SET_LINE_CONTROL,
        IOCTL_SERIAL_GET_TIMEOUTS,    IOCTL_SERIAL_SET_TIMEOUTS,   IOCTL_SERIAL_GET_HANDFLOW,
        IOCTL_SERIAL_SET_HANDFLOW,    IOCTL_SERIAL_PURGE,          IOCTL_SERIAL_GET_COMMSTATUS,
        IOCTL_SERIAL_SET_QUEUE_SIZE,  IOCTL_SERIAL_GET_CHARS,      IOCTL_SERIAL_SET_CHARS,
        IOCTL_SERIAL_SET_FIFO_CONTROL, IOCTL_SERIAL_GET_PROPERTIES, IOCTL_SERIAL_GET_MODEMSTATUS,
        IOCTL_SERIAL_SET_WAIT_MASK,   IOCTL_SERIAL_WAIT_ON_MASK,   IOCTL_SERIAL_APPLY_DEFAULT_CONFIGURATION,
        IOCTL_SERIAL_GET_STATS,       IOCTL_HANDSHAKE,             IOCTL_SYSPWR_STATE,
        IOCLT_CLRPWR_IRPS,
    };
    fuzz::FuzzInput input(data, size);
    std::vector<fuzz::Control> toPassThrough;
    std::vector<fuzz::Control> toChild;
    // Up to five controls here and three for the child are decoded before the driver runs, so its
    // behaviour cannot shift how the input is read.
    for (int count = input.Byte() % 6; count > 0; --count) {
        toPassThrough.push_back(NextControl(input, passThroughCodes));
    }
    for (int count = input.Byte() % 4; count > 0; --count) {
        toChild.push_back(NextControl(input, passThroughCodes));
    }
    fuzz::DriverLife life;
    // The pass-through is closed before the child gets its controls. Capture by reference holds
    // because LiveThrough calls this before returning.
    life.running = [&](sim::SimMachine& machine) {
        fuzz::OpenAndClose(toPassThrough);
        fuzz::SendToChild(machine, toChild);
    };
    fuzz::LiveThrough(life);
    return 0;
}
