// How a queue presents requests to the driver, and how it stops.
//
// A packet a client sends becomes a request of the queue. Zero-length reads
// and writes of a queue that does not allow them are completed at once with
// STATUS_SUCCESS; a type the queue has no callback for fails with
// STATUS_INVALID_DEVICE_REQUEST. A request is presented in the sending
// client's thread at PASSIVE_LEVEL, several at once on a parallel queue,
// one at a time on a sequential one (the next on the queue's own thread once
// the one before has gone). A power-managed queue holds requests while its
// device is out of D0 and presents them at power-up.
//
// Power-down (a power-managed queue only): presentation stops, EvtIoStop
// runs for every request the driver owns (presented and not completed,
// sent or not) with the suspend action, and the power-down waits until each
// was acknowledged or completed; an acknowledged request stays where the
// driver sent it, and requests not yet presented stay in the queue. Purge (removal): waiting requests are
// completed, EvtIoStop runs with the purge action, cancelable requests are
// cancelled, and the purge waits until every owned request completed; new
// requests are refused with STATUS_DELETE_PENDING from then on.
//
// Thread-safety: every member may be called from any thread. The lock is
// never held while the driver, a request or the scheduler is called.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/host/exec.h"
#include "platform/host/io.h"
#include "platform/wdf.h"

namespace vxa::fx {

class FxQueue;
class FxRequest;

class QueueDispatch {
public:
    explicit QueueDispatch(FxQueue& queue);
    ~QueueDispatch();
    QueueDispatch(const QueueDispatch&) = delete;
    QueueDispatch& operator=(const QueueDispatch&) = delete;

    // A client's packet for the queue's device; fileObject: the device's
    // file object the packet came through, or NULL.
    void Dispatch(const std::shared_ptr<IoPacket>& packet, WDFFILEOBJECT fileObject);

    // The queue's power hooks, called on the Plug and Play worker at
    // PASSIVE_LEVEL; PowerDown and PowerUp do nothing on a queue that is not
    // power-managed.
    void PowerDown();
    void PowerUp();
    void Purge();

    // Requests the driver owns or the queue holds, on a power-managed queue:
    // what brings an idle device back with the system's return.
    bool RequestsInProgress() const;
    // Requests a power-managed queue holds for the device's next D0.
    bool RequestsHeld() const;
    // When the last request of a power-managed queue completed (0: none
    // yet): I/O done restarts the device's idle timer.
    Ticks LastCompletion() const { return lastCompletion_.load(); }

    // A request of the queue was completed.
    void OnRequestGone(FxRequest& request);
    // A client cancelled a request still waiting; false when it was
    // presented meanwhile (its own cancel handling applies then).
    bool OnCancelledWhileWaiting(const std::shared_ptr<FxRequest>& request);
    // A stop acknowledged with requeue: back to the head of the queue.
    void Requeue(const std::shared_ptr<FxRequest>& request);

    // A file's handle was closed: its requests still waiting are cancelled,
    // and those the driver made cancelable.
    void CancelForFile(WDFFILEOBJECT fileObject);

    void OnCleanup();

private:
    enum class Power { Down, Up, Purged };

    bool HasCallback(IoMajor major) const;
    bool MayPresentLocked() const;
    bool HoldingLocked() const;
    void Admit(const std::shared_ptr<FxRequest>& request);
    void Present(const std::shared_ptr<FxRequest>& request);
    void PresentOnWorker(std::vector<std::shared_ptr<FxRequest>> requests);
    std::vector<std::shared_ptr<FxRequest>> TakePresentableLocked();
    // Runs EvtIoStop for each request with the action; false when the queue has none.
    bool Stop(const std::vector<std::shared_ptr<FxRequest>>& requests, ULONG action);
    void WaitUntilSettled(const std::vector<std::shared_ptr<FxRequest>>& requests, bool untilAnswered,
                          const char* what);
    std::vector<std::shared_ptr<FxRequest>> OwnedLocked() const;

    FxQueue& queue_;

    mutable std::mutex mutex_;
    Power power_ = Power::Down;
    std::deque<std::shared_ptr<FxRequest>> waiting_;
    // Presented and not yet gone; mostly gone in order: they leave from the front.
    std::deque<std::shared_ptr<FxRequest>> owned_;

    std::atomic<Ticks> lastCompletion_{0};  // written at completion, at up to DISPATCH_LEVEL

    std::mutex workerMutex_;
    std::unique_ptr<WorkQueue> worker_;  // presents the next request of a sequential queue
};

}  // namespace vxa::fx
