// A UART link between two ends: each end transmits with its own frame (rate
// and character format) and receives what the other sends. A receiver set to
// another frame than the sender's reads line garbage: every character
// arrives changed, the same way every time, and counts as a framing error.
// Hardware flow control wires each end's RTS output to the other's CTS input.
#pragma once

#include <vector>

#include "platform/host/exec.h"
#include "platform/serial.h"

namespace vxa::sim::hw {

struct UartFrame {
    ULONG baudRate = 115200;
    UCHAR wordLength = 8;
    UCHAR parity = NO_PARITY;
    UCHAR stopBits = STOP_BIT_1;

    // Start bit, data bits, parity bit and stop bits (1.5 counts as 2).
    ULONG BitsPerCharacter() const;
    // Time one character takes on the line; never zero.
    Ticks CharacterTime() const;
    bool operator==(const UartFrame&) const = default;
};

// What a character sent with one frame reads as at a receiver set to
// another. Never the character itself.
UCHAR Garble(UCHAR character, const UartFrame& sent, const UartFrame& received);

// One end of a link as the other end sees it.
class UartPort {
public:
    virtual ~UartPort() = default;
    // Characters arriving on this end's receive line, sent with the other
    // end's frame. Called on the sender's thread without the sender's locks.
    virtual void Receive(const std::vector<UCHAR>& characters, const UartFrame& sentWith) = 0;
    // This end's RTS output, the other end's CTS input.
    virtual bool RequestToSend() const = 0;
    // The other end's RTS output changed; a held transmitter may go on.
    virtual void ClearToSendChanged() = 0;
    // The link was made (peer set) or broken (nullptr); use Connect and
    // Disconnect, which keep both ends in step.
    virtual void AttachPeer(UartPort* peer) = 0;
    virtual UartPort* Peer() const = 0;
};

// Makes a and b each other's peer, breaking their earlier links.
void Connect(UartPort& a, UartPort& b);
// Breaks the link of this end, if any, on both ends.
void Disconnect(UartPort& end);

}  // namespace vxa::sim::hw
