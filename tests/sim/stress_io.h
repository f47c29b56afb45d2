// Requests the stress tests send from many threads and account for
// afterwards: each one counts how often it completed (once is the rule),
// keeps what it returned and the virtual time it came back at.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/host/exec.h"
#include "platform/host/io.h"
#include "platform/host/machine.h"
#include "platform/host/names.h"
#include "platform/host/text.h"

namespace vxa::test {

struct StressIo {
    StressIo(Scheduler& clock, IoMajor major, ULONG code, std::vector<UCHAR> input, ULONG outputLength)
        : major(major), code(code), input(std::move(input)), outputLength(outputLength),
          done(clock, Event::Kind::Notification)
    {
    }

    const IoMajor major;
    const ULONG code;
    const std::vector<UCHAR> input;
    const ULONG outputLength;
    std::shared_ptr<IoPacket> packet;
    std::vector<UCHAR> buffer;  // the system buffer, both directions
    std::atomic<int> completions{0};
    Event done;

    // Written once by the completing thread before `done` is set.
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    std::vector<UCHAR> output;  // what came back, cut to the information
    // Completions from different threads may reach their handlers in any
    // order within one instant; only the virtual time orders them.
    Ticks time = 0;
    // The place of this completion among all of the book's: an order only
    // where the driver completes one request before it causes the other's.
    ULONGLONG order = 0;

    std::string Describe() const
    {
        std::string text = major == IoMajor::Read ? "read" : major == IoMajor::Write ? "write" : "control";
        if (major == IoMajor::DeviceControl || major == IoMajor::InternalDeviceControl) {
            char codeText[16];
            std::snprintf(codeText, sizeof codeText, " 0x%08X", code);
            text += codeText;
        }
        return text + " in " + std::to_string(input.size()) + " out " + std::to_string(outputLength);
    }
};
using StressIoPtr = std::shared_ptr<StressIo>;

// Every request the test sent.
//
// Thread-safety: Send may be called from any registered thread at once.
class StressBook {
public:
    explicit StressBook(Machine& machine) : machine_(machine) {}

    // Submits on the calling thread, so the device's dispatch runs in it.
    StressIoPtr Send(IoDevice& device, const std::shared_ptr<IoFile>& file, IoMajor major, ULONG code,
                     std::vector<UCHAR> input, ULONG outputLength)
    {
        auto io = std::make_shared<StressIo>(machine_.Clock(), major, code, std::move(input), outputLength);
        auto packet = std::make_shared<IoPacket>();
        packet->major = major;
        packet->ioControlCode = code;
        packet->file = file;
        io->buffer.assign(std::max<size_t>(io->input.size(), outputLength), 0);
        std::copy(io->input.begin(), io->input.end(), io->buffer.begin());
        PVOID buffer = io->buffer.empty() ? nullptr : io->buffer.data();
        packet->inputBuffer = io->input.empty() ? nullptr : buffer;
        packet->inputLength = static_cast<ULONG>(io->input.size());
        packet->outputBuffer = outputLength == 0 ? nullptr : buffer;
        packet->outputLength = outputLength;
        // Weak: a request the device never gives back must not keep the
        // book's record alive through its own packet.
        packet->SetCompletionHandler([this, weak = std::weak_ptr<StressIo>(io)](IoPacket& done) {
            if (const StressIoPtr record = weak.lock()) {
                OnCompleted(*record, done);
            }
        });
        io->packet = packet;
        {
            std::lock_guard lock(mutex_);
            all_.push_back(io);
        }
        device.Submit(packet);
        return io;
    }

    std::vector<StressIoPtr> All() const
    {
        std::lock_guard lock(mutex_);
        return all_;
    }

    // Waits for every request; one the machine can no longer complete fails
    // the test with what it was. Returns how many never completed.
    size_t WaitForAll()
    {
        size_t lost = 0;
        for (const StressIoPtr& io : All()) {
            if (io->done.Wait(std::nullopt, "a stress request: " + io->Describe(), true) != WaitResult::Signaled) {
                ADD_FAILURE() << "lost request: " << io->Describe() << "\n" << machine_.Clock().LastHangReport();
                ++lost;
            }
        }
        return lost;
    }

private:
    // On the completing thread, possibly at DISPATCH_LEVEL.
    void OnCompleted(StressIo& io, IoPacket& packet)
    {
        if (io.completions.fetch_add(1) == 0) {
            io.status = packet.Status();
            io.information = packet.Information();
            const size_t returned = std::min<size_t>(packet.Information(), io.outputLength);
            io.output.assign(io.buffer.begin(), io.buffer.begin() + static_cast<std::ptrdiff_t>(returned));
            io.time = machine_.Clock().Now();
            io.order = completions_.fetch_add(1) + 1;
        }
        io.done.Set();
    }

    Machine& machine_;
    mutable std::mutex mutex_;  // guards all_
    std::vector<StressIoPtr> all_;
    std::atomic<ULONGLONG> completions_{0};
};

// The device a name in the object namespace leads to.
inline IoDevice* FindDevice(Machine& machine, const std::u16string& name, std::u16string* remainingPath)
{
    const std::optional<NameMatch> match = machine.Namespace().Find(name);
    if (!match || match->device == nullptr || match->device->PlatformData == nullptr) {
        return nullptr;
    }
    *remainingPath = match->remainingPath;
    return static_cast<IoDevice*>(match->device->PlatformData);
}

inline std::string StatusText(NTSTATUS status) { return StatusName(status); }

}  // namespace vxa::test
