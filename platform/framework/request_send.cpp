// Formatting and sending requests: the packet a target's device receives,
// the verifier's rules of sending, what the completion routine is told,
// synchronous sends and reuse.
#include <algorithm>

#include "platform/framework/impl.h"
#include "platform/framework/lookaside.h"
#include "platform/framework/request.h"
#include "platform/framework/target.h"

namespace vxa::fx {
namespace {

// A null memory gives a null handle, which is what the completion parameters carry for a side of
// the request without memory.
WDFMEMORY HandleOf(const std::shared_ptr<FxMemory>& memory)
{
    return memory != nullptr ? memory->HandleAs<WDFMEMORY>() : nullptr;
}

// Lengths and offsets come from the format, while the status and the information come from the
// finished send. A read formatted for 512 bytes that returns 100 reports Length 512 and
// IoStatus.Information 100.
WDF_REQUEST_COMPLETION_PARAMS ParamsFor(const SendFormat& format, NTSTATUS status, ULONG_PTR information)
{
    WDF_REQUEST_COMPLETION_PARAMS params{};
    params.Size = WDF_REQUEST_COMPLETION_PARAMS_SIZE;
    params.Type = RequestTypeOf(format.major);
    params.IoStatus.Status = status;
    params.IoStatus.Information = information;
    switch (format.major) {
    case IoMajor::Read:
        params.Parameters.Read.Buffer = HandleOf(format.outputMemory);
        params.Parameters.Read.Length = format.outputLength;
        params.Parameters.Read.Offset = format.outputOffset;
        break;
    case IoMajor::Write:
        params.Parameters.Write.Buffer = HandleOf(format.inputMemory);
        params.Parameters.Write.Length = format.inputLength;
        params.Parameters.Write.Offset = format.inputOffset;
        break;
    case IoMajor::DeviceControl:
    case IoMajor::InternalDeviceControl:
        params.Parameters.Ioctl.IoControlCode = format.ioControlCode;
        params.Parameters.Ioctl.Input.Buffer = HandleOf(format.inputMemory);
        params.Parameters.Ioctl.Input.Offset = format.inputOffset;
        params.Parameters.Ioctl.Output.Buffer = HandleOf(format.outputMemory);
        params.Parameters.Ioctl.Output.Offset = format.outputOffset;
        params.Parameters.Ioctl.Output.Length = format.outputLength;
        break;
    // These types carry no buffers, so the zeroed Parameters union stays as it is and only the
    // type and IoStatus are filled in.
    case IoMajor::Create:
    case IoMajor::Close:
    case IoMajor::Cleanup:
        break;
    }
    return params;
}

}  // namespace

// ---------------------------------------------------------------- formatting
SendFormat FormatOfPacket(const IoPacket& packet)
{
    SendFormat format;
    format.major = packet.major;
    format.ioControlCode = packet.ioControlCode;
    format.inputBuffer = packet.inputBuffer;
    format.inputLength = packet.inputLength;
    format.outputBuffer = packet.outputBuffer;
    format.outputLength = packet.outputLength;
    return format;
}

// The send gets a packet of its own, so the target's result lands there and not in packet_, the
// one the request came with. Memories and offsets are left out; ParamsFor reads them from format_
// when the send is over.
std::shared_ptr<IoPacket> PacketOfFormat(const SendFormat& format)
{
    auto packet = MakeShared<IoPacket>();
    packet->major = format.major;
    packet->ioControlCode = format.ioControlCode;
    packet->inputBuffer = format.inputBuffer;
    packet->inputLength = format.inputLength;
    packet->outputBuffer = format.outputBuffer;
    packet->outputLength = format.outputLength;
    return packet;
}

void FxRequest::SetFormat(SendFormat format)
{
    // Replaces any earlier format as a whole. Takes mutex_ itself, so it is not to be called with
    // the lock held.
    std::lock_guard lock(mutex_);
    format_ = std::move(format);
}

void FxRequest::FormatUsingCurrentType()
{
    if (packet_ == nullptr) {
        // A created request has no current type to pass on.
        std::lock_guard lock(mutex_);
        format_.reset();
        return;
    }
    SendFormat format = FormatOfPacket(*packet_);
    // A side of zero length gets no memory object, so its handle in the completion parameters is
    // null. No target is set, which lets CheckSendLocked accept the format for whichever target
    // the request is sent to.
    format.inputMemory = format.inputLength != 0 ? OwnMemory(false) : nullptr;
    format.outputMemory = format.outputLength != 0 ? OwnMemory(true) : nullptr;
    SetFormat(std::move(format));
}

void FxRequest::SetCompletionRoutine(PFN_WDF_REQUEST_COMPLETION_ROUTINE routine, WDFCONTEXT context)
{
    std::lock_guard lock(mutex_);
    completionRoutine_ = routine;
    completionContext_ = context;
    // Ends the state after Reuse in which a missing routine is reported as ReqReuse; from here on
    // it would be ReqCompletionRoutine.
    reused_ = false;
}

// ---------------------------------------------------------------- the rules of a send
bool FxRequest::CheckSendLocked(const WDF_REQUEST_SEND_OPTIONS* options, SendMode mode, const FxIoTarget& target,
                                const CallSite& site, std::string* rule, std::string* detail)
{
    (void)site;
    const ULONG flags = options != nullptr ? options->Flags : 0;
    auto refuse = [&](const char* breached, std::string why) {
        *rule = breached;
        *detail = std::move(why);
        return false;
    };
    if (cancelable_) {
        return refuse("ReqMarkCancelableSend", "the request is still cancelable; it is unmarked before it is sent");
    }
    // Set by RefuseSend and cleared by Reuse. Reuse turns down presented requests, so for those
    // the only way on is to complete them.
    if (refusedSendStatus_) {
        return refuse("ReqSendFail", origin_ == RequestOrigin::Created
                                         ? "a refused request the driver created is deleted or reused, not sent again"
                                         : "a refused request is completed with the status of WdfRequestGetStatus, "
                                           "not sent again");
    }
    switch (mode) {
    case SendMode::Forget:
        // Masking out the send-and-forget bit leaves the other options; a timeout flag beside it,
        // for example, makes the result nonzero and the send is refused.
        if ((flags & ~WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET) != 0) {
            return refuse("SendAndForgetLimits", "send-and-forget takes no other send option");
        }
        if (origin_ == RequestOrigin::Created) {
            return refuse("SendAndForgetLimits", "a request the driver created is never sent with send-and-forget");
        }
        // A format made by FormatUsingCurrentType has a null target and passes, as does a request
        // with no format at all.
        if (format_ && format_->target != nullptr) {
            return refuse("RequestFormattedValid",
                          "a send-and-forget request is not formatted for a target, only using its current type");
        }
        return true;
    case SendMode::Asynchronous:
    case SendMode::Synchronous:
        if (!format_) {
            return refuse("RequestFormattedValid", "the request was not formatted before it was sent");
        }
        // Handles are compared, not objects. A null target in the format means it was not tied to
        // one and fits any.
        if (format_->target != nullptr && format_->target != target.HandleAs<WDFIOTARGET>()) {
            return refuse("RequestFormattedValid", "the request was formatted for another target than it is sent to");
        }
        // A synchronous send needs no routine because its caller waits for the result. reused_
        // only chooses which rule is named: the routine is missing either because Reuse cleared it
        // or because it was not set.
        if (mode == SendMode::Asynchronous && completionRoutine_ == nullptr) {
            return refuse(reused_ ? "ReqReuse" : "ReqCompletionRoutine",
                          reused_ ? "after a reuse the completion routine is set again before an asynchronous send"
                                  : "an asynchronous send that is not send-and-forget needs a completion routine");
        }
        return true;
    }
    return true;
}

// Reads sendMode_, so the caller must have stored the mode first, after CheckSendLocked accepted
// the send. Takes mutex_ itself and must be called without it.
std::shared_ptr<SentIo> FxRequest::BuildSentIo(const std::shared_ptr<FxIoTarget>& target,
                                               const std::shared_ptr<FxRequest>& self) const
{
    SendFormat format;
    SendMode mode;
    {
        std::lock_guard lock(mutex_);
        mode = sendMode_;
        if (format_) {
            format = *format_;
        }
    }
    // A request formatted with its current type but without buffers also comes through here; its
    // packet yields the same fields again, so nothing changes for it.
    if (mode == SendMode::Forget && format.inputBuffer == nullptr && format.outputBuffer == nullptr &&
        packet_ != nullptr) {
        // Unformatted: the request goes on as it came.
        format = FormatOfPacket(*packet_);
    }
    return MakeShared<SentIo>(PacketOfFormat(format), mode != SendMode::Forget, self, target);
}

// The request and the target are held weakly, so either may be gone by the time the text is
// wanted; a general phrase then takes its place.
std::string SentIo::What() const
{
    const std::shared_ptr<const FxRequest> request = request_.lock();
    const std::shared_ptr<const FxIoTarget> target = target_.lock();
    return (request != nullptr ? request->Text() : std::string("a framework request")) + " to " +
           (target != nullptr ? target->Text() : std::string("a target that is gone"));
}

// ---------------------------------------------------------------- asynchronous sends
BOOLEAN FxRequest::Send(const std::shared_ptr<FxIoTarget>& target, const WDF_REQUEST_SEND_OPTIONS* options,
                        const CallSite& site)
{
    const ULONG flags = options != nullptr ? options->Flags : 0;
    const SendMode mode =
        (flags & WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET) != 0 ? SendMode::Forget : SendMode::Asynchronous;
    std::string rule;
    std::string detail;
    {
        std::lock_guard lock(mutex_);
        if (CheckSendLocked(options, mode, *target, site, &rule, &detail)) {
            // Stored only for an accepted send; BuildSentIo reads it back to choose what to send.
            sendMode_ = mode;
        }
    }
    if (!rule.empty()) {
        ReportBreach(rule, Text(), site, detail);
        // The breach leaves the request owned by the driver with a refused status, so a second
        // Send is stopped by the ReqSendFail rule until the request is reused or completed.
        RefuseSend(STATUS_INVALID_DEVICE_REQUEST);
        return FALSE;
    }
    bool cancelNow = false;
    std::shared_ptr<FxRequest> self = Self();
    // BuildSentIo needs self before ReturnTo takes it over by move, so the order of these steps
    // matters. The two return paths differ: a forgotten send finishes the client's request
    // directly, any other goes to the completion routine.
    std::shared_ptr<SentIo> io = BuildSentIo(target, self);
    if (mode == SendMode::Forget) {
        io->ReturnTo(std::move(self), [](FxRequest& request, SentIo& done) { request.OnForgottenReturned(done); });
    } else {
        io->ReturnTo(std::move(self), [](FxRequest& request, SentIo& done) { request.OnSendReturned(done); });
    }
    {
        // Recorded before target->Send, since the packet may come back before that call returns.
        // Written afterwards, these fields would overwrite what the return path has set and leave
        // a finished request marked as sent. cancelRequested_ is read under the same lock, so a
        // CancelSent that comes later finds the state Sent and the packet in place.
        std::lock_guard lock(mutex_);
        state_ = RequestState::Sent;
        sent_ = io;
        sentTo_ = target;
        cancelNow = cancelRequested_;
    }
    forgotten_.store(mode == SendMode::Forget);
    NTSTATUS status = target->Send(io, IgnoresTargetState(options), SendDeadline(options));
    // The target did not take the packet: the completion routine is not run from here, the status
    // is kept for the driver to read, and FALSE tells it that the request is still its own.
    if (!NT_SUCCESS(status)) {
        forgotten_.store(false);
        RefuseSend(status);
        return FALSE;
    }
    // A cancel that came before the send reaches the request at the target.
    if (cancelNow) {
        target->Cancel(io);
    }
    return TRUE;
}

// Undoes what Send recorded. The status goes to status_ as the request's current status and to
// refusedSendStatus_, which blocks another send.
void FxRequest::RefuseSend(NTSTATUS status)
{
    std::lock_guard lock(mutex_);
    state_ = RequestState::Owned;
    sent_.reset();
    sentTo_.reset();
    refusedSendStatus_ = status;
    status_ = status;
}

// Runs when the target is done with an asynchronous send. Everything the routine needs is copied
// out under the lock, and the routine is called without it, because it may call back into this
// request, for example to complete, reuse or resend it.
void FxRequest::OnSendReturned(SentIo& io)
{
    constexpr CallSite site = CallSite::current();
    const IO_STATUS_BLOCK result = io.packet->Result();
    const NTSTATUS status = result.Status;
    const ULONG_PTR information = result.Information;
    WDF_REQUEST_COMPLETION_PARAMS params;
    PFN_WDF_REQUEST_COMPLETION_ROUTINE routine;
    WDFCONTEXT context;
    WDFIOTARGET target = nullptr;
    {
        std::lock_guard lock(mutex_);
        params = ParamsFor(format_ ? *format_ : SendFormat{}, status, information);
        completionParams_ = params;
        status_ = status;
        // The request is the driver's again before the routine runs; Reuse inside the routine
        // would be refused if the state were still Sent.
        state_ = RequestState::Owned;
        // The handle is taken before sentTo_ is reset, as the routine receives it as an argument.
        if (sentTo_ != nullptr) {
            target = sentTo_->HandleAs<WDFIOTARGET>();
        }
        sent_.reset();
        sentTo_.reset();
        routine = completionRoutine_;
        context = completionContext_;
    }
    if (CurrentThread().irql > DISPATCH_LEVEL) {
        ReportBreach("ReqCompletionRoutine", Text(), CreatedAt(),
                     "the send completed at IRQL " + std::to_string(CurrentThread().irql) +
                         "; a completion routine runs at or below DISPATCH_LEVEL");
    }
    if (routine == nullptr) {
        // Sent without a routine (after a breach) or deleted while sent: the
        // framework finishes a client's request with the target's result.
        if (origin_ == RequestOrigin::Presented) {
            {
                std::lock_guard lock(mutex_);
                state_ = RequestState::Completed;
            }
            Finish(status, information, CreatedAt());
        }
        // A request the driver created has no client waiting, so there is nothing to finish.
        return;
    }
    {
        // The scope lasts to the end of the block, so the return check still runs at the
        // callback's IRQL. The routine gets the local params, since a Reuse inside it clears
        // completionParams_. No member is touched after the routine, which may have completed or
        // deleted the request.
        IrqlScope raised(CallbackIrql());
        Machine::Current().Checks().OnCallbackEnter();
        routine(HandleAs<WDFREQUEST>(), target, &params, context);
        Machine::Current().Checks().OnCallbackReturn("EvtRequestCompletionRoutine", site);
    }
}

// No completion parameters are kept and no routine is called, as the driver gave the request up
// when it sent it. The state turns Completed before Finish passes the result on.
void FxRequest::OnForgottenReturned(SentIo& io)
{
    {
        std::lock_guard lock(mutex_);
        state_ = RequestState::Completed;
        sent_.reset();
        sentTo_.reset();
    }
    // Straight to the client, as the target's driver completed it.
    const IO_STATUS_BLOCK result = io.packet->Result();
    Finish(result.Status, result.Information, CreatedAt());
}

// TRUE means that the cancel was handed to the target, not that the request ended as cancelled;
// the result still arrives by the usual return path.
BOOLEAN FxRequest::CancelSent()
{
    std::shared_ptr<SentIo> io;
    std::shared_ptr<FxIoTarget> target;
    {
        std::lock_guard lock(mutex_);
        if (state_ != RequestState::Sent) {
            return FALSE;
        }
        // Once set it stays set here, so a later cancel from another thread does not erase it.
        cancelledInStop_ = cancelledInStop_ || stopThread_ == &CurrentThread();
        io = sent_;
        target = sentTo_;
    }
    if (io == nullptr || target == nullptr) {
        return FALSE;
    }
    // Called on copies and outside the lock, because a cancel may complete the packet at once and
    // the return path takes mutex_ again.
    target->Cancel(io);
    return TRUE;
}

// ---------------------------------------------------------------- synchronous sends
NTSTATUS FxRequest::SendSynchronously(const std::shared_ptr<FxIoTarget>& target,
                                      const WDF_REQUEST_SEND_OPTIONS* options, ULONG_PTR* information,
                                      const CallSite& site)
{
    *information = 0;
    std::string rule;
    std::string detail;
    {
        std::lock_guard lock(mutex_);
        if (CheckSendLocked(options, SendMode::Synchronous, *target, site, &rule, &detail)) {
            sendMode_ = SendMode::Synchronous;
        }
    }
    // Unlike in Send, a breach here returns before any state of the request has changed, so no
    // refused status is recorded.
    if (!rule.empty()) {
        ReportBreach(rule, Text(), site, detail);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    bool cancelNow = false;
    // No ReturnTo is set, so neither return handler runs; AwaitSynchronousSend collects the result
    // and this method does the bookkeeping itself.
    std::shared_ptr<SentIo> io = BuildSentIo(target, Self());
    {
        std::lock_guard lock(mutex_);
        state_ = RequestState::Sent;
        sent_ = io;
        sentTo_ = target;
        cancelNow = cancelRequested_;
    }
    NTSTATUS status = target->Send(io, IgnoresTargetState(options), SendDeadline(options));
    if (NT_SUCCESS(status)) {
        if (cancelNow) {
            target->Cancel(io);
        }
        status = AwaitSynchronousSend(io, Text(), site, information);
    }
    // Reached by a finished wait and by a refusal of the target alike. After a refusal
    // *information is still the zero set at the start, and the completion parameters carry the
    // refusal's status.
    std::lock_guard lock(mutex_);
    state_ = RequestState::Owned;
    sent_.reset();
    sentTo_.reset();
    status_ = status;
    completionParams_ = ParamsFor(format_ ? *format_ : SendFormat{}, status, *information);
    return status;
}

// ---------------------------------------------------------------- reuse and what the routine is told
NTSTATUS FxRequest::Reuse(const WDF_REQUEST_REUSE_PARAMS& params, const CallSite& site)
{
    std::string detail;
    {
        std::lock_guard lock(mutex_);
        if (origin_ == RequestOrigin::Presented) {
            detail = "only a request the driver created is reused";
        } else if (state_ != RequestState::Owned) {
            detail = "reused while it is still sent; a request is reused only after its send returned";
        } else {
            format_.reset();
            completionRoutine_ = nullptr;
            completionContext_ = nullptr;
            reused_ = true;
            refusedSendStatus_.reset();
            status_ = params.Status;
            completionParams_ = WDF_REQUEST_COMPLETION_PARAMS{};
            information_ = 0;
            return STATUS_SUCCESS;
        }
    }
    ReportBreach("ReqReuse", Text(), site, detail);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// Gives a copy of what the last returned send left behind; after a Reuse and until the next send
// returns, that is all zeros.
void FxRequest::GetCompletionParams(WDF_REQUEST_COMPLETION_PARAMS* params) const
{
    std::lock_guard lock(mutex_);
    *params = completionParams_;
}

}  // namespace vxa::fx
