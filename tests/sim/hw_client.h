// What the hardware tests use to talk to the models the way an I/O target
// does: packets sent to a device, waited for on the machine's clock, and a
// far end of a UART link the test drives itself.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/io.h"
#include "platform/host/machine.h"
#include "sim/hw/model_thread.h"
#include "sim/hw/uart_link.h"
#include "sim/hw/uart_transmitter.h"

namespace vxa::test {

// Carries a request from a test to a device and brings its result back as an IoResult. IoClient
// makes a PendingIo for its open file and submits the packet; the completion handler sets an
// event, and Wait then collects status, information and output. Control and Set wait at once,
// while StartRead and StartWrite hand the request back so that a test can act while it is pending.
// TestUartEnd works at the level of the link instead: Send queues characters on a transmitter,
// which delivers them to the attached peer.
struct IoResult {
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    std::vector<UCHAR> output;
};

// One request in flight.
class PendingIo {
public:
    // The packet points into input_ and output_, and its handler captures this object, so a
    // PendingIo must stay alive and in place until the device has completed the packet.
    PendingIo(Machine& machine, IoMajor major, ULONG code, std::vector<UCHAR> input, ULONG outputLength,
              std::shared_ptr<IoFile> file)
        : done_(machine.Clock(), Event::Kind::Notification),
          input_(std::move(input)),
          output_(outputLength),
          packet_(std::make_shared<IoPacket>())
    {
        packet_->major = major;
        packet_->ioControlCode = code;
        packet_->inputBuffer = input_.empty() ? nullptr : input_.data();
        packet_->inputLength = static_cast<ULONG>(input_.size());
        packet_->outputBuffer = output_.empty() ? nullptr : output_.data();
        packet_->outputLength = outputLength;
        packet_->file = std::move(file);
        // Runs on whichever thread completes the packet. The thread id is stored before the event
        // is set, so a waiter that wakes finds it there.
        packet_->SetCompletionHandler([this](IoPacket&) {
            completedOn_ = std::this_thread::get_id();
            done_.Set();
        });
    }
    IoPacket& Packet() { return *packet_; }
    std::shared_ptr<IoPacket> Shared() { return packet_; }
    bool Done() const { return done_.IsSet(); }
    // The thread that completed it; valid once Wait returned.
    std::thread::id CompletedOn() const { return completedOn_; }
    // Waits until the device completes it; a machine that goes quiet first fails the test.
    IoResult Wait()
    {
        if (done_.Wait(std::nullopt, "a test's request", true) != WaitResult::Signaled) {
            ADD_FAILURE() << "the request never completed";
            // The default result still says STATUS_PENDING, so a caller's check of the status
            // fails as well.
            return {};
        }
        IoResult result{packet_->Status(), packet_->Information(), output_};
        // Cuts the output to the bytes reported: a read of 10 that got 4 returns 4. The minimum
        // matters for a write, whose information may count bytes while output_ is empty.
        result.output.resize(std::min<size_t>(result.information, output_.size()));
        return result;
    }

private:
    Event done_;
    std::thread::id completedOn_;
    std::vector<UCHAR> input_;
    std::vector<UCHAR> output_;
    std::shared_ptr<IoPacket> packet_;
};

// Keeps references to the machine and the device, which must outlive it, and a share of the file.
// It does not close the file; the test does that.
class IoClient {
public:
    IoClient(Machine& machine, IoDevice& device, std::shared_ptr<IoFile> file)
        : machine_(machine), device_(device), file_(std::move(file))
    {
    }
    std::unique_ptr<PendingIo> Start(IoMajor major, ULONG code, std::vector<UCHAR> input, ULONG outputLength)
    {
        auto pending = std::make_unique<PendingIo>(machine_, major, code, std::move(input), outputLength, file_);
        device_.Submit(pending->Shared());
        return pending;
    }
    IoResult Control(ULONG code, std::vector<UCHAR> input = {}, ULONG outputLength = 0)
    {
        // The temporary PendingIo lives until the end of this statement, and so until Wait has
        // returned.
        return Start(IoMajor::DeviceControl, code, std::move(input), outputLength)->Wait();
    }
    // Sends the record's bytes as they lie in memory, so Record must be a plain structure without
    // pointers to own.
    template <typename Record>
    IoResult Set(ULONG code, const Record& record)
    {
        const auto* bytes = reinterpret_cast<const UCHAR*>(&record);
        return Control(code, std::vector<UCHAR>(bytes, bytes + sizeof(Record)));
    }
    std::unique_ptr<PendingIo> StartRead(ULONG length) { return Start(IoMajor::Read, 0, {}, length); }
    std::unique_ptr<PendingIo> StartWrite(std::vector<UCHAR> data) { return Start(IoMajor::Write, 0, std::move(data), 0); }
    IoFile& File() { return *file_; }
    std::shared_ptr<IoFile> SharedFile() { return file_; }

private:
    Machine& machine_;
    IoDevice& device_;
    std::shared_ptr<IoFile> file_;
};

inline std::vector<UCHAR> Bytes(const std::string& text) { return std::vector<UCHAR>(text.begin(), text.end()); }

// Lets virtual time run on.
inline void Advance(Machine& machine, Ticks duration) { machine.Clock().SleepFor(duration, "a test advancing time"); }

inline Ticks Ms(LONGLONG milliseconds) { return milliseconds * kTicksPerMillisecond; }

// A far end of a UART link the test controls: it sends at its own frame,
// honouring the other end's RTS when asked to, and keeps what it receives.
class TestUartEnd final : public sim::hw::UartPort {
public:
    TestUartEnd(Machine& machine, sim::hw::UartFrame frame, bool honourRts)
        : frame_(frame),
          thread_(machine.Clock(), "test UART end"),
          transmitter_(
              thread_, [this](const std::vector<UCHAR>& c) { Deliver(c); },
              [this, honourRts] {
                  // Without a peer the answer is no, so characters sent early stay queued until
                  // one is attached.
                  UartPort* peer = peer_.load();
                  return peer != nullptr && (!honourRts || peer->RequestToSend());
              })
    {
        transmitter_.SetCharacterTime(frame.CharacterTime());
    }
    ~TestUartEnd() override
    {
        // The thread stops before the link is undone, so that no delivery is under way while the
        // peer goes.
        thread_.Stop();
        sim::hw::Disconnect(*this);
    }
    void Send(std::vector<UCHAR> characters) { transmitter_.Send(std::move(characters)); }
    std::vector<UCHAR> Received() const
    {
        std::lock_guard lock(mutex_);
        return received_;
    }
    ULONG Queued() const { return transmitter_.Queued(); }

    // Keeps the characters as they come, whatever frame they were sent with. The lock is needed
    // because the peer may call this on another thread while the test reads Received.
    void Receive(const std::vector<UCHAR>& characters, const sim::hw::UartFrame&) override
    {
        std::lock_guard lock(mutex_);
        received_.insert(received_.end(), characters.begin(), characters.end());
    }
    // This end is always ready, so it never holds the peer back.
    bool RequestToSend() const override { return true; }
    void ClearToSendChanged() override { transmitter_.Resume(); }
    void AttachPeer(UartPort* peer) override
    {
        peer_ = peer;
        // Has the transmitter ask again whether it may send, which releases what was queued before
        // the peer came.
        transmitter_.Resume();
    }
    UartPort* Peer() const override { return peer_.load(); }

private:
    void Deliver(const std::vector<UCHAR>& characters)
    {
        // Loaded once, because the peer may be detached between the test and the call.
        if (UartPort* peer = peer_.load()) {
            peer->Receive(characters, frame_);
        }
    }
    const sim::hw::UartFrame frame_;
    sim::hw::ModelThread thread_;
    mutable std::mutex mutex_;
    std::vector<UCHAR> received_;
    std::atomic<UartPort*> peer_{nullptr};
    // Declared last, so that it is built after the thread and peer it uses and destroyed before
    // them.
    sim::hw::UartTransmitter transmitter_;
};

}  // namespace vxa::test
