// The request calls of the framework's interface. Each checks its IRQL
// limit, finds the request (a completed one is reported), checks that the
// driver may use it now, and leaves the work to FxRequest.
#include "platform/framework/impl.h"
#include "platform/framework/request.h"
#include "platform/framework/target.h"

namespace vxa::fx {
namespace {

// The request a call may use now: found, and the driver's (not sent, not
// back in its queue). NULL after reporting otherwise.
std::shared_ptr<FxRequest> UsableRequest(WDFREQUEST handle, const char* call, const CallSite& site)
{
    auto request = FindRequest(handle, call, site);
    // The shared pointer keeps the object alive for the rest of the call, even if another thread
    // completes the request meanwhile. CheckUsable reads no more than the state; the FxRequest
    // member called next does its own locking.
    return request != nullptr && request->CheckUsable(call, site) ? request : nullptr;
}

// The request's buffer of one direction, once the request is the driver's
// to use and fault injection has had its say.
NTSTATUS UsableMemory(WDFREQUEST Request, bool output, std::shared_ptr<FxRequestMemory>* memory, const char* call,
                      const CallSite& site)
{
    auto request = UsableRequest(Request, call, site);
    if (request == nullptr) {
        // One status stands for a bad handle, a completed request and a request that is not the
        // driver's now; the breach itself has been reported by then.
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // Injection comes after the access check, so a misuse is still reported on a run where the
    // call is made to fail. `memory` stays unset on this path, which is why callers look at the
    // status before they touch it.
    if (auto failure = InjectedFailure(call, STATUS_INSUFFICIENT_RESOURCES)) {
        return *failure;
    }
    return request->RetrieveMemory(output, memory);
}

// Hands out the raw address and size of the memory object that UsableMemory finds. Once the
// pointer check has passed, the outputs are cleared, so a later failure leaves NULL and 0 behind;
// a call turned away by its IRQL leaves them untouched. `length` may be NULL, `buffer` may not.
NTSTATUS RetrieveBuffer(WDFREQUEST Request, bool output, size_t minimum, PVOID* buffer, size_t* length,
                        const char* call, const CallSite& site)
{
    if (!EnterCall(call, DISPATCH_LEVEL, site)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *buffer = nullptr;
    if (length != nullptr) {
        *length = 0;
    }
    std::shared_ptr<FxRequestMemory> memory;
    NTSTATUS status = UsableMemory(Request, output, &memory, call, site);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A buffer of exactly `minimum` bytes passes, and a minimum of 0 accepts any size. With a
    // minimum of 16 and a 12-byte buffer the call fails and the outputs stay NULL and 0; with a
    // 64-byte buffer the length reported is 64, not 16.
    if (memory->Size() < minimum) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    *buffer = memory->Buffer();
    if (length != nullptr) {
        *length = memory->Size();
    }
    return STATUS_SUCCESS;
}

// The counterpart of RetrieveBuffer that gives the driver a handle instead of an address. There is
// no minimum length here, so a driver that needs one has to compare the memory's size itself.
NTSTATUS RetrieveMemory(WDFREQUEST Request, bool output, WDFMEMORY* Memory, const char* call, const CallSite& site)
{
    if (!EnterCall(call, DISPATCH_LEVEL, site)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (Memory == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *Memory = nullptr;
    std::shared_ptr<FxRequestMemory> memory;
    NTSTATUS status = UsableMemory(Request, output, &memory, call, site);
    if (NT_SUCCESS(status)) {
        *Memory = memory->HandleAs<WDFMEMORY>();
    }
    return status;
}

// Shared by both completion calls. An empty `information` means the driver gave none, which
// Complete can tell apart from an explicit 0.
void CompleteRequest(WDFREQUEST Request, NTSTATUS Status, std::optional<ULONG_PTR> information, const char* call,
                     const CallSite& site)
{
    if (!EnterCall(call, DISPATCH_LEVEL, site)) {
        return;
    }
    // FindRequest is used rather than UsableRequest so that a second completion is reported under
    // DoubleCompletion instead of the usual InvalidReqAccess. It returns NULL then, and Complete
    // is not reached again.
    if (auto request = FindRequest(Request, call, site, "DoubleCompletion")) {
        request->Complete(Status, information, site);
    }
}

}  // namespace
}  // namespace vxa::fx

using namespace vxa;
using namespace vxa::fx;

// Creates a request that belongs to the driver from the start. The handle is written only after
// the object table has accepted the request; on failures past the pointer check the caller finds
// NULL in it.
NTSTATUS WdfRequestCreate(PWDF_OBJECT_ATTRIBUTES RequestAttributes, WDFIOTARGET IoTarget, WDFREQUEST* Request,
                          CallSite site)
{
    constexpr const char* call = "WdfRequestCreate";
    if (!EnterCall(call, DISPATCH_LEVEL, site)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (Request == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *Request = nullptr;
    NTSTATUS status = ObjectTable::CheckAttributes(RequestAttributes, call, site);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The target only sizes the request's IRP.
    CCHAR stackCount = 1;
    // Without a target the IRP gets one stack location; with a target whose StackSize is 3 it gets
    // 3. A target handle that cannot be found fails the call rather than falling back to 1.
    if (IoTarget != nullptr) {
        auto target = FindTarget(IoTarget, call, site);
        if (target == nullptr) {
            return STATUS_INVALID_HANDLE;
        }
        stackCount = target->StackSize();
    }
    // Placed after the argument checks and before the request is made, so a simulated failure has
    // nothing to undo.
    if (auto failure = InjectedFailure(call, STATUS_INSUFFICIENT_RESOURCES)) {
        return *failure;
    }
    auto request = std::make_shared<FxRequest>(site, stackCount);
    // Insert comes before HandleAs because a handle must not reach the driver for an object the
    // table refused. On refusal the status goes back as it is.
    status = Objects().Insert(request, RequestAttributes, DriverAsParent(), call, site);
    if (NT_SUCCESS(status)) {
        *Request = request->HandleAs<WDFREQUEST>();
    }
    return status;
}

NTSTATUS WdfRequestReuse(WDFREQUEST Request, PWDF_REQUEST_REUSE_PARAMS ReuseParams, CallSite site)
{
    constexpr const char* call = "WdfRequestReuse";
    if (!EnterCall(call, DISPATCH_LEVEL, site)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // Only the lookup is done here, not the ownership check; whether the request's state allows a
    // reuse is for FxRequest::Reuse to judge, which gets the site for its reports.
    auto request = FindRequest(Request, call, site);
    if (request == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    if (ReuseParams == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The size has to be checked before Flags and NewIrp are read, since a record of another size
    // may not hold those fields.
    if (!CheckRecordSize(ReuseParams->Size, WDF_REQUEST_REUSE_PARAMS_SIZE, "WDF_REQUEST_REUSE_PARAMS", call, site)) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    // NewIrp matters only when the flag asks for it; a NULL there without the flag is accepted.
    if ((ReuseParams->Flags & WDF_REQUEST_REUSE_SET_NEW_IRP) != 0 && ReuseParams->NewIrp == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (auto failure = InjectedFailure(call, STATUS_INSUFFICIENT_RESOURCES)) {
        return *failure;
    }
    return request->Reuse(*ReuseParams, site);
}

VOID WdfRequestComplete(WDFREQUEST Request, NTSTATUS Status, CallSite site)
{
    CompleteRequest(Request, Status, std::nullopt, "WdfRequestComplete", site);
}

VOID WdfRequestCompleteWithInformation(WDFREQUEST Request, NTSTATUS Status, ULONG_PTR Information, CallSite site)
{
    CompleteRequest(Request, Status, Information, "WdfRequestCompleteWithInformation", site);
}

VOID WdfRequestSetInformation(WDFREQUEST Request, ULONG_PTR Information, CallSite site)
{
    constexpr const char* call = "WdfRequestSetInformation";
    if (!EnterCall(call, DISPATCH_LEVEL, site)) {
        return;
    }
    // The call returns nothing, so a driver that uses it on a sent or completed request learns of
    // it only through the report.
    if (auto request = UsableRequest(Request, call, site)) {
        request->SetInformation(Information);
    }
}

NTSTATUS WdfRequestGetStatus(WDFREQUEST Request, CallSite site)
{
    constexpr const char* call = "WdfRequestGetStatus";
    if (!EnterCall(call, DISPATCH_LEVEL, site)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto request = FindRequest(Request, call, site);
    // A sent request is not turned away here. Status gets the site because it may have to report a
    // status read at a time when it is not valid.
    return request == nullptr ? STATUS_INVALID_HANDLE : request->Status(site);
}

VOID WdfRequestGetParameters(WDFREQUEST Request, PWDF_REQUEST_PARAMETERS Parameters, CallSite site)
{
    constexpr const char* call = "WdfRequestGetParameters";
    // The order matters: the NULL test must come before Size is read. The driver has to fill in
    // Size beforehand, or the record is left unwritten.
    if (!EnterCall(call, DISPATCH_LEVEL, site) || Parameters == nullptr ||
        !CheckRecordSize(Parameters->Size, WDF_REQUEST_PARAMETERS_SIZE, "WDF_REQUEST_PARAMETERS", call, site)) {
        return;
    }
    if (auto request = UsableRequest(Request, call, site)) {
        request->GetParameters(Parameters);
    }
}

WDFQUEUE WdfRequestGetIoQueue(WDFREQUEST Request)
{
    constexpr const char* call = "WdfRequestGetIoQueue";
    // The signature has no CallSite parameter, so the site is taken in this function and reports
    // cannot name the driver's own line.
    constexpr CallSite site = CallSite::current();
    if (!EnterCall(call, DISPATCH_LEVEL, site)) {
        return nullptr;
    }
    auto request = UsableRequest(Request, call, site);
    // NULL is not proof of a misuse: a request the driver created is constructed without a queue
    // handle, and the member defaults to NULL.
    return request == nullptr ? nullptr : request->QueueHandle();
}

WDFFILEOBJECT WdfRequestGetFileObject(WDFREQUEST Request)
{
    constexpr const char* call = "WdfRequestGetFileObject";
    constexpr CallSite site = CallSite::current();
    if (!EnterCall(call, DISPATCH_LEVEL, site)) {
        return nullptr;
    }
    auto request = UsableRequest(Request, call, site);
    return request == nullptr ? nullptr : request->FileObject();
}

PIRP WdfRequestWdmGetIrp(WDFREQUEST Request, CallSite site)
{
    constexpr const char* call = "WdfRequestWdmGetIrp";
    if (!EnterCall(call, DISPATCH_LEVEL, site)) {
        return nullptr;
    }
    // Allowed on a sent request too: the IRP is only looked at.
    auto request = FindRequest(Request, call, site);
    return request == nullptr ? nullptr : request->Irp();
}

NTSTATUS WdfRequestRetrieveInputMemory(WDFREQUEST Request, WDFMEMORY* Memory, CallSite site)
{
    // The bool picks the direction: false for input, true for output. The name is passed along so
    // that reports and fault injection refer to the call the driver made, not to the shared
    // helper.
    return RetrieveMemory(Request, false, Memory, "WdfRequestRetrieveInputMemory", site);
}

NTSTATUS WdfRequestRetrieveOutputMemory(WDFREQUEST Request, WDFMEMORY* Memory, CallSite site)
{
    return RetrieveMemory(Request, true, Memory, "WdfRequestRetrieveOutputMemory", site);
}

NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST Request, size_t MinimumRequiredLength, PVOID* Buffer,
                                       size_t* Length, CallSite site)
{
    return RetrieveBuffer(Request, false, MinimumRequiredLength, Buffer, Length, "WdfRequestRetrieveInputBuffer",
                          site);
}

NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST Request, size_t MinimumRequiredSize, PVOID* Buffer,
                                        size_t* Length, CallSite site)
{
    return RetrieveBuffer(Request, true, MinimumRequiredSize, Buffer, Length, "WdfRequestRetrieveOutputBuffer",
                          site);
}

VOID WdfRequestFormatRequestUsingCurrentType(WDFREQUEST Request, CallSite site)
{
    constexpr const char* call = "WdfRequestFormatRequestUsingCurrentType";
    if (!EnterCall(call, DISPATCH_LEVEL, site)) {
        return;
    }
    if (auto request = UsableRequest(Request, call, site)) {
        // A format made this way is bound to no target: SendFormat::target is NULL for it, unlike
        // a format made for a particular target.
        request->FormatUsingCurrentType();
    }
}

VOID WdfRequestSetCompletionRoutine(WDFREQUEST Request, PFN_WDF_REQUEST_COMPLETION_ROUTINE CompletionRoutine,
                                    WDFCONTEXT CompletionContext, CallSite site)
{
    constexpr const char* call = "WdfRequestSetCompletionRoutine";
    if (!EnterCall(call, DISPATCH_LEVEL, site)) {
        return;
    }
    // The routine has to be set before the send, because UsableRequest turns a sent request away.
    // After WdfRequestReuse it has to be set anew, which FxRequest tracks in `reused_`.
    if (auto request = UsableRequest(Request, call, site)) {
        request->SetCompletionRoutine(CompletionRoutine, CompletionContext);
    }
}

VOID WdfRequestGetCompletionParams(WDFREQUEST Request, PWDF_REQUEST_COMPLETION_PARAMS Params, CallSite site)
{
    constexpr const char* call = "WdfRequestGetCompletionParams";
    if (!EnterCall(call, DISPATCH_LEVEL, site) || Params == nullptr) {
        return;
    }
    // The ownership check means the parameters can be read only once the send has returned the
    // request to the driver, not while the target has it.
    if (auto request = UsableRequest(Request, call, site)) {
        request->GetCompletionParams(Params);
    }
}

// Checks a send in stages, then takes the synchronous or the asynchronous path. Past the ownership
// check, a refusal made here goes through RefuseSend before FALSE is returned: the request stays
// the driver's, and the recorded status is the one it is expected to complete it with. A new check
// added here must do the same.
BOOLEAN WdfRequestSend(WDFREQUEST Request, WDFIOTARGET Target, PWDF_REQUEST_SEND_OPTIONS Options, CallSite site)
{
    constexpr const char* call = "WdfRequestSend";
    if (!EnterCall(call, DISPATCH_LEVEL, site)) {
        return FALSE;
    }
    auto request = UsableRequest(Request, call, site);
    if (request == nullptr) {
        // RefuseSend is not called on this path, as there is either no request or one that is not
        // the driver's to be handed back.
        return FALSE;
    }
    auto target = FindTarget(Target, call, site);
    if (target == nullptr) {
        request->RefuseSend(STATUS_INVALID_HANDLE);
        return FALSE;
    }
    if (Options != nullptr &&
        !CheckRecordSize(Options->Size, WDF_REQUEST_SEND_OPTIONS_SIZE, "WDF_REQUEST_SEND_OPTIONS", call, site)) {
        request->RefuseSend(STATUS_INFO_LENGTH_MISMATCH);
        return FALSE;
    }
    // Reading Flags relies on the size check above. NULL options mean an asynchronous send.
    const bool synchronous = Options != nullptr && (Options->Flags & WDF_REQUEST_SEND_OPTION_SYNCHRONOUS) != 0;
    if (synchronous && !CheckSynchronousSend(Options, request->Text(), site)) {
        request->RefuseSend(STATUS_INVALID_PARAMETER);
        return FALSE;
    }
    // Synchronous sends are left to CheckSynchronousSend; this test covers the others,
    // send-and-forget included. A target may complete a request before the send returns, and the
    // completion routine would then run under the caller's lock.
    if (!synchronous && SpinLockHeldByCurrentThread()) {
        ReportBreach("ReqSendWhileSpinlock", request->Text(), site, "the request was sent while a spin lock is held");
        request->RefuseSend(STATUS_INVALID_DEVICE_STATE);
        return FALSE;
    }
    if (auto failure = InjectedFailure(call, STATUS_INSUFFICIENT_RESOURCES)) {
        request->RefuseSend(*failure);
        return FALSE;
    }
    if (synchronous) {
        ULONG_PTR information = 0;
        // For a synchronous send the result reflects the final status, so FALSE can also mean that
        // the target took the request and failed it. The byte count is dropped here; the driver
        // reads the outcome through the request.
        return NT_SUCCESS(request->SendSynchronously(target, Options, &information, site)) ? TRUE : FALSE;
    }
    return request->Send(target, Options, site);
}

BOOLEAN WdfRequestCancelSentRequest(WDFREQUEST Request, CallSite site)
{
    constexpr const char* call = "WdfRequestCancelSentRequest";
    if (!EnterCall(call, DISPATCH_LEVEL, site)) {
        return FALSE;
    }
    // UsableRequest would be wrong here: it refuses a sent request, which is the very kind this
    // call is for.
    auto request = FindRequest(Request, call, site);
    return request == nullptr ? FALSE : request->CancelSent();
}

VOID WdfRequestStopAcknowledge(WDFREQUEST Request, BOOLEAN Requeue, CallSite site)
{
    constexpr const char* call = "WdfRequestStopAcknowledge";
    if (!EnterCall(call, DISPATCH_LEVEL, site)) {
        return;
    }
    // Ownership is not checked at this point, so StopAcknowledge itself has to deal with a request
    // in an unsuitable state. A nonzero Requeue, such as 2, counts as true.
    if (auto request = FindRequest(Request, call, site)) {
        request->StopAcknowledge(Requeue != FALSE, site);
    }
}

NTSTATUS WdfRequestMarkCancelableEx(WDFREQUEST Request, PFN_WDF_REQUEST_CANCEL EvtRequestCancel, CallSite site)
{
    constexpr const char* call = "WdfRequestMarkCancelableEx";
    if (!EnterCall(call, DISPATCH_LEVEL, site)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto request = UsableRequest(Request, call, site);
    // Passing true asks for a cancel that came before the mark to be reported in the status, so
    // the driver must test the result before it treats the request as cancelable.
    return request == nullptr ? STATUS_INVALID_HANDLE : request->MarkCancelable(EvtRequestCancel, true, site);
}

VOID WdfRequestMarkCancelable(WDFREQUEST Request, PFN_WDF_REQUEST_CANCEL EvtRequestCancel, CallSite site)
{
    constexpr const char* call = "WdfRequestMarkCancelable";
    if (!EnterCall(call, DISPATCH_LEVEL, site)) {
        return;
    }
    if (auto request = UsableRequest(Request, call, site)) {
        // There is no status to return, so false is passed and the result dropped; the driver
        // cannot learn from this call that the client had already cancelled.
        request->MarkCancelable(EvtRequestCancel, false, site);
    }
}

NTSTATUS WdfRequestUnmarkCancelable(WDFREQUEST Request, CallSite site)
{
    constexpr const char* call = "WdfRequestUnmarkCancelable";
    if (!EnterCall(call, DISPATCH_LEVEL, site)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // Allowed on a sent request: a request may be sent while its cancel
    // routine is racing to run.
    auto request = FindRequest(Request, call, site);
    // The driver must look at the status before completing the request: under the framework's
    // contract, STATUS_CANCELLED leaves the completion to the cancel routine.
    return request == nullptr ? STATUS_INVALID_HANDLE : request->UnmarkCancelable(site);
}

BOOLEAN WdfRequestIsCanceled(WDFREQUEST Request, CallSite site)
{
    constexpr const char* call = "WdfRequestIsCanceled";
    if (!EnterCall(call, DISPATCH_LEVEL, site)) {
        return FALSE;
    }
    auto request = UsableRequest(Request, call, site);
    // FALSE also covers a request the driver may not use now, so it does not by itself prove that
    // no cancel has arrived.
    return request != nullptr && request->IsCanceled() ? TRUE : FALSE;
}
