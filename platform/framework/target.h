// I/O targets: a device the driver opened by name, and the packets it
// carries there.
//
// A target moves between Closed (made, not yet opened, or closed), Started,
// Stopped, ClosedForQueryRemove and Deleted by a const table. A started
// target hands packets to its device; a stopped one keeps new ones waiting
// until it starts again; a closed or deleted one refuses them. Stopping with
// WdfIoTargetCancelSentIo cancels the packets at the device and waits for
// them; closing cancels, waits, and closes the open.
//
// The target watches its device's removal (IoRemovalObserver) from open to
// close and turns the notices into the driver's query-remove,
// remove-canceled and remove-complete callbacks, or into the framework's
// own handling when the driver registered none.
//
// Thread-safety: every member may be called from any thread. The target's
// lock guards its state and is never held while the device, a packet, the
// driver or the scheduler is called.
#pragma once

#include <atomic>
#include <functional>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/framework/types.h"

namespace vxa::fx {

// One packet on its way to a target's device.
class FxRequest;
class FxIoTarget;

class SentIo {
public:
    // tracked: the target follows the packet (stop, close and cancel reach
    // it); a send-and-forget packet is not followed.
    // request: the driver's request sent, none for a framework request of
    // the target's own.
    SentIo(std::shared_ptr<IoPacket> packet, bool tracked, std::weak_ptr<const FxRequest> request,
           std::weak_ptr<const FxIoTarget> target);

    const std::shared_ptr<IoPacket> packet;
    const bool tracked;
    // For reports, built only when one is made: "WDFREQUEST 0x... (read)
    // to WDFIOTARGET 0x... (\Device\...)".
    std::string What() const;
    // The request the packet goes back to once it completed, kept until
    // then, and what tells it, on the completing thread (a plain function:
    // nothing is allocated per send). Set before the send; none for a
    // synchronous send, whose sender waits.
    using Returned = void (*)(FxRequest& sender, SentIo& io);
    void ReturnTo(std::shared_ptr<FxRequest> sender, Returned returned);
    void Return();
    // False: the sender waits for done instead (a synchronous send).
    bool ReturnsToSender() const { return returned_ != nullptr; }
    std::atomic<bool> done{false};
    std::atomic<bool> timedOut{false};

private:
    friend class FxIoTarget;
    enum class Place { Nowhere, Waiting, AtDevice };
    Place place_ = Place::Nowhere;  // guarded by the target's lock
    std::optional<ULONGLONG> timer_;
    const std::weak_ptr<const FxRequest> request_;
    const std::weak_ptr<const FxIoTarget> target_;
    std::shared_ptr<FxRequest> sender_;
    Returned returned_ = nullptr;
    std::weak_ptr<FxIoTarget> sentBy_;  // the target that sent it
};

enum class TargetState { Closed, Started, Stopped, ClosedForQueryRemove, Deleted };

class FxIoTarget final : public Object, public IoRemovalObserver {
public:
    static constexpr ObjectType kType = ObjectType::IoTarget;
    FxIoTarget(const CallSite& site, WDFDEVICE device);

    WDFDEVICE Device() const { return device_; }
    TargetState State() const;
    WDF_IO_TARGET_STATE WdfState() const;
    // The device the target sends to, the bottom of its stack, the open; NULL
    // while the target is not open.
    PDEVICE_OBJECT TargetDevice() const;
    PDEVICE_OBJECT TargetPhysicalDevice() const;
    PFILE_OBJECT TargetFile() const;
    // The name it was opened by.
    std::u16string Name() const;
    // "WDFIOTARGET 0x... (\Device\...)", for reports.
    std::string Text() const;

    NTSTATUS Open(const WDF_IO_TARGET_OPEN_PARAMS& params, const CallSite& site);
    // A device's local target: the device below it in its stack, opened as
    // the stack already has it.
    NTSTATUS OpenLocal(IoDevice& below, PDEVICE_OBJECT belowObject);
    NTSTATUS Start(const CallSite& site);
    void Stop(WDF_IO_TARGET_SENT_IO_ACTION action, const CallSite& site);
    void Close(const CallSite& site);
    void CloseForQueryRemove(const CallSite& site);

    // Carries a packet to the device: STATUS_SUCCESS when the target took it
    // (at the device now, or waiting for a start); otherwise why not.
    // deadline: when the target cancels it at the device.
    NTSTATUS Send(const std::shared_ptr<SentIo>& io, bool ignoreState, std::optional<Ticks> deadline);
    // Cancels a packet the target took: at the device, or before it got there.
    void Cancel(const std::shared_ptr<SentIo>& io);
    // What a packet to the device needs: its open and its stack size.
    std::shared_ptr<IoFile> File() const;
    CCHAR StackSize() const;

    // The device's removal notices.
    NTSTATUS QueryRemove() override;
    void RemoveCancelled() override;
    void RemoveComplete() override;

    void OnCleanup() override;

private:
    enum class Event { Open, Reopen, Start, Stop, Close, CloseForQueryRemove, Delete };
    enum class Verdict { Go, Stay, Refuse };
    struct Step {
        TargetState from;
        Event event;
        Verdict verdict;
        TargetState to;
    };
    static const Step& StepFor(TargetState state, Event event);
    static const char* EventName(Event event);

    // Opens by name and records the open; no lock held.
    NTSTATUS OpenByName(const std::u16string& name, const WDF_IO_TARGET_OPEN_PARAMS& params, Event event);
    NTSTATUS OpenExisting(const WDF_IO_TARGET_OPEN_PARAMS& params);
    // Records an open made elsewhere: the target sends to device through
    // object and never closes the open.
    NTSTATUS Attach(IoDevice& device, PDEVICE_OBJECT object, PDEVICE_OBJECT physical, std::shared_ptr<IoFile> file,
                    const WDF_IO_TARGET_OPEN_PARAMS& params);
    // Close, close for query-remove, delete: packets cancelled and waited for,
    // the open closed.
    void Shut(Event event, const CallSite& site);
    void CancelAtDevice(const std::vector<std::shared_ptr<SentIo>>& ios);
    void WaitForSentIo(const char* why, const CallSite& site);
    void Submit(const std::shared_ptr<SentIo>& io);
    void OnPacketDone(const std::shared_ptr<SentIo>& io);
    void ArmTimer(const std::shared_ptr<SentIo>& io, Ticks deadline);
    // TargetStateOverlap: a start or stop begins; false (after reporting)
    // while one of the other kind is under way. Two stops may overlap: the
    // second waits for the same sent I/O.
    enum class Change { Start, Stop };
    bool BeginStateChange(Change change, const CallSite& site);
    void EndStateChange(Change change);
    void Unwatch();
    ObjectPtr Keep() const;
    // A removal callback of the driver runs between these two; a close or
    // delete from another thread waits for it to return, as the framework
    // does, so the callback never works on a target that went away under it.
    // False once a close or delete began: no more notices reach the driver.
    bool BeginRemovalCallback();
    void EndRemovalCallback();
    void WaitForRemovalCallback(const char* why, const CallSite& site);

    const WDFDEVICE device_;

    mutable std::mutex mutex_;
    TargetState state_ = TargetState::Closed;
    IoDevice* ioDevice_ = nullptr;
    PDEVICE_OBJECT targetDevice_ = nullptr;
    PDEVICE_OBJECT physicalDevice_ = nullptr;
    std::shared_ptr<IoFile> file_;
    bool watching_ = false;
    bool deviceGone_ = false;
    // How it was opened, for a reopen and for its removal callbacks.
    std::u16string name_;
    WDF_IO_TARGET_OPEN_PARAMS openParams_{};
    std::deque<std::shared_ptr<SentIo>> atDevice_;  // mostly completed in order: leave from the front
    std::vector<std::shared_ptr<SentIo>> waiting_;
    int startsUnderWay_ = 0;
    int stopsUnderWay_ = 0;
    std::atomic<size_t> atDeviceCount_{0};  // read by waits without the lock
    std::atomic<int> sentIoWatchers_{0};    // threads waiting for atDeviceCount_ to reach zero
    bool noticesStopped_ = false;  // a close or delete began
    const ThreadState* removalCallbackThread_ = nullptr;
    std::atomic<int> removalCallbacks_{0};  // read by waits without the lock
};

// The target behind a handle, or NULL after reporting a bad one.
std::shared_ptr<FxIoTarget> FindTarget(WDFIOTARGET handle, const char* call, const CallSite& site);

// TargetIrql: the target calls' own IRQL limits; false after reporting.
bool CheckTargetIrql(const char* call, KIRQL maxIrql, const CallSite& site);

// The deadline of a send's time limit: negative options are relative to
// now, positive ones an absolute system time; none without the option.
std::optional<Ticks> SendDeadline(const WDF_REQUEST_SEND_OPTIONS* options);
bool IgnoresTargetState(const WDF_REQUEST_SEND_OPTIONS* options);

// Waits for a synchronous send the target took; its status (a time limit
// that cancelled it reports STATUS_IO_TIMEOUT) and byte count.
NTSTATUS AwaitSynchronousSend(const std::shared_ptr<SentIo>& io, const std::string& object, const CallSite& site,
                              ULONG_PTR* information);

// ReqSendWhileSpinlock: a thread that holds a spin lock runs at
// DISPATCH_LEVEL with a lock held.
bool SpinLockHeldByCurrentThread();
// SyncReqSend and ReqSendWhileSpinlock for a synchronous send; false after
// reporting.
bool CheckSynchronousSend(const WDF_REQUEST_SEND_OPTIONS* options, const std::string& object, const CallSite& site);

// Waits, watched, until ready() holds; a machine that goes quiet first is
// a hang, reported under the rule with what was waited for. ready() reads
// atomics only (it runs under the scheduler's lock).
bool WaitOrReportHang(const std::function<bool()>& ready, const std::string& what, const char* rule,
                      const std::string& object, const CallSite& site);

}  // namespace vxa::fx
