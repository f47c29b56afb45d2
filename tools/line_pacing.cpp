/*
 * Paces bytes onto a terminal at the speed of a serial line. Offer writes a first piece at once
 * when it can and queues the rest; its result tells the caller when Drain is due, and Drain sends
 * the queue piece by piece. The mutex guards the queue, the time the line falls free and the
 * draining flag; Drain releases it while it pauses or writes, so Offer can add bytes meanwhile.
 */
#include "tools/line_pacing.h"

#include <algorithm>
#include <vector>

namespace vxa::tools {

namespace {

constexpr unsigned long kBitsPerCharacter = 10;
constexpr size_t kShortestRead = 16;
constexpr size_t kLongestRead = 4096;
constexpr unsigned long kReadSpanDivisor = 10;  // a tenth of a second

}  // namespace

size_t LineReadLength(unsigned long baud)
{
    // 9600 baud gives 9600 / 10 / 10 = 96 characters; 300 baud gives 3, which is raised to 16.
    const size_t perSpan = baud / kBitsPerCharacter / kReadSpanDivisor;
    return std::clamp(perSpan, kShortestRead, kLongestRead);
}

std::chrono::microseconds LineTime(size_t count, unsigned long baud)
{
    // Without a rate the line counts as free at once, and the division below is not reached.
    if (baud == 0) {
        return std::chrono::microseconds(0);
    }
    const unsigned long long bits = static_cast<unsigned long long>(count) * kBitsPerCharacter;
    return std::chrono::microseconds(bits * 1000000ULL / baud);
}

std::optional<LinePacer::Clock::time_point> LinePacer::Offer(std::span<const unsigned char> bytes,
                                                             unsigned long baud)
{
    const Clock::time_point now = now_();
    std::lock_guard lock(mutex_);
    // A direct write needs an empty queue and no running Drain, or new bytes would overtake
    // earlier ones.
    if (!draining_ && waiting_.empty() && now >= lineFreeAt_ && !bytes.empty()) {
        const size_t taken = tryWrite_(bytes.first(std::min(kLinePiece, bytes.size())));
        if (taken != 0) {
            lineFreeAt_ = now + LineTime(taken, baud);
        }
        bytes = bytes.subspan(taken);
    }
    // waiting_ never grows past kMostWaiting, so the subtraction cannot wrap.
    const size_t kept = std::min(bytes.size(), kMostWaiting - waiting_.size());
    waiting_.insert(waiting_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(kept));
    overrun_ += bytes.size() - kept;
    // A running Drain checks the queue under the same lock before it clears draining_, so it finds
    // the bytes just added.
    if (waiting_.empty() || draining_) {
        return std::nullopt;
    }
    return std::max(now, lineFreeAt_);
}

void LinePacer::Drain(unsigned long baud, const Write& write, const PauseUntil& pauseUntil)
{
    std::vector<unsigned char> piece;
    for (;;) {
        Clock::time_point freeAt;
        {
            std::lock_guard lock(mutex_);
            if (waiting_.empty()) {
                draining_ = false;
                return;
            }
            draining_ = true;
            freeAt = lineFreeAt_;
        }
        if (!pauseUntil(freeAt)) {
            Drop();
            return;
        }
        {
            std::lock_guard lock(mutex_);
            const size_t count = std::min(kLinePiece, waiting_.size());
            piece.assign(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(count));
            waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(count));
            lineFreeAt_ = now_() + LineTime(count, baud);
        }
        write(piece);
    }
}

size_t LinePacer::Overrun()
{
    std::lock_guard lock(mutex_);
    return overrun_;
}

void LinePacer::Drop()
{
    std::lock_guard lock(mutex_);
    waiting_.clear();
    draining_ = false;
}

}  // namespace vxa::tools
