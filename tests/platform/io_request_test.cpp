// Requests: forwarding with a completion routine, time limits in virtual
// time, synchronous sends, send-and-forget, and every rule of the verifier's
// request section broken on purpose.
#include "tests/platform/io_fixture.h"

namespace vxa::test {
namespace {

// Puts client reads and control codes through a driver whose callbacks each test supplies, then
// checks the status, bytes, virtual time and rule breaches that come back. SetUp brings the driver
// up before it opens the target the callbacks forward to and the client that sends. A test sets a
// callback in IoDriver, sends through client_, and plays the device behind the target through
// held(), which keeps a forwarded request until CompleteNext or a cancel ends it. Tests that break
// a rule name it with ExpectBreach before the request is sent.
class RequestTest : public IoTest {
protected:
    void SetUp() override
    {
        IoTest::SetUp();
        held();
        Bring();
        target_ = OpenTarget();
        client_ = OpenClient();
    }

    void TearDown() override
    {
        // The client file is released while the machine is still up. Left to the fixture's
        // destructor, it would go only after IoTest::TearDown has run.
        client_.reset();
        IoTest::TearDown();
    }

    // The fixture does not close this handle, so a test may close it itself to see what a later
    // send does.
    WDFIOTARGET target_ = nullptr;
    std::unique_ptr<ClientFile> client_;
};

TEST_F(RequestTest, ForwardedReadReturnsThroughItsCompletionRoutine)
{
    // The completion routine captures nothing, as a framework callback is a plain function
    // pointer, so what it saw comes back through statics.
    static WDF_REQUEST_COMPLETION_PARAMS seen;
    static KIRQL seenIrql;
    IoDriver::read = [this](WDFQUEUE, WDFREQUEST request, size_t) {
        ForwardRead(request, target_, nullptr, [](WDFREQUEST r, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS p, WDFCONTEXT) {
            seen = *p;
            seenIrql = KeGetCurrentIrql();
            WdfRequestCompleteWithInformation(r, p->IoStatus.Status, p->IoStatus.Information);
        });
    };
    auto read = client_->ReadAsync(8);
    // The read is already at the device when ReadAsync returns, so there is nothing to wait for
    // before looking at the packet.
    ASSERT_EQ(held().Held(), 1u);
    const auto& packet = *held().received.back();
    EXPECT_EQ(packet.major, IoMajor::Read);
    EXPECT_EQ(packet.outputLength, 8u);
    EXPECT_EQ(packet.irp.StackCount, 2);  // the target device's stack size

    // The device returns 3 bytes for an 8-byte read. Information and the client's data follow the
    // 3, while Parameters.Read.Length in the completion parameters keeps the 8 that were asked
    // for.
    ASSERT_TRUE(held().CompleteNext(STATUS_SUCCESS, {0x24, 0x47, 0x50}));
    IoResult result = read->Wait();
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.data, (std::vector<UCHAR>{0x24, 0x47, 0x50}));
    EXPECT_EQ(seen.Type, WdfRequestTypeRead);
    EXPECT_EQ(seen.IoStatus.Information, 3u);
    EXPECT_EQ(seen.Parameters.Read.Length, 8u);
    EXPECT_NE(seen.Parameters.Read.Buffer, nullptr);
    // Completion routines run at DISPATCH_LEVEL here, so one that blocks or calls something
    // limited to PASSIVE_LEVEL breaks the IRQL rules.
    EXPECT_EQ(seenIrql, DISPATCH_LEVEL);
    // Completing the request ends its object; a reference left behind on the forwarding path would
    // show up in this count.
    EXPECT_EQ(LiveCount("WDFREQUEST"), 0u);
}

// A client's completion routine, as a driver above sets one: it runs on the
// thread that completed the read, with what the read returned, before the
// read counts as done; a read refused at once runs it in the sender.
TEST_F(RequestTest, AClientsCompletionRoutineRunsWhereTheReadCompletedBeforeItIsDone)
{
    static WDFIOTARGET target;
    target = target_;
    IoDriver::read = [](WDFQUEUE, WDFREQUEST request, size_t) { ForwardRead(request, target); };
    struct Seen {
        std::atomic<int> runs{0};
        std::thread::id thread;
        IoResult result;
    };
    // Two reads use the same routine, and each copy of it shares this record, so the record lives
    // as long as the last copy.
    auto seen = std::make_shared<Seen>();
    auto routine = [seen](const IoResult& result) {
        seen->thread = std::this_thread::get_id();
        seen->result = result;
        // Counted last, after the thread and the result are stored, so a raised count means both
        // are filled in.
        ++seen->runs;
    };
    auto read = client_->ReadAsync(8, routine);
    ASSERT_EQ(held().Held(), 1u);
    EXPECT_EQ(seen->runs.load(), 0);

    std::thread::id completer;
    // The device completes from a thread of its own, so that "the thread that completed the read"
    // can be told from the thread that sent it.
    Thread device(machine().Clock(), "device", [&] {
        completer = std::this_thread::get_id();
        held().CompleteNext(STATUS_SUCCESS, {0x24, 0x47, 0x50});
    });
    // The join comes before completer and seen->thread are read. Both are plain values written on
    // the other thread.
    device.Join();
    const IoResult result = read->Wait();
    EXPECT_EQ(seen->runs.load(), 1);
    EXPECT_EQ(seen->thread, completer);
    EXPECT_EQ(seen->result.status, STATUS_SUCCESS);
    EXPECT_EQ(seen->result.data, (std::vector<UCHAR>{0x24, 0x47, 0x50}));
    EXPECT_EQ(result.data, seen->result.data);

    client_->Close();
    // With the file closed the read is refused inside this call, so the routine has run for the
    // second time, on this thread, before ReadAsync returns. The returned read is not needed.
    client_->ReadAsync(8, routine);
    EXPECT_EQ(seen->runs.load(), 2);
    EXPECT_EQ(seen->thread, std::this_thread::get_id());
    EXPECT_EQ(seen->result.status, STATUS_INVALID_HANDLE);
}

TEST_F(RequestTest, TimeLimitCancelsTheRequestAtItsTargetInVirtualTime)
{
    // The device reports 5 bytes as already moved when the cancel arrives, and the client must see
    // that count next to STATUS_CANCELLED.
    held().transferredBeforeCancel = 5;
    IoDriver::read = [this](WDFQUEUE, WDFREQUEST request, size_t) {
        WDF_REQUEST_SEND_OPTIONS options;
        WDF_REQUEST_SEND_OPTIONS_INIT(&options, 0);
        // A negative timeout is relative, in units of 100 ns, so -11000000 is 1.1 seconds from the
        // send.
        WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, -11000000);
        ForwardRead(request, target_, &options);
    };
    const Ticks start = machine().Clock().Now();
    IoResult result = client_->Read(16);
    EXPECT_EQ(result.status, STATUS_CANCELLED);
    EXPECT_EQ(result.information, 5u);
    // An exact comparison works because the clock is virtual: it moves by the full limit of
    // 11000000 ticks and by nothing else, however slowly the test runs.
    EXPECT_EQ(machine().Clock().Now() - start, 11000000);
}

TEST_F(RequestTest, SynchronousSendsReturnTheAnswerOrTheirTimeLimit)
{
    static NTSTATUS status;
    static ULONG_PTR bytes;
    IoDriver::control = [this](WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG code) {
        // The output lives on the callback's stack. That is enough only because the send is
        // synchronous and does not return while the target may still write to it.
        ULONG value = 0;
        WDF_MEMORY_DESCRIPTOR output;
        WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&output, &value, sizeof(value));
        WDF_REQUEST_SEND_OPTIONS options;
        WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SYNCHRONOUS);
        // One second becomes -10000000, which is the 10000000 ticks measured at the end of the
        // test.
        WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, WDF_REL_TIMEOUT_IN_SEC(1));
        status = WdfIoTargetSendIoctlSynchronously(target_, nullptr, code, nullptr, &output, &options, &bytes);
        WdfRequestComplete(request, status);
    };
    // First round: the device answers within the send, so the time limit plays no part and the
    // driver passes on the success.
    held().answerAtOnce = true;
    held().answerStatus = STATUS_SUCCESS;
    client_->DeviceControl(0x480000, {}, 0);
    EXPECT_EQ(status, STATUS_SUCCESS);
    // The descriptor covers one ULONG, so the target sees an output length of 4, although the
    // client asked for 0.
    EXPECT_EQ(held().received.back()->outputLength, 4u);

    // Second round: nobody answers, so the limit ends the send. A synchronous send reports this as
    // STATUS_IO_TIMEOUT, not as the STATUS_CANCELLED an asynchronous one completes with.
    held().answerAtOnce = false;
    const Ticks start = machine().Clock().Now();
    IoResult result = client_->DeviceControl(0x480000, {}, 0);
    EXPECT_EQ(result.status, STATUS_IO_TIMEOUT);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(machine().Clock().Now() - start, 10000000);
}

TEST_F(RequestTest, SendAndForgetHandsTheRequestToTheTargetForGood)
{
    static int stops;
    stops = 0;
    IoDriver::control = [this](WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) {
        WDF_REQUEST_SEND_OPTIONS options;
        WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET);
        // No completion routine is set, because the driver never gets the request back. Only when
        // the send is refused does it still own the request, and then it must complete it with the
        // status the send left.
        if (!WdfRequestSend(request, target_, &options)) {
            WdfRequestComplete(request, WdfRequestGetStatus(request));
        }
    };
    // The stop callback is there to be counted. Power-down would call it for a request the driver
    // still owned, and the acknowledge would let the power-down go on.
    IoDriver::stop = [](WDFQUEUE, WDFREQUEST request, ULONG) {
        ++stops;
        WdfRequestStopAcknowledge(request, FALSE);
    };
    auto control = client_->DeviceControlAsync(0x1B0050, {}, 4);
    ASSERT_EQ(held().Held(), 1u);
    EXPECT_EQ(held().received.back()->ioControlCode, 0x1B0050u);
    // Not the driver's any more: a power-down does not ask about it.
    EXPECT_EQ(fx().SetSystemPower(IoDriver::device, PowerActionSleep), STATUS_SUCCESS);
    EXPECT_EQ(stops, 0);
    // The answer arrives while the driver's device is still asleep and reaches the client all the
    // same, since the driver has no part in this completion.
    held().CompleteNext(STATUS_SUCCESS, {1, 0xC2, 1, 0});
    IoResult result = control->Wait();
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.data, (std::vector<UCHAR>{1, 0xC2, 1, 0}));
    EXPECT_EQ(fx().WakeDevice(IoDriver::device), STATUS_SUCCESS);
}

TEST_F(RequestTest, ClientCancelReachesTheRequestAtItsTarget)
{
    IoDriver::read = [this](WDFQUEUE, WDFREQUEST request, size_t) { ForwardRead(request, target_); };
    auto read = client_->ReadAsync(4);
    ASSERT_EQ(held().Held(), 1u);
    // The cancel goes from the client's read through the forwarded request to the device, which
    // gives it up; the default routine of ForwardRead then completes it for the client.
    read->Cancel();
    EXPECT_EQ(read->Wait().status, STATUS_CANCELLED);
    EXPECT_EQ(held().Held(), 0u);
}

TEST_F(RequestTest, RefusedSendLeavesTheStatusForTheDriver)
{
    static BOOLEAN sent;
    WdfIoTargetClose(target_);
    // The callback does nothing after ForwardRead, yet the client gets its answer, so ForwardRead
    // itself completes a request whose send was refused.
    IoDriver::read = [this](WDFQUEUE, WDFREQUEST request, size_t) { sent = ForwardRead(request, target_); };
    EXPECT_EQ(client_->Read(4).status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(sent, FALSE);
}

// Each case breaks one rule inside the read callback, then finishes the
// request so the run can end cleanly.
struct BrokenRule {
    // Serves as the breach to expect, the one to compare with, and the start of the test's name.
    const char* rule;
    void (*breakIt)(WDFREQUEST request, WDFIOTARGET target);
};

class RequestRuleTest : public RequestTest, public ::testing::WithParamInterface<BrokenRule> {};

TEST_P(RequestRuleTest, IsReportedOnce)
{
    ExpectBreach(GetParam().rule);
    IoDriver::read = [this](WDFQUEUE, WDFREQUEST request, size_t) { GetParam().breakIt(request, target_); };
    auto read = client_->ReadAsync(4);
    // The whole list is compared, so a second report, of this rule or another, fails the case.
    // Each entry must therefore be correct in everything but the one thing it breaks.
    EXPECT_EQ(BreachRules(), std::vector<std::string>{GetParam().rule});
}

// Sets flags only. Without a later SET_TIMEOUT the options carry no time limit, which the
// SyncReqSend case depends on.
WDF_REQUEST_SEND_OPTIONS Options(ULONG flags)
{
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, flags);
    return options;
}

// The position of an entry is part of its test's name, so an entry put in the middle renames those
// after it. New ones are least disturbing at the end.
const BrokenRule kBrokenRules[] = {
    {"DoubleCompletion",
     [](WDFREQUEST request, WDFIOTARGET) {
         WdfRequestComplete(request, STATUS_SUCCESS);
         WdfRequestComplete(request, STATUS_SUCCESS);
     }},
    {"InvalidReqAccess",  // the request after its completion
     [](WDFREQUEST request, WDFIOTARGET) {
         WdfRequestComplete(request, STATUS_SUCCESS);
         WdfRequestGetFileObject(request);
     }},
    {"InvalidReqAccess",  // its memory after completion
     [](WDFREQUEST request, WDFIOTARGET) {
         WDFMEMORY memory = nullptr;
         // Fetched while the request is still the driver's, so that using the memory after
         // completion is the only wrong step.
         WdfRequestRetrieveOutputMemory(request, &memory);
         WdfRequestComplete(request, STATUS_SUCCESS);
         WdfMemoryGetBuffer(memory, nullptr);
     }},
    {"InvalidReqAccess",  // while it is sent
     [](WDFREQUEST request, WDFIOTARGET target) {
         // The device holds the read, so the request is still sent when the next line touches it.
         ForwardRead(request, target);
         WdfRequestSetInformation(request, 1);
     }},
    {"InvalidReqAccess",  // a request of the driver's deleted while sent
     [](WDFREQUEST request, WDFIOTARGET target) {
         WDFREQUEST mine = nullptr;
         WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, target, &mine);
         WDFMEMORY memory = nullptr;
         WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPool, 0, 4, &memory, nullptr);
         WdfIoTargetFormatRequestForRead(target, mine, memory, nullptr, nullptr);
         // An empty routine is enough: it only keeps the missing-routine rule from being reported
         // as well.
         WdfRequestSetCompletionRoutine(mine, [](WDFREQUEST, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS, WDFCONTEXT) {},
                                        nullptr);
         WdfRequestSend(mine, target, nullptr);
         // The device has not completed the request yet, so the delete comes while it is still
         // sent.
         WdfObjectDelete(WdfObjectFromHandle(mine));
         WdfRequestComplete(request, STATUS_SUCCESS);
     }},
    {"ReqDelete",
     [](WDFREQUEST request, WDFIOTARGET target) {
         WDFREQUEST mine = nullptr;
         WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, target, &mine);
         // A driver ends a request it created by deleting it. Completing it is the breach here;
         // the delete after it is the proper end.
         WdfRequestComplete(mine, STATUS_SUCCESS);
         WdfObjectDelete(WdfObjectFromHandle(mine));
         WdfRequestComplete(request, STATUS_SUCCESS);
     }},
    {"RequestFormattedValid",
     [](WDFREQUEST request, WDFIOTARGET target) {
         // The missing step is any WdfIoTargetFormatRequestFor call before the send. The routine
         // is set so that only this is reported.
         WdfRequestSetCompletionRoutine(request, CompleteWithTargetResult, nullptr);
         if (!WdfRequestSend(request, target, nullptr)) {
             WdfRequestComplete(request, WdfRequestGetStatus(request));
         }
     }},
    {"SendAndForgetLimits",
     [](WDFREQUEST request, WDFIOTARGET target) {
         auto options = Options(WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET);
         // After send-and-forget the framework no longer follows the request, so it has nothing to
         // apply a time limit to. The two may not be combined.
         WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, WDF_REL_TIMEOUT_IN_MS(10));
         if (!WdfRequestSend(request, target, &options)) {
             WdfRequestComplete(request, WdfRequestGetStatus(request));
         }
     }},
    {"ReqCompletionRoutine", [](WDFREQUEST request, WDFIOTARGET target) { ForwardRead(request, target, nullptr, nullptr); }},
    {"ReqSendFail",
     [](WDFREQUEST request, WDFIOTARGET target) {
         // The target is closed so that the send is refused. Formatting and routine are in order,
         // which leaves the wrong completion status as the only breach.
         WdfIoTargetClose(target);
         WDFMEMORY memory = nullptr;
         WdfRequestRetrieveOutputMemory(request, &memory);
         WdfIoTargetFormatRequestForRead(target, request, memory, nullptr, nullptr);
         WdfRequestSetCompletionRoutine(request, CompleteWithTargetResult, nullptr);
         if (!WdfRequestSend(request, target, nullptr)) {
             WdfRequestComplete(request, STATUS_SUCCESS);  // not the status the send left
         }
     }},
    {"RequestGetStatusValid",
     [](WDFREQUEST request, WDFIOTARGET target) {
         // Asked for only when the send went through: the status is not settled while the request
         // is at the target. After a refusal ForwardRead has already completed the request.
         if (ForwardRead(request, target)) {
             WdfRequestGetStatus(request);
         }
     }},
    {"SyncReqSend",
     [](WDFREQUEST request, WDFIOTARGET target) {
         auto options = Options(WDF_REQUEST_SEND_OPTION_SYNCHRONOUS);  // no time limit
         WDFMEMORY memory = nullptr;
         WdfRequestRetrieveOutputMemory(request, &memory);
         WdfIoTargetFormatRequestForRead(target, request, memory, nullptr, nullptr);
         // No completion routine is set, as a synchronous send gives the request back to its
         // caller; the missing time limit is the only thing wrong.
         WdfRequestSend(request, target, &options);
         WdfRequestComplete(request, WdfRequestGetStatus(request));
     }},
    {"ReqSendWhileSpinlock",
     [](WDFREQUEST request, WDFIOTARGET target) {
         WDFSPINLOCK lock = nullptr;
         WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &lock);
         // The lock holds the thread at DISPATCH_LEVEL, and a target that completes at once would
         // run the completion routine inside the send, where taking the same lock again would
         // deadlock.
         WdfSpinLockAcquire(lock);
         ForwardRead(request, target);
         WdfSpinLockRelease(lock);
         WdfObjectDelete(WdfObjectFromHandle(lock));
     }},
    {"ReqReuse",
     [](WDFREQUEST request, WDFIOTARGET target) {
         WDFREQUEST mine = nullptr;
         WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, target, &mine);
         WDF_REQUEST_REUSE_PARAMS reuse;
         WDF_REQUEST_REUSE_PARAMS_INIT(&reuse, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_SUCCESS);
         // Set on the wrong side of the reuse, which clears it, so the request goes out without a
         // routine.
         WdfRequestSetCompletionRoutine(mine, CompleteWithTargetResult, nullptr);
         WdfRequestReuse(mine, &reuse);
         WDFMEMORY memory = nullptr;
         WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPool, 0, 4, &memory, nullptr);
         WdfIoTargetFormatRequestForRead(target, mine, memory, nullptr, nullptr);
         WdfRequestSend(mine, target, nullptr);  // the routine was not set again
         WdfObjectDelete(WdfObjectFromHandle(memory));
         WdfObjectDelete(WdfObjectFromHandle(mine));
         WdfRequestComplete(request, STATUS_SUCCESS);
     }},
    {"IrqlBalance",  // the read callback returns at DISPATCH_LEVEL
     [](WDFREQUEST request, WDFIOTARGET) {
         KIRQL old = PASSIVE_LEVEL;
         // Raised and not lowered again; the request itself is completed properly, so the IRQL is
         // the only imbalance.
         KeRaiseIrql(DISPATCH_LEVEL, &old);
         WdfRequestComplete(request, STATUS_SUCCESS);
     }},
    {"InformationWithinBuffer",  // more bytes than the 4-byte read asked for
     [](WDFREQUEST request, WDFIOTARGET) { WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 5); }},
};

// Rule names repeat and test names must be unique, so the index is added: the table gives
// DoubleCompletion0, InvalidReqAccess1 to InvalidReqAccess4, then ReqDelete5.
INSTANTIATE_TEST_SUITE_P(Broken, RequestRuleTest, ::testing::ValuesIn(kBrokenRules),
                         [](const auto& info) { return info.param.rule + std::to_string(info.index); });

TEST_F(RequestTest, ACompletionRoutineThatLowersItsIrqlIsRefused)
{
    static KIRQL after;
    ExpectBreach("IrqlBalance");
    IoDriver::read = [this](WDFQUEUE, WDFREQUEST request, size_t) {
        ForwardRead(request, target_, nullptr, [](WDFREQUEST r, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS p, WDFCONTEXT) {
            KeLowerIrql(PASSIVE_LEVEL);  // to block, say: never below the IRQL it was called at
            // Read back after the refused lowering: the IRQL has stayed at DISPATCH_LEVEL, and the
            // routine goes on to complete the read as usual.
            after = KeGetCurrentIrql();
            WdfRequestCompleteWithInformation(r, p->IoStatus.Status, p->IoStatus.Information);
        });
    };
    auto read = client_->ReadAsync(4);
    ASSERT_TRUE(held().CompleteNext(STATUS_SUCCESS, {1}));
    EXPECT_EQ(read->Wait().status, STATUS_SUCCESS);
    EXPECT_EQ(after, DISPATCH_LEVEL);
    EXPECT_EQ(BreachRules(), std::vector<std::string>{"IrqlBalance"});
}

TEST_F(RequestTest, BufferedControlCodeHasOneSystemBufferForInputAndOutput)
{
    // The low two bits of a control code choose how buffers are passed. This one works out to
    // 0x222004, ending in 0 for METHOD_BUFFERED; the next is 0x22200A, ending in 2 for
    // METHOD_OUT_DIRECT.
    constexpr ULONG buffered = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
    constexpr ULONG direct = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
    static bool shared;
    IoDriver::control = [](WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) {
        PVOID input = nullptr;
        PVOID output = nullptr;
        size_t inputLength = 0;
        size_t outputLength = 0;
        // The minimums, 3 bytes in and 2 out, are exactly what the client sends and asks for, so
        // both retrievals just succeed.
        ASSERT_EQ(WdfRequestRetrieveInputBuffer(request, 3, &input, &inputLength), STATUS_SUCCESS);
        ASSERT_EQ(WdfRequestRetrieveOutputBuffer(request, 2, &output, &outputLength), STATUS_SUCCESS);
        shared = input == output;
        EXPECT_EQ(inputLength, 3u);
        EXPECT_EQ(outputLength, 2u);
        // A driver that writes its answer before it has read all of its
        // input reads its own answer back.
        auto* bytes = static_cast<UCHAR*>(output);
        bytes[0] = 'o';
        // Reads the input only after the output has been written. With one shared buffer input[0]
        // is already 'o', giving "oo"; with separate buffers it is still 'a', giving "oa".
        bytes[1] = static_cast<const UCHAR*>(input)[0];
        WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 2);
    };
    IoResult result = client_->DeviceControl(buffered, {'a', 'b', 'c'}, 2);
    EXPECT_TRUE(shared);
    EXPECT_EQ(result.data, (std::vector<UCHAR>{'o', 'o'}));
    result = client_->DeviceControl(direct, {'a', 'b', 'c'}, 2);
    EXPECT_FALSE(shared);
    EXPECT_EQ(result.data, (std::vector<UCHAR>{'o', 'a'}));
}

TEST_F(RequestTest, RequestLeftOwnedByNobodyIsReportedWhenTheDeviceGoes)
{
    ExpectBreach("RequestCompleted");
    ExpectBreach("EvtIoStopCompleteOrStopAck");  // the removal's purge waits for it first
    // Neither completes, forwards nor stores the request, so nothing can finish it before the
    // device is removed.
    IoDriver::read = [](WDFQUEUE, WDFREQUEST, size_t) {};
    auto read = client_->ReadAsync(4);
    fx().RemoveDevice(IoDriver::device);
    // The client still gets an answer.
    EXPECT_EQ(read->Wait().status, STATUS_CANCELLED);
}

}  // namespace
}  // namespace vxa::test
