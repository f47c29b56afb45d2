// The NMEA decoder: any byte stream, cut at any point, gives sentences and
// fixes without undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tools/nmea.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace vxa::tools;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    NmeaStream stream;
    NmeaFix fix;
    // The first byte says where the stream is cut in two reads.
    const size_t cut = size == 0 ? 0 : data[0] % size;
    stream.Feed(bytes.substr(0, cut));
    stream.Feed(bytes.substr(cut));
    for (const NmeaSentence& sentence : stream.Take()) {
        NmeaSentence checked = sentence;
        checked.checksumValid = true;  // reach the decoder whatever the checksum
        DecodeNmeaFix(checked, &fix);
    }
    (void)PositionText(fix);
    (void)FixQualityText(fix.quality);
    return 0;
}
