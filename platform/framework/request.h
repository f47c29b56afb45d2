// Requests: the ones a queue presents for a client's packet, and the ones
// the driver creates to send on its own.
//
// Ownership, which the verifier follows: a presented request is the
// driver's from presentation until it completes it or sends it; a sent
// request is the target's until the send returns (its completion routine
// runs, or the synchronous send returns); send-and-forget gives it away for
// good. A request the driver created stays the driver's until it deletes it.
//
// A client's cancel reaches the request through its packet: a request still
// in its queue is taken out, a cancelable one has its cancel routine called
// (at DISPATCH_LEVEL on the canceller's thread), a sent one is cancelled at
// its target; otherwise the request only remembers it (WdfRequestIsCanceled,
// a later mark or send sees it).
//
// Thread-safety: every member may be called from any thread. The request's
// lock guards its state; it is never held while driver code runs, while a
// packet is completed or cancelled, or while the scheduler is called.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/host/short_lock.h"
#include "platform/framework/types.h"

namespace vxa::fx {

class FxFileObject;
class FxIoTarget;
class FxRequest;
class SentIo;

// A request's buffer as a memory object: the driver's to touch only while
// the request is.
class FxRequestMemory final : public FxMemory {
public:
    FxRequestMemory(const CallSite& site, const std::shared_ptr<FxRequest>& request, PVOID buffer, SIZE_T size);
    std::shared_ptr<FxRequest> Owner() const override { return request_.lock(); }

private:
    std::weak_ptr<FxRequest> request_;
};

// What a formatted request carries to a target.
struct SendFormat {
    IoMajor major = IoMajor::Read;
    ULONG ioControlCode = 0;
    PVOID inputBuffer = nullptr;
    ULONG inputLength = 0;
    PVOID outputBuffer = nullptr;
    ULONG outputLength = 0;
    LONGLONG deviceOffset = 0;
    // The memory objects the buffers lie in, held while the request is sent.
    std::shared_ptr<FxMemory> inputMemory;
    size_t inputOffset = 0;
    std::shared_ptr<FxMemory> outputMemory;
    size_t outputOffset = 0;
    // The target it was formatted for; NULL: formatted using the current type.
    WDFIOTARGET target = nullptr;
};

// A packet's major function, control code and buffers as a format, and a
// new packet that carries a format's; nothing else passes either way.
SendFormat FormatOfPacket(const IoPacket& packet);
std::shared_ptr<IoPacket> PacketOfFormat(const SendFormat& format);

enum class RequestOrigin { Presented, Created };
enum class RequestState { Queued, Owned, Sent, Completed };

class FxRequest final : public Object {
public:
    static constexpr ObjectType kType = ObjectType::Request;

    // A request for a client's packet, waiting in its queue.
    FxRequest(const CallSite& site, std::shared_ptr<IoPacket> packet, std::weak_ptr<FxQueue> queue,
              WDFQUEUE queueHandle, WDFFILEOBJECT fileObject);
    // A request the driver creates; stackCount: of the IRP it sends with.
    FxRequest(const CallSite& site, CCHAR stackCount);

    RequestOrigin Origin() const { return origin_; }
    WDF_REQUEST_TYPE Type() const;
    // The client's packet; NULL for a request the driver created.
    const std::shared_ptr<IoPacket>& Packet() const { return packet_; }
    WDFQUEUE QueueHandle() const { return queueHandle_; }
    WDFFILEOBJECT FileObject() const { return fileObject_; }
    // The request holds its file object until it completes.
    void HoldFile(std::shared_ptr<FxFileObject> file);
    PIRP Irp();
    // "WDFREQUEST 0x... (read)", for reports.
    std::string Text() const;

    // Reports InvalidReqAccess and returns false while the request is not
    // the driver's to use (sent, or back in its queue).
    bool CheckUsable(const char* call, const CallSite& site);
    RequestState State() const;

    // ---- the queue's side
    // Installs the handler a client's cancel reaches; call once, before the
    // request can be presented. False: the client cancelled already.
    bool WatchClientCancel();
    void OnPresented();
    // Back in its queue, after a stop acknowledged with requeue.
    void OnRequeued();
    // Sent with send-and-forget: no longer the driver's, nor the queue's to stop.
    bool Forgotten() const { return forgotten_.load(); }
    // Gone: completed, no longer the driver's. Answered: its completion has
    // also reached the client, which is what a power-down or purge waits
    // for, so that the client has its answer when either returns.
    bool StopSettled() const { return stopAcknowledged_.load() || answered_.load(); }
    bool Gone() const { return gone_.load(); }
    bool Answered() const { return answered_.load(); }
    bool StopAcknowledged() const { return stopAcknowledged_.load(); }
    // EvtIoStop returned without completing, acknowledging or cancelling it (already reported).
    bool StopUnanswered() const { return stopUnanswered_.load(); }
    void ClearStopAcknowledgement() { stopAcknowledged_.store(false); }
    bool RequeueAsked() const;
    bool IsCancelable() const;
    // Runs the queue's EvtIoStop for the request.
    void RunStop(PFN_WDF_IO_QUEUE_IO_STOP callback, WDFQUEUE queue, ULONG flags);
    // A purge: the cancel routine of a request still cancelable runs now.
    void CancelForPurge();
    // Completion the driver could not give: the request waited in the queue
    // or was left owned by nobody.
    void CompleteByFramework(NTSTATUS status);

    // ---- buffers and parameters
    NTSTATUS RetrieveMemory(bool output, std::shared_ptr<FxRequestMemory>* memory);
    // The request's own buffer of that direction, for formatting without
    // memory; NULL when it has none.
    std::shared_ptr<FxMemory> OwnMemory(bool output);
    void GetParameters(WDF_REQUEST_PARAMETERS* parameters) const;

    // ---- completion
    void Complete(NTSTATUS status, std::optional<ULONG_PTR> information, const CallSite& site);
    // The most Information a completion may report: the output buffer's
    // length for reads and control codes, the input's for writes.
    std::optional<ULONG> InformationLimit() const;
    void SetInformation(ULONG_PTR information);
    NTSTATUS Status(const CallSite& site);

    // ---- cancellation
    NTSTATUS MarkCancelable(PFN_WDF_REQUEST_CANCEL routine, bool reportCancelled, const CallSite& site);
    NTSTATUS UnmarkCancelable(const CallSite& site);
    bool IsCanceled() const;

    // ---- stop
    void StopAcknowledge(bool requeue, const CallSite& site);

    // ---- formatting and sending (request_send.cpp)
    void SetFormat(SendFormat format);
    void FormatUsingCurrentType();
    void SetCompletionRoutine(PFN_WDF_REQUEST_COMPLETION_ROUTINE routine, WDFCONTEXT context);
    // WdfRequestSend: TRUE when the target took the request.
    BOOLEAN Send(const std::shared_ptr<FxIoTarget>& target, const WDF_REQUEST_SEND_OPTIONS* options,
                 const CallSite& site);
    // A synchronous send of the request as formatted; the send's status.
    NTSTATUS SendSynchronously(const std::shared_ptr<FxIoTarget>& target, const WDF_REQUEST_SEND_OPTIONS* options,
                               ULONG_PTR* information, const CallSite& site);
    BOOLEAN CancelSent();
    // A send the framework or the target refused: the request stays the
    // driver's, who completes it with this status (ReqSendFail).
    void RefuseSend(NTSTATUS status);
    NTSTATUS Reuse(const WDF_REQUEST_REUSE_PARAMS& params, const CallSite& site);
    void GetCompletionParams(WDF_REQUEST_COMPLETION_PARAMS* params) const;

    // A request the driver created is deleted only once its send returned.
    bool VetoDriverDelete(const CallSite& site) override;
    void OnCleanup() override;

private:
    enum class SendMode { Asynchronous, Synchronous, Forget };

    // Checks of a send the verifier makes; false after reporting a breach.
    bool CheckSendLocked(const WDF_REQUEST_SEND_OPTIONS* options, SendMode mode, const FxIoTarget& target,
                         const CallSite& site, std::string* rule, std::string* detail);
    std::shared_ptr<SentIo> BuildSentIo(const std::shared_ptr<FxIoTarget>& target,
                                        const std::shared_ptr<FxRequest>& self) const;
    void OnSendReturned(SentIo& io);
    void OnForgottenReturned(SentIo& io);
    void OnClientCancel();
    void RunCancelRoutine(PFN_WDF_REQUEST_CANCEL routine);
    void Finish(NTSTATUS status, ULONG_PTR information, const CallSite& site);
    std::shared_ptr<FxRequest> Self() const;
    std::shared_ptr<FxQueue> QueueObject() const { return queue_.lock(); }

    const RequestOrigin origin_;
    const std::shared_ptr<IoPacket> packet_;
    const std::weak_ptr<FxQueue> queue_;
    const WDFQUEUE queueHandle_ = nullptr;
    const WDFFILEOBJECT fileObject_ = nullptr;
    std::shared_ptr<FxFileObject> heldFile_;  // guarded by mutex_

    // Read by the queue's waits without the lock.
    std::atomic<bool> stopAcknowledged_{false};
    std::atomic<bool> gone_{false};
    std::atomic<bool> answered_{false};
    std::atomic<bool> forgotten_{false};

    mutable ShortLock mutex_;
    // Changed under mutex_ only; atomic so that the usual check of a call,
    // that the request is the driver's, needs no lock.
    std::atomic<RequestState> state_;
    IRP createdIrp_{};  // a created request's own IRP
    ULONG_PTR information_ = 0;
    NTSTATUS status_ = STATUS_SUCCESS;
    bool statusReadable_ = true;                // RequestGetStatusValid
    std::optional<NTSTATUS> refusedSendStatus_;  // ReqSendFail
    bool completedOnce_ = false;
    // Buffers as memory objects, made on first retrieval.
    std::shared_ptr<FxRequestMemory> inputMemory_;
    std::shared_ptr<FxRequestMemory> outputMemory_;
    // Formatting and sending.
    std::optional<SendFormat> format_;
    PFN_WDF_REQUEST_COMPLETION_ROUTINE completionRoutine_ = nullptr;
    WDFCONTEXT completionContext_ = nullptr;
    bool reused_ = false;  // reused and no completion routine set since (ReqReuse)
    SendMode sendMode_ = SendMode::Asynchronous;
    std::shared_ptr<SentIo> sent_;
    std::shared_ptr<FxIoTarget> sentTo_;
    WDF_REQUEST_COMPLETION_PARAMS completionParams_{};
    // Cancellation.
    PFN_WDF_REQUEST_CANCEL cancelRoutine_ = nullptr;
    bool cancelable_ = false;
    bool cancelRequested_ = false;
    bool cancelRoutineCalled_ = false;
    const ThreadState* cancelRoutineThread_ = nullptr;  // while it runs
    bool unmarkReportedCancel_ = false;                 // ReqNotCanceled
    bool markReportedCancel_ = false;                   // MarkCancelableCancelled
    // Stop.
    const ThreadState* stopThread_ = nullptr;  // while EvtIoStop runs for the request
    bool cancelledInStop_ = false;             // EvtIoStop cancelled it at its target
    std::atomic<bool> stopUnanswered_{false};  // EvtIoStop returned without settling it: reported
    bool requeue_ = false;
};

// The request behind a handle for a request call: reports a use after
// completion (InvalidReqAccess, or afterCompletion when given) or of a bad
// handle; NULL then.
std::shared_ptr<FxRequest> FindRequest(WDFREQUEST handle, const char* call, const CallSite& site,
                                       const char* afterCompletion = nullptr);

WDF_REQUEST_TYPE RequestTypeOf(IoMajor major);

// The IRQL the framework runs a request's cancel and completion routines
// and EvtIoStop at: DISPATCH_LEVEL, unless the thread is already higher, so
// a driver that blocks in one is caught.
KIRQL CallbackIrql();

}  // namespace vxa::fx
