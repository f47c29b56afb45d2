#include "sim/hw/uart_link.h"

namespace vxa::sim::hw {

ULONG UartFrame::BitsPerCharacter() const
{
    const ULONG parityBits = parity == NO_PARITY ? 0 : 1;
    const ULONG stop = stopBits == STOP_BIT_1 ? 1 : 2;
    return 1 + wordLength + parityBits + stop;
}

Ticks UartFrame::CharacterTime() const
{
    const ULONG rate = baudRate == 0 ? 1 : baudRate;
    const Ticks bitsTimesSecond = static_cast<Ticks>(BitsPerCharacter()) * kTicksPerSecond;
    return (bitsTimesSecond + rate - 1) / rate;
}

UCHAR Garble(UCHAR character, const UartFrame& sent, const UartFrame& received)
{
    // A receiver sampling at the wrong rate or width sees shifted bits; a
    // fixed non-zero mask per pair of frames keeps that deterministic and
    // guarantees no character survives.
    ULONG mix = sent.baudRate * 2654435761u ^ received.baudRate * 40503u;
    mix ^= static_cast<ULONG>(sent.wordLength ^ received.wordLength) << 3;
    mix ^= static_cast<ULONG>(sent.parity ^ received.parity) << 5;
    UCHAR mask = static_cast<UCHAR>(mix ^ (mix >> 8) ^ (mix >> 16) ^ (mix >> 24));
    if (mask == 0) {
        mask = 0xA5;
    }
    return static_cast<UCHAR>(character ^ mask);
}

void Connect(UartPort& a, UartPort& b)
{
    if (a.Peer() != &b) {
        Disconnect(a);
    }
    if (b.Peer() != &a) {
        Disconnect(b);
    }
    a.AttachPeer(&b);
    b.AttachPeer(&a);
}

void Disconnect(UartPort& end)
{
    UartPort* peer = end.Peer();
    end.AttachPeer(nullptr);
    if (peer != nullptr && peer->Peer() == &end) {
        peer->AttachPeer(nullptr);
    }
}

}  // namespace vxa::sim::hw
