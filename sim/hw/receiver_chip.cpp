/*
 * Models a receiver that sends a block of text each second while powered. Power changes meet in
 * PowerChangedLocked, which arms the first epoch or cancels the waiting one. EmitEpoch runs on the
 * model thread, arms its successor and queues the text; the transmitter's output goes through
 * TransmitLine, which records it and passes it to the peer. mutex_ guards the power, output and
 * record fields, and functions ending in Locked expect it to be held.
 */
#include "sim/hw/receiver_chip.h"

#include <fstream>
#include <sstream>

#include "sim/hw/nmea.h"

namespace vxa::sim::hw {
namespace {

constexpr Ticks kEpoch = kTicksPerSecond;
// From power-up to the first epoch: the receiver's start-up, after which it
// reports at once (it kept its time and orbits in standby) and then once an
// epoch.
constexpr Ticks kStartUp = kTicksPerSecond / 2;

}  // namespace

// The result is later than now and stays on the grid of due. Due at 10 s and fired at 10.3 s gives
// 11 s; fired at 13.4 s, 11 s has passed, so 2 s and one more epoch are added, giving 14 s. Fired
// at exactly 11 s it gives 12 s.
Ticks NextEpochDeadline(Ticks due, Ticks now)
{
    Ticks next = due + kEpoch;
    if (next <= now) {
        next += (now - next) / kEpoch * kEpoch + kEpoch;
    }
    return next;
}

ReceiverChip::ReceiverChip(Scheduler& clock)
    : thread_(clock, "receiver chip"),
      transmitter_(
          thread_, [this](const std::vector<UCHAR>& characters) { TransmitLine(characters); },
          [this] {
              // With no peer linked the answer is false, as if RTS were low.
              UartPort* peer = peer_.load();
              return peer != nullptr && peer->RequestToSend();
          })
{
    transmitter_.SetCharacterTime(UartFrame{baudRate_}.CharacterTime());
}

ReceiverChip::~ReceiverChip()
{
    // Comes before mutex_ is taken, because an EmitEpoch under way needs that lock to finish.
    thread_.Stop();
    Disconnect(*this);
    std::lock_guard lock(mutex_);
    if (gpio_ != nullptr) {
        for (GpioController::WatcherId id : watchers_) {
            gpio_->Unwatch(id);
        }
    }
}

void ReceiverChip::BindPowerLines(GpioController& gpio, ULONG resetPin, ULONG standbyPin)
{
    std::lock_guard lock(mutex_);
    const bool wasRunning = RunningLocked();
    if (gpio_ != nullptr) {
        for (GpioController::WatcherId id : watchers_) {
            gpio_->Unwatch(id);
        }
    }
    gpio_ = &gpio;
    resetPin_ = resetPin;
    standbyPin_ = standbyPin;
    // The watches are set before the levels are read, so no edge falls between the two: an OnLine
    // from another thread waits for mutex_ and is applied after the levels below.
    watchers_ = {gpio.Watch(resetPin, [this](ULONG pin, bool high) { OnLine(pin, high); }),
                 gpio.Watch(standbyPin, [this](ULONG pin, bool high) { OnLine(pin, high); })};
    reset_ = gpio.Level(resetPin);
    standby_ = gpio.Level(standbyPin);
    PowerChangedLocked(wasRunning);
}

void ReceiverChip::SetAlwaysPowered(bool powered)
{
    std::lock_guard lock(mutex_);
    const bool wasRunning = RunningLocked();
    // Switching this on while both inputs are high restarts nothing, as the chip was running
    // already.
    alwaysPowered_ = powered;
    PowerChangedLocked(wasRunning);
}

bool ReceiverChip::ResetHigh() const
{
    std::lock_guard lock(mutex_);
    return reset_;
}

bool ReceiverChip::StandbyHigh() const
{
    std::lock_guard lock(mutex_);
    return standby_;
}

bool ReceiverChip::Running() const
{
    std::lock_guard lock(mutex_);
    return RunningLocked();
}

bool ReceiverChip::RunningLocked() const
{
    return alwaysPowered_ || (reset_ && standby_);
}

void ReceiverChip::OnLine(ULONG pin, bool high)
{
    std::lock_guard lock(mutex_);
    const bool wasRunning = RunningLocked();
    if (pin == resetPin_) {
        reset_ = high;
    }
    // Not an else: if both inputs are bound to the same pin, one edge moves both.
    if (pin == standbyPin_) {
        standby_ = high;
    }
    PowerChangedLocked(wasRunning);
}

void ReceiverChip::PowerChangedLocked(bool wasRunning)
{
    const bool running = RunningLocked();
    // Only a real change of power counts, so raising the first of the two inputs schedules
    // nothing.
    if (running == wasRunning) {
        return;
    }
    if (running) {
        // A recording starts again from its first epoch at each power-up.
        replayNext_ = 0;
        ScheduleEpochLocked(thread_.Now() + kStartUp);
        return;
    }
    // Power gone: the line goes quiet mid-sentence.
    if (epochTimer_) {
        thread_.Cancel(*epochTimer_);
        epochTimer_.reset();
    }
    transmitter_.AbortAll();
}

void ReceiverChip::ScheduleEpochLocked(Ticks deadline)
{
    epochDue_ = deadline;
    epochTimer_ = thread_.At(deadline, [this] { EmitEpoch(); });
}

void ReceiverChip::SetBaudRate(ULONG rate)
{
    std::lock_guard lock(mutex_);
    baudRate_ = rate;
    // At 8N1 a character takes ten bit times. At 4800 baud an epoch of 380 characters needs about
    // 0.8 s; at 2400 it needs about 1.6 s, so the backlog grows until epochs are dropped.
    transmitter_.SetCharacterTime(FrameLocked().CharacterTime());
}

ULONG ReceiverChip::BaudRate() const
{
    std::lock_guard lock(mutex_);
    return baudRate_;
}

UartFrame ReceiverChip::FrameLocked() const
{
    return UartFrame{baudRate_, 8, NO_PARITY, STOP_BIT_1};
}

void ReceiverChip::EmitTrajectory()
{
    std::lock_guard lock(mutex_);
    output_ = Output::Trajectory;
}

std::optional<std::string> ReceiverChip::ReplayFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return "cannot read " + path;
    }
    std::ostringstream text;
    text << file.rdbuf();
    ReplayText(text.str());
    return std::nullopt;
}

void ReceiverChip::ReplayText(std::string_view text)
{
    // Grouped before the lock is taken, so a long recording does not hold up the model thread. The
    // timer is left alone: a running chip switches over at its next epoch.
    auto epochs = nmea::GroupEpochs(text);
    std::lock_guard lock(mutex_);
    replay_ = std::move(epochs);
    replayNext_ = 0;
    output_ = Output::Replay;
}

void ReceiverChip::EmitNothing()
{
    std::lock_guard lock(mutex_);
    // The epoch timer keeps running, so output chosen later resumes on the same one-second grid.
    output_ = Output::Off;
}

ReceiverChip::Output ReceiverChip::CurrentOutput() const
{
    std::lock_guard lock(mutex_);
    return output_;
}

void ReceiverChip::EmitEpoch()
{
    std::lock_guard lock(mutex_);
    epochTimer_.reset();
    // Power may have gone while this action was already waiting for mutex_, too late for Cancel to
    // stop it.
    if (!RunningLocked()) {
        return;
    }
    // The epoch belongs to the time it was due, not to when the timer ran.
    const Ticks now = epochDue_;
    // Overwrites epochDue_, hence the copy above. Arming here, before the returns below, keeps the
    // series going when an epoch is empty or dropped.
    ScheduleEpochLocked(NextEpochDeadline(epochDue_, thread_.Now()));

    std::string text;
    switch (output_) {
    case Output::Trajectory:
        // Cut to the whole second: powered up at 12:00:00.7, the first epoch is due at 12:00:01.2
        // and reports 12:00:01.
        text = nmea::EpochText(nmea::TrajectoryAt(now - now % kTicksPerSecond));
        break;
    case Output::Replay:
        // Past the last epoch the text stays empty and the chip falls silent; the recording does
        // not loop.
        if (replayNext_ < replay_.size()) {
            for (const std::string& line : replay_[replayNext_]) {
                text += line;
            }
            ++replayNext_;
        }
        break;
    case Output::Off:
        break;
    }
    if (text.empty()) {
        return;
    }
    // With 380 characters an epoch, ten fit in 4096 and an eleventh would make 4180. A replayed
    // epoch dropped here is not retried, as replayNext_ has already moved on.
    if (transmitter_.Queued() + text.size() > kOutputBacklog) {
        ++dropped_;
        return;
    }
    ++epochs_;
    transmitter_.Send(std::vector<UCHAR>(text.begin(), text.end()));
}

void ReceiverChip::TransmitLine(const std::vector<UCHAR>& characters)
{
    UartFrame frame;
    {
        std::lock_guard lock(mutex_);
        frame = FrameLocked();
        sentCount_ += characters.size();
        // The record's whole room at once: grown by doubling it would end
        // with twice the limit, the last step long after the run started.
        if (sent_.capacity() < kRecordLimit) {
            sent_.reserve(kRecordLimit);
        }
        // The inner min keeps the subtraction from wrapping. With 6 bytes of room, a run of 10
        // stores 6, while sentCount_ grows by 10.
        const size_t room = kRecordLimit - std::min(kRecordLimit, sent_.size());
        sent_.insert(sent_.end(), characters.begin(), characters.begin() + std::min(room, characters.size()));
    }
    // Called after mutex_ is released, so a peer that calls back into the chip from Receive does
    // not deadlock.
    if (UartPort* peer = peer_.load()) {
        peer->Receive(characters, frame);
    }
}

void ReceiverChip::Receive(const std::vector<UCHAR>& characters, const UartFrame& sentWith)
{
    std::lock_guard lock(mutex_);
    const UartFrame frame = FrameLocked();
    for (UCHAR character : characters) {
        if (received_.size() >= kRecordLimit) {
            break;
        }
        // A sender whose frame differs from the chip's, by its rate for example, is recorded as
        // garbled characters.
        received_.push_back(sentWith == frame ? character : Garble(character, sentWith, frame));
    }
}

bool ReceiverChip::RequestToSend() const
{
    // The chip always takes what the host sends.
    return true;
}

void ReceiverChip::ClearToSendChanged()
{
    transmitter_.Resume();
}

void ReceiverChip::AttachPeer(UartPort* peer)
{
    // Stored before Resume, so the transmitter's RTS check finds the new peer.
    peer_ = peer;
    transmitter_.Resume();
}

UartPort* ReceiverChip::Peer() const
{
    return peer_.load();
}

std::vector<UCHAR> ReceiverChip::Received() const
{
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<UCHAR> ReceiverChip::Sent() const
{
    std::lock_guard lock(mutex_);
    // A copy made under the lock, so the caller can read it while the chip goes on sending.
    return sent_;
}

ULONGLONG ReceiverChip::SentCount() const
{
    std::lock_guard lock(mutex_);
    return sentCount_;
}

ULONG ReceiverChip::Epochs() const
{
    std::lock_guard lock(mutex_);
    return epochs_;
}

ULONG ReceiverChip::DroppedEpochs() const
{
    std::lock_guard lock(mutex_);
    return dropped_;
}

}  // namespace vxa::sim::hw
