// Queues' dispatch: presenting requests, holding them out of D0, and the
// power hooks the device's Plug and Play and power paths call.
#include "platform/framework/queue_dispatch.h"
#include "platform/framework/lookaside.h"

#include <algorithm>
#include <iterator>

#include "platform/framework/device_io.h"
#include "platform/framework/impl.h"
#include "platform/framework/request.h"
#include "platform/framework/target.h"

namespace vxa::fx {
namespace {

Scheduler& Clock() { return Machine::Current().Clock(); }

// A read is measured by its output length and a write by its input length. Other kinds never count
// as empty: a device control with both lengths 0 is still presented.
bool ZeroLength(const IoPacket& packet)
{
    return (packet.major == IoMajor::Read && packet.outputLength == 0) ||
           (packet.major == IoMajor::Write && packet.inputLength == 0);
}

}  // namespace

QueueDispatch::QueueDispatch(FxQueue& queue) : queue_(queue) {}

QueueDispatch::~QueueDispatch() = default;

// Counts what the driver owns, without forgotten requests, and what still waits. A queue that is
// not power-managed reports false even when it is busy.
bool QueueDispatch::RequestsInProgress() const
{
    std::lock_guard lock(mutex_);
    return queue_.PowerManaged() && (!OwnedLocked().empty() || !waiting_.empty());
}

// Waiting alone is not enough: requests behind a full sequential queue in D0 are not held, because
// they move on when a slot frees rather than when power returns.
bool QueueDispatch::RequestsHeld() const
{
    std::lock_guard lock(mutex_);
    return HoldingLocked() && !waiting_.empty();
}

// Tells Dispatch whether Present will find a function to call. Present relies on it: where the
// specific callback is null it calls EvtIoDefault without testing it.
bool QueueDispatch::HasCallback(IoMajor major) const
{
    const WDF_IO_QUEUE_CONFIG& config = queue_.Config();
    bool specific = false;
    switch (major) {
    case IoMajor::Read:
        specific = config.EvtIoRead != nullptr;
        break;
    case IoMajor::Write:
        specific = config.EvtIoWrite != nullptr;
        break;
    case IoMajor::DeviceControl:
        specific = config.EvtIoDeviceControl != nullptr;
        break;
    case IoMajor::InternalDeviceControl:
        specific = config.EvtIoInternalDeviceControl != nullptr;
        break;
    case IoMajor::Create:
    case IoMajor::Close:
    case IoMajor::Cleanup:
        return false;  // the device's file callbacks handle these
    }
    return specific || config.EvtIoDefault != nullptr;
}

bool QueueDispatch::HoldingLocked() const { return queue_.PowerManaged() && power_ == Power::Down; }

// The caller holds mutex_. The answer depends on the current size of owned_, so it is valid only
// until a request is added or removed, and the request must be recorded under the same lock.
bool QueueDispatch::MayPresentLocked() const
{
    if (power_ == Power::Purged || HoldingLocked()) {
        return false;
    }
    const WDF_IO_QUEUE_CONFIG& config = queue_.Config();
    switch (config.DispatchType) {
    case WdfIoQueueDispatchSequential:
        return owned_.empty();
    case WdfIoQueueDispatchParallel:
        // The largest ULONG, written as -1, stands for no limit. With a limit of 4, three owned
        // requests leave room for one more and four leave none.
        return config.Settings.Parallel.NumberOfPresentedRequests == static_cast<ULONG>(-1) ||
               owned_.size() < config.Settings.Parallel.NumberOfPresentedRequests;
    case WdfIoQueueDispatchManual:
    case WdfIoQueueDispatchInvalid:
        return false;  // the driver would retrieve them itself
    }
    return false;
}

// Copies the list so that callers can walk it after releasing mutex_, and leaves out forgotten
// requests. MayPresentLocked counts owned_ itself, so a forgotten request still fills its slot
// there.
std::vector<std::shared_ptr<FxRequest>> QueueDispatch::OwnedLocked() const
{
    std::vector<std::shared_ptr<FxRequest>> owned;
    for (const auto& request : owned_) {
        if (!request->Forgotten()) {
            owned.push_back(request);
        }
    }
    return owned;
}

// Moves requests from waiting to owned, oldest first. Each move raises the count MayPresentLocked
// reads, which ends the loop: with a limit of 4, two owned and five waiting, it takes two and
// leaves three. The caller must present what it gets, after releasing mutex_.
std::vector<std::shared_ptr<FxRequest>> QueueDispatch::TakePresentableLocked()
{
    std::vector<std::shared_ptr<FxRequest>> taken;
    while (!waiting_.empty() && MayPresentLocked()) {
        taken.push_back(waiting_.front());
        owned_.push_back(waiting_.front());
        waiting_.pop_front();
    }
    return taken;
}

// ---------------------------------------------------------------- arrival and presentation
void QueueDispatch::Dispatch(const std::shared_ptr<IoPacket>& packet, WDFFILEOBJECT fileObject)
{
    constexpr CallSite site = CallSite::current();
    {
        // Turns arrivals away before a request object is built. The lock is released again right
        // after, so a purge can still come in between, and Admit repeats the test.
        std::lock_guard lock(mutex_);
        if (power_ == Power::Purged) {
            packet->Complete(STATUS_DELETE_PENDING, 0);
            return;
        }
    }
    // Tested before the callbacks, so an empty read succeeds even on a queue that has no callback
    // for reads.
    if (ZeroLength(*packet) && !queue_.Config().AllowZeroLengthRequests) {
        // Never presented: nothing to transfer is done at once.
        packet->Complete(STATUS_SUCCESS, 0);
        return;
    }
    if (!HasCallback(packet->major)) {
        packet->Complete(STATUS_INVALID_DEVICE_REQUEST, 0);
        return;
    }
    auto queue = std::static_pointer_cast<FxQueue>(queue_.weak_from_this().lock());
    auto request = MakeShared<FxRequest>(site, packet, queue, queue_.HandleAs<WDFQUEUE>(), fileObject);
    request->SetFrameworkOwned(true);
    auto device = queue_.DeviceObject();
    // The device's settings supply the attributes for its requests; when the device object is no
    // longer there, the request is inserted without any.
    ContextAttributes attributes(device != nullptr ? device->Settings().requestAttributes : std::nullopt);
    // On failure the packet is completed directly. The request has entered neither list, so there
    // is nothing to take back from the queue.
    if (!NT_SUCCESS(Objects().Insert(request, attributes.Get(), nullptr, "IoQueuePresent", site))) {
        packet->Complete(STATUS_INSUFFICIENT_RESOURCES, 0);
        return;
    }
    // A packet without a file object, or whose file object is no longer in the table, goes on
    // without this hold.
    if (auto file = std::static_pointer_cast<FxFileObject>(Objects().Peek(WdfObjectFromHandle(fileObject)));
        fileObject != nullptr && file != nullptr) {
        request->HoldFile(std::move(file));
    }
    // The watch is set up before the request enters a list. If it reports false, the request is
    // completed as cancelled and the driver never hears of it.
    if (!request->WatchClientCancel()) {
        request->CompleteByFramework(STATUS_CANCELLED);
        return;
    }
    Admit(request);
}

// Chooses under the lock and acts after it. Present runs driver code that may complete the request
// at once, and the completion comes back through OnRequestGone, which takes the same mutex.
void QueueDispatch::Admit(const std::shared_ptr<FxRequest>& request)
{
    bool refused = false;
    bool present = false;
    bool powerUp = false;
    {
        std::lock_guard lock(mutex_);
        if (power_ == Power::Purged) {
            refused = true;
        } else if (MayPresentLocked()) {
            // Recorded as owned before the lock is released, so a request arriving on another
            // thread already sees the slot taken.
            owned_.push_back(request);
            present = true;
        } else {
            waiting_.push_back(request);
            // Set only when the missing power is what keeps the request waiting. A request behind
            // a full queue in D0 asks for no power-up.
            powerUp = HoldingLocked();
        }
    }
    if (refused) {
        request->CompleteByFramework(STATUS_DELETE_PENDING);
    } else if (present) {
        Present(request);
    } else if (powerUp) {
        // An idle device comes back to D0 for it; in any other state nothing happens.
        if (auto device = queue_.DeviceObject()) {
            device->RequestPowerUpForIo();
        }
    }
}

// Calls the driver with a request that is already in owned_ and for which HasCallback was true. It
// must run without mutex_, since the driver may complete the request from inside the callback.
void QueueDispatch::Present(const std::shared_ptr<FxRequest>& request)
{
    constexpr CallSite site = CallSite::current();
    const WDF_IO_QUEUE_CONFIG& config = queue_.Config();
    const WDFQUEUE queue = queue_.HandleAs<WDFQUEUE>();
    const WDFREQUEST handle = request->HandleAs<WDFREQUEST>();
    const IoPacket& packet = *request->Packet();
    // Marked before the driver sees the handle. After the callback returns, neither the request
    // nor its packet is read again, because the driver may have completed it by then.
    request->OnPresented();
    // Replaced only where a specific callback runs, so OnCallbackReturn is given the name of the
    // function that was really called.
    const char* callback = "EvtIoDefault";
    Machine::Current().Checks().OnCallbackEnter();
    switch (packet.major) {
    case IoMajor::Read:
        if (config.EvtIoRead != nullptr) {
            callback = "EvtIoRead";
            config.EvtIoRead(queue, handle, packet.outputLength);
        } else {
            config.EvtIoDefault(queue, handle);
        }
        break;
    case IoMajor::Write:
        if (config.EvtIoWrite != nullptr) {
            callback = "EvtIoWrite";
            config.EvtIoWrite(queue, handle, packet.inputLength);
        } else {
            config.EvtIoDefault(queue, handle);
        }
        break;
    case IoMajor::DeviceControl:
        if (config.EvtIoDeviceControl != nullptr) {
            callback = "EvtIoDeviceControl";
            // The output length comes before the input length, as WDF declares this callback. Both
            // have the same type, so a swap would compile unnoticed.
            config.EvtIoDeviceControl(queue, handle, packet.outputLength, packet.inputLength, packet.ioControlCode);
        } else {
            config.EvtIoDefault(queue, handle);
        }
        break;
    case IoMajor::InternalDeviceControl:
        if (config.EvtIoInternalDeviceControl != nullptr) {
            callback = "EvtIoInternalDeviceControl";
            config.EvtIoInternalDeviceControl(queue, handle, packet.outputLength, packet.inputLength,
                                              packet.ioControlCode);
        } else {
            config.EvtIoDefault(queue, handle);
        }
        break;
    case IoMajor::Create:
    case IoMajor::Close:
    case IoMajor::Cleanup:
        config.EvtIoDefault(queue, handle);
        break;
    }
    Machine::Current().Checks().OnCallbackReturn(callback, site);
}

// Hands requests that are already counted as owned to the queue's own thread, which is created on
// first use. The task holds the shared pointers, so the requests stay alive until it has run.
void QueueDispatch::PresentOnWorker(std::vector<std::shared_ptr<FxRequest>> requests)
{
    if (requests.empty()) {
        return;
    }
    WorkQueue* worker = nullptr;
    {
        std::lock_guard lock(workerMutex_);
        if (worker_ == nullptr) {
            worker_ = std::make_unique<WorkQueue>(Clock(), "queue " + queue_.Describe());
        }
        worker = worker_.get();
    }
    worker->Post([this, requests = std::move(requests)] {
        for (const auto& request : requests) {
            bool purged;
            {
                // A purge may come between the posting and this moment, so the state is read again
                // for each request. The lock ends before Present or the completion runs, as both
                // can lead back into the queue.
                std::lock_guard lock(mutex_);
                purged = power_ == Power::Purged;
            }
            if (purged) {
                request->CompleteByFramework(STATUS_DELETE_PENDING);
            } else {
                Present(request);
            }
        }
    });
}

// Takes a finished request off the owned list and fills the slot it leaves. A request that was
// never owned, such as one cancelled while it waited, is simply not found, and the rest of the
// method still runs.
void QueueDispatch::OnRequestGone(FxRequest& request)
{
    if (queue_.PowerManaged()) {
        // The time that LastIoCompletion gathers over the device's queues.
        lastCompletion_.store(Clock().Now());
    }
    std::vector<std::shared_ptr<FxRequest>> next;
    {
        std::lock_guard lock(mutex_);
        // Compared by address, because the caller passes the request itself and not the shared
        // pointer the list holds.
        if (auto it = std::find_if(owned_.begin(), owned_.end(),
                                   [&request](const auto& owned) { return owned.get() == &request; });
            it != owned_.end()) {
            if (it == owned_.begin()) {
                owned_.pop_front();
            } else {
                owned_.erase(it);
            }
        }
        // Done under the same lock as the removal, so no arriving request can take the freed slot
        // ahead of those already waiting. In a sequential queue this moves at most one request.
        next = TakePresentableLocked();
    }
    // Completion may come at DISPATCH_LEVEL or from inside the driver's own
    // callback: the next request goes from the queue's thread.
    PresentOnWorker(std::move(next));
}

// Returns false when the request no longer waits, because it was presented or purged first; the
// caller then still has the cancellation to deal with. True means it was handled here.
bool QueueDispatch::OnCancelledWhileWaiting(const std::shared_ptr<FxRequest>& request)
{
    constexpr CallSite site = CallSite::current();
    {
        std::lock_guard lock(mutex_);
        auto it = std::find(waiting_.begin(), waiting_.end(), request);
        if (it == waiting_.end()) {
            return false;
        }
        waiting_.erase(it);
        // The driver is about to own the request, so it joins owned_ in the same locked step that
        // removes it from waiting_. This ignores the dispatch limit: a sequential queue can own
        // its presented request and this one together.
        if (queue_.Config().EvtIoCanceledOnQueue != nullptr) {
            owned_.push_back(request);
        }
    }
    PFN_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE callback = queue_.Config().EvtIoCanceledOnQueue;
    if (callback == nullptr) {
        request->CompleteByFramework(STATUS_CANCELLED);
        return true;
    }
    // The driver hears of it and completes the request itself.
    request->OnPresented();
    Machine::Current().Checks().OnCallbackEnter();
    callback(queue_.HandleAs<WDFQUEUE>(), request->HandleAs<WDFREQUEST>());
    Machine::Current().Checks().OnCallbackReturn("EvtIoCanceledOnQueue", site);
    return true;
}

// Takes a request back from the driver. It goes to the front, so TakePresentableLocked hands it
// out before the requests that waited behind it. A request that is no longer owned is left alone.
void QueueDispatch::Requeue(const std::shared_ptr<FxRequest>& request)
{
    std::lock_guard lock(mutex_);
    auto it = std::find(owned_.begin(), owned_.end(), request);
    if (it == owned_.end()) {
        return;
    }
    owned_.erase(it);
    request->OnRequeued();
    waiting_.push_front(request);
}

// ---------------------------------------------------------------- power and purge
bool QueueDispatch::Stop(const std::vector<std::shared_ptr<FxRequest>>& requests, ULONG action)
{
    // EvtIoStop is optional. Without it nobody is asked, and PowerDown and Purge still wait for
    // the requests, which then settle only by the driver's own doing or by a cancellation.
    PFN_WDF_IO_QUEUE_IO_STOP stop = queue_.Config().EvtIoStop;
    if (stop == nullptr) {
        return false;
    }
    for (const auto& request : requests) {
        // The framework holds the request for the callback: its completion
        // may run meanwhile on another thread, and the handle and contexts
        // must stay valid until EvtIoStop returns.
        if (!Objects().TryAddReference(*request)) {
            continue;
        }
        // The request may have been completed since the list was copied; the driver is not asked
        // about one that is already gone.
        if (!request->Gone()) {
            // The driver gets the reason for the stop and, in the same value, whether the request
            // is cancelable at this moment: a power-down with a cancelable request passes Suspend
            // combined with the cancelable flag.
            ULONG flags = action | (request->IsCancelable() ? ULONG{WdfRequestStopRequestCancelable} : 0u);
            request->RunStop(stop, queue_.HandleAs<WDFQUEUE>(), flags);
        }
        // Balances the successful TryAddReference, also when the callback was skipped.
        Objects().ReleaseReference(*request);
    }
    return true;
}

// A power-down passes false and is content with requests that are settled, which includes
// acknowledged ones. A purge passes true and needs each of them answered. An empty list counts as
// settled at once.
void QueueDispatch::WaitUntilSettled(const std::vector<std::shared_ptr<FxRequest>>& requests, bool untilAnswered,
                                     const char* what)
{
    auto settled = [&requests, untilAnswered] {
        return std::all_of(requests.begin(), requests.end(), [untilAnswered](const auto& request) {
            return untilAnswered ? request->Answered() : request->StopSettled();
        });
    };
    // Avoids building the description and entering the clock's wait when nothing is outstanding.
    if (settled()) {
        return;
    }
    std::string names;
    for (const auto& request : requests) {
        names += (names.empty() ? "" : ", ") + request->Text();
    }
    // The wait has no time limit. It ends when all requests are settled, or with another result
    // once the machine has gone quiet, and only then are the reports below made.
    WaitResult result = Clock().WaitUntil(settled, std::nullopt,
                                          std::string(what) + " of " + queue_.Describe() + ": " + names, true);
    if (result == WaitResult::Signaled) {
        return;
    }
    for (const auto& request : requests) {
        // Reports each request that is still open, except those whose StopUnanswered is set. The
        // method returns afterwards, so the power-down or purge goes on even with open requests.
        if ((untilAnswered ? !request->Answered() : !request->StopSettled()) && !request->StopUnanswered()) {
            ReportBreach("EvtIoStopCompleteOrStopAck", request->Text(), queue_.CreatedAt(),
                         std::string("the machine went quiet during the ") + what + " of " + queue_.Describe() +
                             ": the request was neither completed" +
                             (untilAnswered ? "" : " nor acknowledged") + " nor cancelled at its target");
        }
    }
}

// Closes the queue first, then asks the driver to stop what it owns, then waits. Setting the state
// and copying the list under one lock means that Admit can add no request between the two. Waiting
// requests stay where they are until PowerUp.
void QueueDispatch::PowerDown()
{
    if (!queue_.PowerManaged()) {
        return;
    }
    std::vector<std::shared_ptr<FxRequest>> owned;
    {
        std::lock_guard lock(mutex_);
        // A purge is final: neither PowerDown nor PowerUp replaces that state.
        if (power_ == Power::Purged) {
            return;
        }
        power_ = Power::Down;
        owned = OwnedLocked();
    }
    Stop(owned, WdfRequestStopActionSuspend);
    WaitUntilSettled(owned, false, "power-down");
}

// Reopens the queue, lets the driver resume what it kept and then presents what had waited. Both
// lists are made under the lock and worked through after it, since the callbacks may complete
// requests.
void QueueDispatch::PowerUp()
{
    constexpr CallSite site = CallSite::current();
    if (!queue_.PowerManaged()) {
        return;
    }
    std::vector<std::shared_ptr<FxRequest>> resumed;
    std::vector<std::shared_ptr<FxRequest>> presented;
    {
        std::lock_guard lock(mutex_);
        if (power_ == Power::Purged) {
            return;
        }
        power_ = Power::Up;
        for (const auto& request : OwnedLocked()) {
            if (request->StopAcknowledged()) {
                // Cleared so that the next power-down needs a fresh acknowledgement instead of
                // taking this one as its answer.
                request->ClearStopAcknowledgement();
                resumed.push_back(request);
            }
        }
        // Has to follow the change to Up, because MayPresentLocked refuses while the queue is
        // held. Requests the driver kept still count: a sequential queue with one of them takes
        // nothing here.
        presented = TakePresentableLocked();
    }
    if (PFN_WDF_IO_QUEUE_IO_RESUME resume = queue_.Config().EvtIoResume) {
        for (const auto& request : resumed) {
            // The driver may have completed a kept request since the lock was released, and it
            // must not be resumed then.
            if (!request->Gone()) {
                Machine::Current().Checks().OnCallbackEnter();
                resume(queue_.HandleAs<WDFQUEUE>(), request->HandleAs<WDFREQUEST>());
                Machine::Current().Checks().OnCallbackReturn("EvtIoResume", site);
            }
        }
    }
    // Presented on the calling thread, after the resume callbacks, and not through the queue's
    // worker.
    for (const auto& request : presented) {
        Present(request);
    }
}

// Closes the queue for good, whether or not it is power-managed. Waiting requests are completed
// here; owned ones are first offered to EvtIoStop, then cancelled where that is possible, and then
// waited for.
void QueueDispatch::Purge()
{
    std::deque<std::shared_ptr<FxRequest>> waiting;
    std::vector<std::shared_ptr<FxRequest>> owned;
    {
        std::lock_guard lock(mutex_);
        power_ = Power::Purged;
        // Emptied in the same locked step that sets the state. Admit refuses from then on, so no
        // new arrival can be left behind in waiting_.
        waiting.swap(waiting_);
        owned = OwnedLocked();
    }
    // A request that was presented before and came back to the queue is
    // cancelled; one never presented finds its device going.
    for (const auto& request : waiting) {
        request->CompleteByFramework(request->RequeueAsked() ? STATUS_CANCELLED : STATUS_DELETE_PENDING);
    }
    Stop(owned, WdfRequestStopActionPurge);
    for (const auto& request : owned) {
        request->CancelForPurge();
    }
    // An acknowledgement does not end this wait, as it would for a power-down: the driver may not
    // keep a request through a purge.
    WaitUntilSettled(owned, true, "purge");
}

// Cancels the requests of one file object and leaves the queue's power state and the other files'
// requests as they are.
void QueueDispatch::CancelForFile(WDFFILEOBJECT fileObject)
{
    std::vector<std::shared_ptr<FxRequest>> waiting;
    std::vector<std::shared_ptr<FxRequest>> owned;
    {
        std::lock_guard lock(mutex_);
        const auto ofFile = [fileObject](const std::shared_ptr<FxRequest>& request) {
            return request->FileObject() == fileObject;
        };
        // The copy has to come before the erase, which drops the list's own pointers. Owned
        // requests are only copied: they stay in owned_ until OnRequestGone removes them, so their
        // slots remain taken until then.
        std::copy_if(waiting_.begin(), waiting_.end(), std::back_inserter(waiting), ofFile);
        std::erase_if(waiting_, ofFile);
        std::copy_if(owned_.begin(), owned_.end(), std::back_inserter(owned), ofFile);
    }
    for (const auto& request : waiting) {
        request->CompleteByFramework(STATUS_CANCELLED);
    }
    // Only what the driver made cancelable is cancelled; a request it
    // sent on stays with the target and holds the file until it returns.
    for (const auto& request : owned) {
        request->CancelForPurge();
    }
}

// The last step for a queue: it closes like Purge but neither calls EvtIoStop nor waits. What is
// still waiting gets an answer, and what the driver still owns is reported and then completed.
void QueueDispatch::OnCleanup()
{
    std::deque<std::shared_ptr<FxRequest>> waiting;
    std::vector<std::shared_ptr<FxRequest>> owned;
    {
        std::lock_guard lock(mutex_);
        // Set before the worker is destroyed, so that its remaining tasks find the queue purged
        // and complete their requests instead of presenting them.
        power_ = Power::Purged;
        waiting.swap(waiting_);
        owned = OwnedLocked();
    }
    std::unique_ptr<WorkQueue> worker;
    {
        std::lock_guard lock(workerMutex_);
        // Taken out under workerMutex_ but destroyed after both locks are released, because the
        // tasks that still run need mutex_ themselves.
        worker.swap(worker_);
    }
    worker.reset();  // what it was about to present runs first
    for (const auto& request : waiting) {
        request->CompleteByFramework(STATUS_DELETE_PENDING);
    }
    // RequestCompleted: the driver let go of these without completing,
    // sending or acknowledging them; the client still gets an answer.
    for (const auto& request : owned) {
        // Read only after the worker is gone, so requests its last tasks completed are no longer
        // in this state. Those sent on or acknowledged are passed over as well.
        if (request->State() == RequestState::Owned) {
            ReportBreach("RequestCompleted", request->Text(), queue_.CreatedAt(),
                         "the request was presented by " + queue_.Describe() +
                             " and is still owned by the driver as its device goes; it was never completed, sent "
                             "or acknowledged");
            request->CompleteByFramework(STATUS_CANCELLED);
        }
    }
}

}  // namespace vxa::fx
