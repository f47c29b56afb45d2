// Requests: ownership and the verifier's view of it, buffers, completion,
// cancellation and stop acknowledgement. Sending is in request_send.cpp.
#include "platform/framework/request.h"
#include "platform/framework/lookaside.h"

#include <algorithm>
#include <cstdio>

#include "platform/framework/device_io.h"
#include "platform/framework/impl.h"
#include "platform/framework/target.h"
#include "platform/host/text.h"

namespace vxa::fx {
namespace {

Scheduler& Clock() { return Machine::Current().Clock(); }

// The return after the switch serves a value outside the listed ones, which a C enumeration can
// hold; it reads as "other" too.
const char* TypeText(WDF_REQUEST_TYPE type)
{
    switch (type) {
    case WdfRequestTypeCreate:
        return "create";
    case WdfRequestTypeClose:
        return "close";
    case WdfRequestTypeRead:
        return "read";
    case WdfRequestTypeWrite:
        return "write";
    case WdfRequestTypeDeviceControl:
        return "device control";
    case WdfRequestTypeDeviceControlInternal:
        return "internal device control";
    case WdfRequestTypeCleanup:
        return "cleanup";
    case WdfRequestTypeOther:
        return "other";
    }
    return "other";
}

WDF_REQUEST_TYPE TypeOfMajor(IoMajor major)
{
    switch (major) {
    case IoMajor::Create:
        return WdfRequestTypeCreate;
    case IoMajor::Close:
        return WdfRequestTypeClose;
    case IoMajor::Cleanup:
        return WdfRequestTypeCleanup;
    case IoMajor::Read:
        return WdfRequestTypeRead;
    case IoMajor::Write:
        return WdfRequestTypeWrite;
    case IoMajor::DeviceControl:
        return WdfRequestTypeDeviceControl;
    case IoMajor::InternalDeviceControl:
        return WdfRequestTypeDeviceControlInternal;
    }
    return WdfRequestTypeOther;
}

}  // namespace

WDF_REQUEST_TYPE RequestTypeOf(IoMajor major) { return TypeOfMajor(major); }

// Taking the larger value keeps the level from being lowered around a callback: a thread at
// PASSIVE_LEVEL (0) gets DISPATCH_LEVEL (2), while one already at 5 stays at 5.
KIRQL CallbackIrql() { return std::max<KIRQL>(CurrentThread().irql, DISPATCH_LEVEL); }

// ---------------------------------------------------------------- memory
FxRequestMemory::FxRequestMemory(const CallSite& site, const std::shared_ptr<FxRequest>& request, PVOID buffer,
                                 SIZE_T size)
    : FxMemory(site, buffer, size), request_(request)
{
}

// Memory with no owning request is open to use. For a request's buffer the answer is the request's
// own state, and a false result has already been reported by CheckUsable, so the caller just gives
// up.
bool FxMemory::CheckAccess(const std::shared_ptr<FxRequest>& owner, const char* call, const CallSite& site)
{
    return owner == nullptr || owner->CheckUsable(call, site);
}

// ---------------------------------------------------------------- the request
FxRequest::FxRequest(const CallSite& site, std::shared_ptr<IoPacket> packet, std::weak_ptr<FxQueue> queue,
                     WDFQUEUE queueHandle, WDFFILEOBJECT fileObject)
    : Object(kType, site),
      origin_(RequestOrigin::Presented),
      packet_(std::move(packet)),
      queue_(std::move(queue)),
      queueHandle_(queueHandle),
      fileObject_(fileObject),
      state_(RequestState::Queued)
{
}

// A created request has no queue to wait in, so it starts as Owned. Its packet_ stays null, which
// is how the rest of the class tells that it has no client, no buffers of its own and nothing to
// complete.
FxRequest::FxRequest(const CallSite& site, CCHAR stackCount)
    : Object(kType, site), origin_(RequestOrigin::Created), state_(RequestState::Owned)
{
    createdIrp_.StackCount = stackCount;
    // An IRP not yet sent stands one above its highest stack location, and sending it steps down
    // into the first one. With a stackCount of 2 this is 3, and the first driver called runs at
    // location 2.
    createdIrp_.CurrentLocation = static_cast<CCHAR>(stackCount + 1);
}

WDF_REQUEST_TYPE FxRequest::Type() const
{
    // packet_ is const, so it needs no lock; format_ can be replaced, so it does. Since this may
    // take mutex_, Text(), which calls it, is used here after the lock has been released.
    if (packet_ != nullptr) {
        return TypeOfMajor(packet_->major);
    }
    std::lock_guard lock(mutex_);
    return format_ ? TypeOfMajor(format_->major) : WdfRequestTypeOther;
}

// The pointer leads into the packet or into this object, so it is good no longer than the request
// is held.
PIRP FxRequest::Irp() { return packet_ != nullptr ? &packet_->irp : &createdIrp_; }

std::string FxRequest::Text() const { return Describe() + " (" + TypeText(Type()) + ")"; }

RequestState FxRequest::State() const
{
    std::lock_guard lock(mutex_);
    return state_;
}

// The result is null once the last shared owner has let go, so this cannot serve a request being
// destroyed.
std::shared_ptr<FxRequest> FxRequest::Self() const
{
    // Every request is made shared; this takes no table lock.
    return std::static_pointer_cast<FxRequest>(std::const_pointer_cast<Object>(weak_from_this().lock()));
}

bool FxRequest::CheckUsable(const char* call, const CallSite& site)
{
    // The usual case is decided by one atomic load. It is a look at one moment: the state may
    // change right after it.
    if (state_.load() == RequestState::Owned) {
        return true;
    }
    // The state is read again under the lock, together with sentTo_, so that the report names a
    // target that fits the state it describes.
    RequestState state;
    std::string where;
    {
        std::lock_guard lock(mutex_);
        state = state_;
        if (sentTo_ != nullptr) {
            where = sentTo_->Text();
        }
    }
    std::string detail;
    switch (state) {
    // The request became the driver's between the two looks, for instance because its send
    // returned, so there is no breach to report.
    case RequestState::Owned:
        return true;
    case RequestState::Sent:
        detail = std::string(call) + " touched the request while it is sent to " + where +
                 "; it is the target's until the send returns";
        break;
    case RequestState::Queued:
        detail = std::string(call) + " touched the request while it waits in its queue";
        break;
    case RequestState::Completed:
        detail = std::string(call) + " touched the request after it was completed";
        break;
    }
    ReportBreach("InvalidReqAccess", Text(), site, detail);
    return false;
}

bool FxRequest::RequeueAsked() const
{
    std::lock_guard lock(mutex_);
    return requeue_;
}

bool FxRequest::IsCancelable() const
{
    std::lock_guard lock(mutex_);
    return cancelable_;
}

bool FxRequest::IsCanceled() const
{
    std::lock_guard lock(mutex_);
    return cancelRequested_;
}

// ---------------------------------------------------------------- presentation
bool FxRequest::WatchClientCancel()
{
    // The packet gets a shared reference to the request along with the handler, and the handler
    // casts back to the same type that was passed in.
    bool watching = packet_->SetCancelFunction(
        [](IoPacket&, const std::shared_ptr<void>& request) { static_cast<FxRequest*>(request.get())->OnClientCancel(); },
        Self());
    // The cancel came before the handler was in place, so OnClientCancel does not record it.
    // Recording it here lets IsCanceled and a later MarkCancelable see it.
    if (!watching) {
        std::lock_guard lock(mutex_);
        cancelRequested_ = true;
    }
    return watching;
}

void FxRequest::OnPresented()
{
    std::lock_guard lock(mutex_);
    state_ = RequestState::Owned;
    // A requeue asked for in an earlier stop must not count for this presentation. OnRequeued
    // leaves the flag alone, so RequeueAsked still answers true while the request is back in the
    // queue.
    requeue_ = false;
}

void FxRequest::OnRequeued()
{
    std::lock_guard lock(mutex_);
    state_ = RequestState::Queued;
}

// ---------------------------------------------------------------- buffers and parameters
NTSTATUS FxRequest::RetrieveMemory(bool output, std::shared_ptr<FxRequestMemory>* memory)
{
    // The memory object is made by the framework, so this place stands as its call site rather
    // than one in the driver.
    constexpr CallSite site = CallSite::current();
    if (packet_ == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;  // a created request has no buffers of its own
    }
    // The direction must fit the request: a read has just an output buffer to fill, a write just
    // an input buffer to take from, and control codes may have either. The others carry no data.
    switch (packet_->major) {
    case IoMajor::Read:
        if (!output) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        break;
    case IoMajor::Write:
        if (output) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        break;
    case IoMajor::DeviceControl:
    case IoMajor::InternalDeviceControl:
        break;
    case IoMajor::Create:
    case IoMajor::Close:
    case IoMajor::Cleanup:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    PVOID buffer = output ? packet_->outputBuffer : packet_->inputBuffer;
    ULONG length = output ? packet_->outputLength : packet_->inputLength;
    // A control code sent with no output buffer, or with a length of 0, ends here when output is
    // asked for, so no memory object of zero size is made.
    if (buffer == nullptr || length == 0) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // The lock is held from the look at the cache until the object is stored, so two threads
    // retrieving the same buffer at once get one object between them.
    std::lock_guard lock(mutex_);
    auto& cached = output ? outputMemory_ : inputMemory_;
    if (cached == nullptr) {
        // The new object refers back to the request weakly. A strong reference would form a cycle
        // with the cached pointer, and neither would be freed.
        auto made = MakeShared<FxRequestMemory>(site, Self(), buffer, length);
        made->SetFrameworkOwned(true);
        NTSTATUS status = Objects().Insert(made, nullptr, this, "WdfRequestRetrieveMemory", site, {},
                                           "InvalidReqAccess");
        // On failure the cache stays empty and the caller's pointer is not written, so a later
        // retrieval starts afresh.
        if (!NT_SUCCESS(status)) {
            return status;
        }
        cached = std::move(made);
    }
    *memory = cached;
    return STATUS_SUCCESS;
}

std::shared_ptr<FxMemory> FxRequest::OwnMemory(bool output)
{
    std::shared_ptr<FxRequestMemory> memory;
    // The reason for a failure is dropped: asking a read for its input buffer gives null just as a
    // missing buffer does.
    return NT_SUCCESS(RetrieveMemory(output, &memory)) ? memory : nullptr;
}

void FxRequest::GetParameters(WDF_REQUEST_PARAMETERS* parameters) const
{
    // The caller's Size is saved first, because the reset on the next line clears the whole
    // structure, and it is put back afterwards.
    USHORT size = parameters->Size;
    *parameters = WDF_REQUEST_PARAMETERS{};
    parameters->Size = size;
    // Type() may take mutex_ itself, so it is called before the lock below.
    parameters->Type = Type();
    IoMajor major;
    ULONG code;
    ULONG inputLength;
    ULONG outputLength;
    // A client's packet supplies no offset here, so a presented read or write reports 0; a
    // formatted request replaces it with its own.
    LONGLONG offset = 0;
    if (packet_ != nullptr) {
        major = packet_->major;
        code = packet_->ioControlCode;
        inputLength = packet_->inputLength;
        outputLength = packet_->outputLength;
    } else {
        std::lock_guard lock(mutex_);
        // A created request that was not formatted yet is reported as type "other" with the
        // parameters left at zero.
        if (!format_) {
            return;
        }
        major = format_->major;
        code = format_->ioControlCode;
        inputLength = format_->inputLength;
        outputLength = format_->outputLength;
        offset = format_->deviceOffset;
    }
    switch (major) {
    case IoMajor::Read:
        // Lengths follow the buffer that is used: a read of 512 bytes has outputLength 512 and
        // inputLength 0, and reports 512. A write takes inputLength instead.
        parameters->Parameters.Read.Length = outputLength;
        parameters->Parameters.Read.DeviceOffset = offset;
        break;
    case IoMajor::Write:
        parameters->Parameters.Write.Length = inputLength;
        parameters->Parameters.Write.DeviceOffset = offset;
        break;
    case IoMajor::DeviceControl:
    case IoMajor::InternalDeviceControl:
        parameters->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
        parameters->Parameters.DeviceIoControl.InputBufferLength = inputLength;
        parameters->Parameters.DeviceIoControl.IoControlCode = code;
        break;
    case IoMajor::Create:
    case IoMajor::Close:
    case IoMajor::Cleanup:
        break;
    }
}

// ---------------------------------------------------------------- completion
void FxRequest::Complete(NTSTATUS status, std::optional<ULONG_PTR> information, const CallSite& site)
{
    // A rule still empty after the locked block means the completion goes on. A rule that was set
    // refuses it and leaves the state as it was. Reports wait until the lock is released, since
    // Text() may need it.
    std::string rule;
    std::string detail;
    std::vector<std::pair<std::string, std::string>> warnings;  // reported, and the completion goes on
    ULONG_PTR completeWith = 0;
    {
        std::lock_guard lock(mutex_);
        // The cancel routine is expected to complete the request from inside its own call.
        // Comparing threads tells that completion from one racing with it elsewhere.
        const bool inCancelRoutine = cancelRoutineThread_ == &CurrentThread();
        // This comes before the state checks because a created request is normally Owned and would
        // pass them; Finish would then use packet_, which is null for it.
        if (origin_ == RequestOrigin::Created) {
            rule = "ReqDelete";
            detail = "a request the driver created is deleted, never completed";
        } else if (state_ == RequestState::Completed) {
            rule = "DoubleCompletion";
            detail = "the request was already completed";
        } else if (state_ == RequestState::Sent) {
            rule = "InvalidReqAccess";
            detail = "completed while it is sent to " + (sentTo_ != nullptr ? sentTo_->Text() : std::string("a target")) +
                     "; the completion routine completes it once the target is done";
        } else if (state_ == RequestState::Queued) {
            rule = "InvalidReqAccess";
            detail = "completed while it waits in its queue";
        } else if (cancelRoutineCalled_ && !inCancelRoutine && cancelRoutineThread_ != nullptr) {
            // The routine is running on another thread and completes it.
            rule = unmarkReportedCancel_ ? "ReqNotCanceled" : "CompleteCanceledReq";
            detail = "completed while its cancel routine runs on another thread; that routine alone completes it";
        } else {
            // Reported, but the completion goes on: with the cancel routine
            // done or never to run, completing leaves nothing to race with.
            if (cancelRoutineCalled_ && !inCancelRoutine) {
                // Here the routine has returned without completing the request, since
                // cancelRoutineThread_ is null again. While it still runs on another thread, the
                // branch above refuses the call.
                warnings.emplace_back(unmarkReportedCancel_ ? "ReqNotCanceled" : "CompleteCanceledReq",
                                      unmarkReportedCancel_
                                          ? "completed although unmarking reported that its cancellation had begun"
                                          : "its cancel routine was called, so that routine alone completes it");
            } else if (cancelable_) {
                warnings.emplace_back("ReqNotCanceled",
                                      "completed while still cancelable; WdfRequestUnmarkCancelable comes first");
            }
            if (markReportedCancel_ && status != STATUS_CANCELLED) {
                warnings.emplace_back("MarkCancelableCancelled",
                                      "marking reported the request cancelled, so it completes with "
                                      "STATUS_CANCELLED, not " + StatusName(status));
            }
            if (refusedSendStatus_ && status != *refusedSendStatus_) {
                warnings.emplace_back("ReqSendFail", "after a refused send the request completes with the status of "
                                                     "WdfRequestGetStatus, " +
                                                         StatusName(*refusedSendStatus_) + ", not " +
                                                         StatusName(status));
            }
            // The state changes under the same lock as the checks, so of two threads completing at
            // once one gets through and the other finds Completed and is reported.
            state_ = RequestState::Completed;
            // A value given with the call wins, even 0. Without one, what SetInformation stored is
            // used: after SetInformation(64), a plain completion reports 64.
            completeWith = information.value_or(information_);
            if (const std::optional<ULONG> limit = InformationLimit(); limit && completeWith > *limit) {
                // The I/O manager would copy that many bytes out of a buffer this small.
                warnings.emplace_back("InformationWithinBuffer",
                                      "completed with Information " + std::to_string(completeWith) +
                                          " beyond its " + std::to_string(*limit) + "-byte " +
                                          (packet_->major == IoMajor::Write ? "input" : "output") + " buffer");
                // With a 16-byte output buffer and Information 20, the breach is reported and the
                // client is told 16.
                completeWith = *limit;
            }
        }
    }
    if (!rule.empty()) {
        ReportBreach(rule, Text(), site, detail);
        return;
    }
    for (const auto& [warning, text] : warnings) {
        ReportBreach(warning, Text(), site, text);
    }
    // Finish takes mutex_ itself and calls the queue and the client, so it has to run after the
    // lock is gone.
    Finish(status, completeWith, site);
}

// Complete calls this with mutex_ held, so it must not take the lock; it reads the const packet_
// and nothing else of the request. No value means that no limit is checked.
std::optional<ULONG> FxRequest::InformationLimit() const
{
    if (packet_ == nullptr) {
        return std::nullopt;
    }
    switch (packet_->major) {
    case IoMajor::Write:
        return packet_->inputLength;
    case IoMajor::Read:
    case IoMajor::DeviceControl:
    case IoMajor::InternalDeviceControl:
        return packet_->outputLength;
    case IoMajor::Create:
    case IoMajor::Close:
    case IoMajor::Cleanup:
        return std::nullopt;
    }
    return std::nullopt;
}

void FxRequest::CompleteByFramework(NTSTATUS status)
{
    {
        std::lock_guard lock(mutex_);
        // Unlike Complete, this accepts a request still Queued and stays silent when there is
        // nothing to do. A sent request is skipped because it is the target's.
        if (state_ == RequestState::Completed || state_ == RequestState::Sent) {
            return;
        }
        state_ = RequestState::Completed;
    }
    // No driver call stands behind this completion, so the site where the request was created is
    // used.
    Finish(status, 0, CreatedAt());
}

void FxRequest::HoldFile(std::shared_ptr<FxFileObject> file)
{
    // Finish gives this reference back. It swaps heldFile_ out under the lock, so the reference is
    // returned once.
    file->Reference();
    std::lock_guard lock(mutex_);
    heldFile_ = std::move(file);
}

// The caller must have set Completed under mutex_ first, which is what keeps this from running
// twice. It must also hold its own reference to the request, because members are still used after
// the handle has been deleted.
void FxRequest::Finish(NTSTATUS status, ULONG_PTR information, const CallSite& site)
{
    std::shared_ptr<FxFileObject> heldFile;
    {
        std::lock_guard lock(mutex_);
        cancelable_ = false;
        cancelRoutine_ = nullptr;
        // Dropping the format also lets go of the memory objects it holds for its buffers.
        format_.reset();
        // The file is moved to a local so that its Dereference runs without the lock.
        heldFile.swap(heldFile_);
    }
    // Set before the queue is told, so that whatever the queue checks in OnRequestGone already
    // finds the request gone.
    gone_.store(true);
    packet_->ClearCancelHandler();
    // The request holds its queue weakly; if the queue no longer exists there is nobody to tell.
    if (auto queue = QueueObject()) {
        queue->Dispatcher().OnRequestGone(*this);
    }
    // The handle dies with the completion; a later use is a use of a
    // completed request.
    Objects().Delete(Handle(), site, false, "InvalidReqAccess");
    // The file object is let go before the client learns of the completion,
    // as the I/O manager's completion does in the requester's thread: a
    // close the client makes next finds no request holding it.
    if (heldFile != nullptr) {
        heldFile->Dereference();
    }
    packet_->Complete(status, information);
    // Set after the packet completes, not along with gone_: a wait that looks at Answered() must
    // not end before the client has its answer.
    answered_.store(true);
    // One wake for all of it: what a wait may be for (the request gone, its
    // file let go, the answer) holds by now, and nothing above waits.
    Clock().Notify();
}

void FxRequest::SetInformation(ULONG_PTR information)
{
    std::lock_guard lock(mutex_);
    information_ = information;
}

NTSTATUS FxRequest::Status(const CallSite& site)
{
    {
        std::lock_guard lock(mutex_);
        // Only the pair of Sent and not synchronous is refused. In any other state the stored
        // value is returned, which starts as STATUS_SUCCESS.
        if (state_ != RequestState::Sent || sendMode_ == SendMode::Synchronous) {
            return status_;
        }
    }
    ReportBreach("RequestGetStatusValid", Text(), site,
                 "the status was read while the request is sent; it is valid after a refused or synchronous send, "
                 "or once the completion routine runs");
    return STATUS_PENDING;
}

// ---------------------------------------------------------------- cancellation
NTSTATUS FxRequest::MarkCancelable(PFN_WDF_REQUEST_CANCEL routine, bool reportCancelled, const CallSite& site)
{
    if (routine == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (origin_ == RequestOrigin::Created) {
        return STATUS_INVALID_DEVICE_REQUEST;  // only a client's request can be cancelled
    }
    bool twice = false;
    bool runNow = false;
    NTSTATUS status = STATUS_SUCCESS;
    {
        std::lock_guard lock(mutex_);
        // A routine that was ever called counts as marked for good, even after it returned, so it
        // cannot be called a second time through a new mark.
        if (cancelable_ || cancelRoutineCalled_) {
            twice = true;
        } else if (cancelRequested_ && reportCancelled) {
            // Not marked; the driver completes it with STATUS_CANCELLED.
            markReportedCancel_ = true;
            status = STATUS_CANCELLED;
        } else if (cancelRequested_) {
            // cancelable_ stays false here: the routine is claimed at once, so a client's cancel
            // or a purge arriving now finds nothing left to call.
            cancelRoutine_ = routine;
            cancelRoutineCalled_ = true;
            cancelRoutineThread_ = &CurrentThread();  // claimed: running from here on
            runNow = true;
        } else {
            cancelRoutine_ = routine;
            cancelable_ = true;
        }
    }
    if (twice) {
        ReportBreach("MarkCancOnCancReq", Text(), site, "the request is already marked cancelable");
        return STATUS_INVALID_DEVICE_STATE;
    }
    // The routine runs outside the lock because it normally completes the request, which takes
    // mutex_. The caller then gets STATUS_SUCCESS although the request may already be completed,
    // so success does not mean that the driver still has it.
    if (runNow) {
        // Already cancelled: the routine runs before the mark returns.
        RunCancelRoutine(routine);
    }
    return status;
}

NTSTATUS FxRequest::UnmarkCancelable(const CallSite& site)
{
    (void)site;
    std::lock_guard lock(mutex_);
    // This check must come first. Claiming the routine clears cancelable_, so with the order
    // reversed a cancel under way would be answered with STATUS_INVALID_DEVICE_REQUEST, and the
    // driver would not learn that the routine has taken over.
    if (cancelRoutineCalled_) {
        // Never waits for the routine: it completes the request.
        unmarkReportedCancel_ = true;
        return STATUS_CANCELLED;
    }
    if (!cancelable_) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // From here on a client's cancel is merely remembered, and the driver may complete the request
    // itself.
    cancelable_ = false;
    cancelRoutine_ = nullptr;
    return STATUS_SUCCESS;
}

void FxRequest::OnClientCancel()
{
    // At most twice round: a request presented between the two looks is
    // handled as a presented one.
    for (int attempt = 0; attempt < 2; ++attempt) {
        RequestState state;
        PFN_WDF_REQUEST_CANCEL routine = nullptr;
        std::shared_ptr<SentIo> io;
        std::shared_ptr<FxIoTarget> target;
        {
            std::lock_guard lock(mutex_);
            // Recorded in whatever state the request is, so a request that cannot be cancelled now
            // still shows it through IsCanceled and at a later mark.
            cancelRequested_ = true;
            state = state_;
            // Claiming under the lock settles the race with UnmarkCancelable and CancelForPurge:
            // whichever gets the lock first wins, and the others see cancelable_ false or the
            // routine already called.
            if (state == RequestState::Owned && cancelable_ && !cancelRoutineCalled_) {
                routine = cancelRoutine_;
                cancelRoutineCalled_ = true;
                cancelRoutineThread_ = &CurrentThread();  // claimed: running from here on
                cancelable_ = false;
            }
            // Copies keep the target and the sent I/O alive once the lock is released, even if the
            // send returns meanwhile.
            io = sent_;
            target = sentTo_;
        }
        switch (state) {
        case RequestState::Queued:
            if (auto queue = QueueObject(); queue != nullptr && !queue->Dispatcher().OnCancelledWhileWaiting(Self())) {
                // The queue had presented the request already. The first look saw Queued; the
                // second normally sees Owned and can call a cancel routine marked in between.
                continue;
            }
            return;
        case RequestState::Owned:
            if (routine != nullptr) {
                RunCancelRoutine(routine);
            }
            return;
        case RequestState::Sent:
            if (target != nullptr && io != nullptr) {
                target->Cancel(io);
            }
            return;
        case RequestState::Completed:
            return;
        }
    }
}

void FxRequest::CancelForPurge()
{
    PFN_WDF_REQUEST_CANCEL routine = nullptr;
    {
        std::lock_guard lock(mutex_);
        // A request that is not cancelable is left to the driver. The purge still waits for it, as
        // it does for one whose routine is already running.
        if (state_ != RequestState::Owned || !cancelable_ || cancelRoutineCalled_) {
            return;
        }
        routine = cancelRoutine_;
        // No client asked for this cancel, but the flag is set so that IsCanceled agrees with the
        // routine being called.
        cancelRequested_ = true;
        cancelRoutineCalled_ = true;
        cancelRoutineThread_ = &CurrentThread();  // claimed: running from here on
        cancelable_ = false;
    }
    RunCancelRoutine(routine);
}

// The caller must have claimed the routine under mutex_, by setting cancelRoutineCalled_ and
// cancelRoutineThread_, and must hold a reference: the routine may complete the request, and the
// lock is taken again afterwards.
void FxRequest::RunCancelRoutine(PFN_WDF_REQUEST_CANCEL routine)
{
    constexpr CallSite site = CallSite::current();
    {
        IrqlScope raised(CallbackIrql());
        Machine::Current().Checks().OnCallbackEnter();
        routine(HandleAs<WDFREQUEST>());
        Machine::Current().Checks().OnCallbackReturn("EvtRequestCancel", site);
    }
    std::lock_guard lock(mutex_);
    // With the thread cleared, Complete no longer refuses a completion from elsewhere; it reports
    // a warning and goes on.
    cancelRoutineThread_ = nullptr;
}

// ---------------------------------------------------------------- stop
void FxRequest::RunStop(PFN_WDF_IO_QUEUE_IO_STOP callback, WDFQUEUE queue, ULONG flags)
{
    constexpr CallSite site = CallSite::current();
    {
        std::lock_guard lock(mutex_);
        // StopAcknowledge accepts a call from this thread alone, and just until the pointer is
        // cleared below.
        stopThread_ = &CurrentThread();
        cancelledInStop_ = false;
    }
    {
        IrqlScope raised(CallbackIrql());
        Machine::Current().Checks().OnCallbackEnter();
        callback(queue, HandleAs<WDFREQUEST>(), flags);
        Machine::Current().Checks().OnCallbackReturn("EvtIoStop", site);
    }
    bool settled = false;
    {
        std::lock_guard lock(mutex_);
        stopThread_ = nullptr;
        // An acknowledgement left from an earlier stop would count as an answer here, so
        // ClearStopAcknowledgement has to come before a new stop. A request completed inside the
        // callback is settled by its state.
        settled = cancelledInStop_ || stopAcknowledged_.load() || state_ == RequestState::Completed;
    }
    // The static rule: settled before EvtIoStop returns, even where the
    // request would end on its own later.
    if (!settled) {
        stopUnanswered_.store(true);
        ReportBreach("EvtIoStopCompleteOrStopAck", Text(), site,
                     "EvtIoStop returned without completing the request, acknowledging the stop or cancelling it "
                     "at its target");
    }
}

void FxRequest::StopAcknowledge(bool requeue, const CallSite& site)
{
    std::string rule;
    std::string detail;
    {
        std::lock_guard lock(mutex_);
        // The thread is compared, not just the fact that a stop is running, so an acknowledgement
        // from another thread is refused even while EvtIoStop is still in progress.
        if (stopThread_ != &CurrentThread()) {
            rule = "StopAckWithinEvtIoStop";
            detail = "WdfRequestStopAcknowledge was called outside the queue's EvtIoStop for this request";
        } else if (requeue && state_ == RequestState::Sent) {
            rule = "InvalidReqAccess";
            detail = "a request still sent to a target cannot go back to its queue";
        } else {
            // Stored before stopAcknowledged_ is set, so that whoever sees the acknowledgement
            // also finds the right answer in RequeueAsked.
            requeue_ = requeue;
        }
    }
    if (!rule.empty()) {
        ReportBreach(rule, Text(), site, detail);
        return;
    }
    stopAcknowledged_.store(true);
    if (requeue) {
        if (auto queue = QueueObject()) {
            queue->Dispatcher().Requeue(Self());
        }
    }
    // Wakes waits on the scheduler so that they look at StopSettled() again; without it a
    // power-down could sleep on although its condition holds.
    Clock().Notify();
}

bool FxRequest::VetoDriverDelete(const CallSite& site)
{
    // Returning true refuses the delete. A request in any other state may go, including a created
    // one whose send has returned.
    if (State() != RequestState::Sent) {
        return false;
    }
    ReportBreach("InvalidReqAccess", Text(), site,
                 "the request was deleted while it is sent; it is deleted once its send returned");
    return true;
}

void FxRequest::OnCleanup()
{
    // Deleted with its parent while sent: the target still has it, and its
    // completion routine must not run on a deleted handle.
    std::shared_ptr<SentIo> io;
    std::shared_ptr<FxIoTarget> target;
    {
        std::lock_guard lock(mutex_);
        // Cleared before the cancel below, because cancelling may bring the send back at once, and
        // its return must already find no routine to call.
        completionRoutine_ = nullptr;
        io = sent_;
        target = sentTo_;
    }
    if (io != nullptr && target != nullptr) {
        target->Cancel(io);
    }
}

// ---------------------------------------------------------------- lookup
std::shared_ptr<FxRequest> FindRequest(WDFREQUEST handle, const char* call, const CallSite& site,
                                       const char* afterCompletion)
{
    // A live request, the common case: one lookup, nothing to report.
    if (ObjectPtr live = Objects().PeekUsable(WdfObjectFromHandle(handle), ObjectType::Request)) {
        return std::static_pointer_cast<FxRequest>(std::move(live));
    }
    // The object itself may no longer exist, so the report is built from the record kept for the
    // deleted handle, which also tells where it was deleted.
    if (auto deleted = Objects().Deleted(WdfObjectFromHandle(handle), ObjectType::Request);
        deleted && !deleted->afterDeleteRule.empty()) {
        // The text is "WDFREQUEST " (11 characters) and a pointer, at most 18 with a 0x prefix on
        // a 64-bit system, so 30 bytes with the terminator fit in 40.
        char text[40];
        std::snprintf(text, sizeof(text), "WDFREQUEST %p", static_cast<void*>(handle));
        // A caller's own rule takes the place of the recorded one, so a call can report a second
        // completion under a different rule than a plain use.
        ReportBreach(afterCompletion != nullptr ? afterCompletion : deleted->afterDeleteRule.c_str(), text, site,
                     std::string(call) + " touched the request after it was completed at " +
                         FormatSite(deleted->deletedAt));
        return nullptr;
    }
    // What is left is a handle that is neither a live request nor one recorded with such a rule;
    // the general lookup reports it and returns null.
    return Objects().Get<FxRequest>(handle, call, site);
}

}  // namespace vxa::fx
