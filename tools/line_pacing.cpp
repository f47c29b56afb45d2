#include "tools/line_pacing.h"

#include <algorithm>

namespace vxa::tools {

namespace {

constexpr unsigned long kBitsPerCharacter = 10;
constexpr size_t kShortestRead = 16;
constexpr size_t kLongestRead = 4096;
constexpr unsigned long kReadSpanDivisor = 10;  // a tenth of a second

}  // namespace

size_t LineReadLength(unsigned long baud)
{
    const size_t perSpan = baud / kBitsPerCharacter / kReadSpanDivisor;
    return std::clamp(perSpan, kShortestRead, kLongestRead);
}

std::chrono::microseconds LineTime(size_t count, unsigned long baud)
{
    if (baud == 0) {
        return std::chrono::microseconds(0);
    }
    const unsigned long long bits = static_cast<unsigned long long>(count) * kBitsPerCharacter;
    return std::chrono::microseconds(bits * 1000000ULL / baud);
}

void WriteAtLinePace(std::span<const unsigned char> bytes, unsigned long baud,
                     const std::function<void(std::span<const unsigned char>)>& write,
                     const std::function<bool(std::chrono::microseconds)>& pause)
{
    for (size_t at = 0; at < bytes.size(); at += kLinePiece) {
        const std::span<const unsigned char> piece = bytes.subspan(at, std::min(kLinePiece, bytes.size() - at));
        if (at != 0 && !pause(LineTime(kLinePiece, baud))) {
            return;
        }
        write(piece);
    }
}

}  // namespace vxa::tools
