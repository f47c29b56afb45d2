/*
 * Sends queued characters in bursts timed on the model thread. Pump starts a burst when none is
 * under way, a job waits, the owner does not hold the line and the gate is open; FinishBurst
 * delivers it, advances the front job and pumps again. Calls that may unblock the queue, such as
 * Send, Abort and Resume, also end in Pump. One mutex guards the queue and the burst, and the gate
 * is called with it held, so a gate must not call back into the transmitter.
 */
#include "sim/hw/uart_transmitter.h"

#include <algorithm>

namespace vxa::sim::hw {

UartTransmitter::UartTransmitter(ModelThread& thread, Line line, Gate gate)
    : thread_(thread), line_(std::move(line)), gate_(std::move(gate))
{
}

UartTransmitter::~UartTransmitter()
{
    std::lock_guard lock(mutex_);
    if (burst_) {
        thread_.Cancel(burst_->action);
    }
}

void UartTransmitter::SetCharacterTime(Ticks time)
{
    std::lock_guard lock(mutex_);
    // At least one tick, so a burst with characters ends later than it starts. A burst already
    // under way keeps its old deadline.
    characterTime_ = std::max<Ticks>(time, 1);
}

UartTransmitter::JobId UartTransmitter::Send(std::vector<UCHAR> characters, Done done, bool urgent)
{
    JobId id;
    {
        std::lock_guard lock(mutex_);
        id = nextJob_++;
        Job job{id, std::move(characters), 0, std::move(done)};
        if (urgent) {
            // Behind the job whose burst is on the line, ahead of the rest.
            auto position = jobs_.begin();
            // With no burst under way, even a partly sent front job is overtaken; its sent count
            // lets it continue later from where it stopped. Of two urgent jobs still waiting, the
            // later one goes first.
            if (burst_ && position != jobs_.end() && position->id == burst_->job) {
                ++position;
            }
            jobs_.insert(position, std::move(job));
        } else {
            jobs_.push_back(std::move(job));
        }
    }
    Pump();
    return id;
}

std::optional<ULONG> UartTransmitter::Abort(JobId id)
{
    std::optional<ULONG> sent;
    {
        std::lock_guard lock(mutex_);
        auto job = std::find_if(jobs_.begin(), jobs_.end(), [id](const Job& j) { return j.id == id; });
        if (job == jobs_.end()) {
            return std::nullopt;
        }
        if (burst_ && burst_->job == id) {
            thread_.Cancel(burst_->action);
            burst_.reset();
        }
        // Finished bursts alone count: a job of 40 characters aborted during its second burst
        // reports 16.
        sent = job->sent;
        jobs_.erase(job);
    }
    Pump();
    return sent;
}

void UartTransmitter::AbortAll()
{
    std::lock_guard lock(mutex_);
    if (burst_) {
        thread_.Cancel(burst_->action);
        burst_.reset();
    }
    jobs_.clear();
}

ULONG UartTransmitter::Queued() const
{
    std::lock_guard lock(mutex_);
    ULONG queued = 0;
    for (const Job& job : jobs_) {
        // The burst under way still counts as queued, because sent moves on only in FinishBurst.
        queued += static_cast<ULONG>(job.characters.size()) - job.sent;
    }
    return queued;
}

bool UartTransmitter::Busy() const
{
    std::lock_guard lock(mutex_);
    return !jobs_.empty();
}

void UartTransmitter::DropFifo()
{
    std::lock_guard lock(mutex_);
    if (burst_) {
        burst_->deliver = false;
    }
}

void UartTransmitter::SetHeld(bool held)
{
    {
        std::lock_guard lock(mutex_);
        held_ = held;
    }
    Pump();
}

bool UartTransmitter::WaitingForGate() const
{
    std::lock_guard lock(mutex_);
    return gateShut_ && !jobs_.empty();
}

void UartTransmitter::Resume()
{
    Pump();
}

void UartTransmitter::Pump()
{
    std::lock_guard lock(mutex_);
    if (burst_ || jobs_.empty() || held_) {
        return;
    }
    // Asked only when a burst could otherwise start, so WaitingForGate reports the answer of the
    // last such attempt.
    gateShut_ = !gate_();
    if (gateShut_) {
        return;
    }
    Job& job = jobs_.front();
    // A job of 40 characters goes out as 16, 16 and 8. An empty job gets a burst of 0, which takes
    // no line time and still runs its callback.
    const ULONG count = std::min<ULONG>(kFifoDepth, static_cast<ULONG>(job.characters.size()) - job.sent);
    const JobId id = job.id;
    const Ticks deadline = thread_.Now() + characterTime_ * count;
    burst_ = Burst{id, count, true, {}};
    burst_->action = thread_.At(deadline, [this, id] { FinishBurst(id); });
}

void UartTransmitter::FinishBurst(JobId jobId)
{
    Done done;
    bool deliver = false;
    {
        std::lock_guard lock(mutex_);
        // An action that was already running when its job was aborted finds no matching burst and
        // must do nothing. Job ids are not reused, so it cannot mistake a newer job for its own.
        if (!burst_ || burst_->job != jobId || jobs_.empty() || jobs_.front().id != jobId) {
            return;
        }
        Job& job = jobs_.front();
        deliver = burst_->deliver;
        if (deliver) {
            lineCharacters_.assign(job.characters.begin() + job.sent,
                                   job.characters.begin() + job.sent + burst_->count);
        }
        job.sent += burst_->count;
        burst_.reset();
        if (job.sent == job.characters.size()) {
            done = std::move(job.done);
            jobs_.pop_front();
        } else {
            done = nullptr;
        }
    }
    if (deliver) {
        line_(lineCharacters_);
    }
    if (done) {
        done(jobId);
    }
    Pump();
}

}  // namespace vxa::sim::hw
