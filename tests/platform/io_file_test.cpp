// The function device as clients reach it: opens with their file objects
// and create requests, exclusive opens, failed creates, closes; and the
// resource lists prepare-hardware receives.
#include "tests/platform/io_fixture.h"

namespace vxa::test {
namespace {

// Drives a minimal WDF driver through client handles and checks what its file, read and
// prepare-hardware callbacks are given and when they run. A test sets the IoDriver hooks, calls
// Bring to load the driver and add its device, then opens, reads and closes through ClientFile.
// The hooks leave what they saw in statics, here or local to the test, for the test body to
// compare. Live object counts show when the framework lets a file object go. These statics outlive
// a test, so the fixture clears them in SetUp.
struct Files {
    static inline WDFFILEOBJECT created = nullptr;
    static inline WDFFILEOBJECT closed = nullptr;
    static inline WDFFILEOBJECT ofRead = nullptr;
    static inline bool checked = false;
    static void Reset()
    {
        created = closed = ofRead = nullptr;
        checked = false;
    }
};

class FileTest : public IoTest {
protected:
    void SetUp() override
    {
        IoTest::SetUp();
        Files::Reset();
    }
};

TEST_F(FileTest, OpenPresentsACreateRequestWithANewFileObjectAndCloseEndsIt)
{
    IoDriver::create = [](WDFDEVICE device, WDFREQUEST request, WDFFILEOBJECT file) {
        Files::created = file;
        WDF_REQUEST_PARAMETERS parameters;
        WDF_REQUEST_PARAMETERS_INIT(&parameters);
        WdfRequestGetParameters(request, &parameters);
        // The verdict is stored before the completion because the request handle must not be used
        // after it. One flag covers the request type, the IRQL, and that request, file object and
        // device refer to each other.
        Files::checked = parameters.Type == WdfRequestTypeCreate && KeGetCurrentIrql() == PASSIVE_LEVEL &&
                         WdfRequestGetFileObject(request) == file && WdfFileObjectGetDevice(file) == device;
        WdfRequestComplete(request, STATUS_SUCCESS);
    };
    IoDriver::close = [](WDFFILEOBJECT file) { Files::closed = file; };
    IoDriver::read = [](WDFQUEUE, WDFREQUEST request, size_t) {
        Files::ofRead = WdfRequestGetFileObject(request);
        WdfRequestComplete(request, STATUS_SUCCESS);
    };
    Bring();
    auto client = OpenClient();
    ASSERT_NE(Files::created, nullptr);
    EXPECT_TRUE(Files::checked);
    EXPECT_EQ(WdfFileObjectWdmGetFileObject(Files::created), client->FileObject());
    EXPECT_EQ(client->Read(1).status, STATUS_SUCCESS);
    EXPECT_EQ(Files::ofRead, Files::created);
    EXPECT_EQ(LiveCount("WDFFILEOBJECT"), 1u);

    // Not exclusive: another open is fine.
    const WDFFILEOBJECT first = Files::created;
    // The create hook overwrites Files::created on each open, so the first handle had to be copied
    // before this one.
    auto second = OpenClient();
    EXPECT_NE(Files::created, first);
    // The second client closes first, so that the later close leaves the first file object in
    // Files::closed.
    second->Close();
    client->Close();
    EXPECT_EQ(Files::closed, first);
    EXPECT_EQ(LiveCount("WDFFILEOBJECT"), 0u);
    EXPECT_EQ(client->Read(1).status, STATUS_INVALID_HANDLE);

    // An upper driver's requests come through no file.
    auto above = ClientFile::Attach(WdfDeviceWdmGetDeviceObject(IoDriver::device));
    EXPECT_EQ(above->Read(1).status, STATUS_SUCCESS);
    // Files::ofRead still held the first client's file object from the earlier successful read, so
    // null here comes from this read.
    EXPECT_EQ(Files::ofRead, nullptr);
}

TEST_F(FileTest, ClosingTheHandleCancelsWhatWaitsAndTheCloseComesAfterTheFilesLastRequest)
{
    // Static because the read hook is set before Bring, while OpenTarget needs the device that
    // Bring creates; the hook reads the value when a request arrives.
    static WDFIOTARGET target;
    static KIRQL closeIrql;
    IoDriver::queue.DispatchType = WdfIoQueueDispatchSequential;
    IoDriver::read = [](WDFQUEUE, WDFREQUEST request, size_t) { ForwardRead(request, target); };
    IoDriver::close = [](WDFFILEOBJECT file) {
        Files::closed = file;
        closeIrql = KeGetCurrentIrql();
    };
    // The first call creates the held device and enters its name in the namespace, which must
    // happen before OpenTarget opens that name.
    held();
    Bring();
    target = OpenTarget();
    auto client = OpenClient();
    auto sent = client->ReadAsync(4);
    auto waiting = client->ReadAsync(4);  // a sequential queue holds it behind the first
    ASSERT_EQ(held().Held(), 1u);

    client->Close();
    // Cleanup: what still waits in the queue is cancelled; what the driver
    // sent on holds the file object, so no close yet.
    EXPECT_EQ(waiting->Wait().status, STATUS_CANCELLED);
    EXPECT_FALSE(sent->Done());
    EXPECT_EQ(Files::closed, nullptr);
    EXPECT_EQ(LiveCount("WDFFILEOBJECT"), 1u);

    // CompleteNext completes the packet at DISPATCH_LEVEL, and the forwarding completion routine
    // then ends the client's read. The file object's last hold goes with it, yet the close
    // callback must still see PASSIVE_LEVEL.
    ASSERT_TRUE(held().CompleteNext(STATUS_SUCCESS, {0x24}));
    EXPECT_EQ(sent->Wait().status, STATUS_SUCCESS);
    // The close runs on the framework's thread; time moves on only once it is done.
    machine().Clock().SleepFor(1, "the close");
    EXPECT_NE(Files::closed, nullptr);
    EXPECT_EQ(closeIrql, PASSIVE_LEVEL);
    EXPECT_EQ(LiveCount("WDFFILEOBJECT"), 0u);
}

// The hardware is gone while handles are open: the removal path runs at
// once, the I/O fails, but the device and its file objects stay until the
// last handle is closed; each close then gets its cleanup and close, after
// release-hardware. Only then may the manager send the removal.
TEST_F(FileTest, ASurpriseRemovalKeepsTheOpenFilesUntilTheirHandlesAreClosed)
{
    static std::vector<std::string> calls;
    static int told;
    calls.clear();
    told = 0;
    IoDriver::surprise = [](WDFDEVICE) { calls.push_back("surprise removal"); };
    IoDriver::release = [](WDFDEVICE) { calls.push_back("release hardware"); };
    IoDriver::cleanup = [](WDFFILEOBJECT) { calls.push_back("file cleanup"); };
    IoDriver::close = [](WDFFILEOBJECT) { calls.push_back("file close"); };
    WDFDEVICE device = Bring();
    auto client = OpenClient();
    auto other = OpenClient();

    ASSERT_EQ(fx().SurpriseRemoveDevice(device), STATUS_SUCCESS);
    EXPECT_EQ(calls, (std::vector<std::string>{"surprise removal", "release hardware"}));
    EXPECT_EQ(LiveCount("WDFDEVICE"), 1u);
    EXPECT_EQ(LiveCount("WDFFILEOBJECT"), 2u);
    EXPECT_TRUE(fx().HasOpenHandles(device));
    EXPECT_EQ(client->Read(1).status, STATUS_DELETE_PENDING) << "the request never reaches the driver";
    OpenClient(STATUS_DELETE_PENDING);

    // Registered with two handles open: told stays 0 when the first of them closes and becomes 1
    // when the second does.
    EXPECT_TRUE(fx().WhenHandlesClosed(device, [] { ++told; }));
    other->Close();
    EXPECT_EQ(told, 0);
    client->Close();
    EXPECT_EQ(calls, (std::vector<std::string>{"surprise removal", "release hardware", "file cleanup", "file close",
                                               "file cleanup", "file close"}));
    EXPECT_EQ(told, 1) << "told once, by the last close";
    EXPECT_FALSE(fx().HasOpenHandles(device));
    EXPECT_EQ(LiveCount("WDFFILEOBJECT"), 0u);
    EXPECT_EQ(LiveCount("WDFDEVICE"), 1u);

    fx().RemoveDevice(device);
    EXPECT_EQ(LiveCount("WDFDEVICE"), 0u);
    EXPECT_EQ(calls.size(), 6u) << "the removal of a surprise-removed device only deletes it";
}

TEST_F(FileTest, OnlyAStartedDeviceOpens)
{
    // With false, Bring stops after adding the device: its symbolic link exists, but an open is
    // refused until StartDevice.
    WDFDEVICE device = Bring(false);
    OpenClient(STATUS_NO_SUCH_DEVICE);
    ASSERT_EQ(fx().StartDevice(device).status, STATUS_SUCCESS);
    OpenClient();
}

TEST_F(FileTest, ExclusiveDeviceRefusesASecondOpenWhileOneIsOpen)
{
    // DeviceAdd reads this flag while it creates the device, so it must be set before Bring.
    IoDriver::exclusive = true;
    Bring();
    auto first = OpenClient();
    OpenClient(STATUS_ACCESS_DENIED);
    first->Close();
    auto again = OpenClient();
    EXPECT_TRUE(again->IsOpen());
}

TEST_F(FileTest, FailedCreateFailsTheOpenAndTakesItsFileObject)
{
    static int closes;
    closes = 0;
    // Exclusive makes a leftover claim visible: if the failed open kept one, the later open would
    // end with STATUS_ACCESS_DENIED.
    IoDriver::exclusive = true;
    IoDriver::create = [](WDFDEVICE, WDFREQUEST request, WDFFILEOBJECT) {
        WdfRequestComplete(request, STATUS_DEVICE_NOT_CONNECTED);
    };
    IoDriver::close = [](WDFFILEOBJECT) { ++closes; };
    Bring();
    OpenClient(STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(LiveCount("WDFFILEOBJECT"), 0u);
    // No close follows a failed create, so a driver cannot rely on its close callback to undo what
    // the create callback set up.
    EXPECT_EQ(closes, 0);
    // The failed open held no exclusive claim.
    IoDriver::create = [](WDFDEVICE, WDFREQUEST request, WDFFILEOBJECT) { WdfRequestComplete(request, STATUS_SUCCESS); };
    OpenClient();
    std::unique_ptr<ClientFile> none;
    EXPECT_EQ(ClientFile::Open(u"\\??\\NOSUCH", GENERIC_READ, &none), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(FileTest, PrepareHardwareReceivesTheNodesResourceLists)
{
    static ULONG counts[2];
    static UCHAR types[2];
    static bool pastTheEnd;
    CM_PARTIAL_RESOURCE_DESCRIPTOR uart{};
    uart.Type = CmResourceTypeConnection;
    uart.u.Connection.Class = CM_RESOURCE_CONNECTION_CLASS_SERIAL;
    uart.u.Connection.IdLowPart = 1;
    CM_PARTIAL_RESOURCE_DESCRIPTOR interrupt{};
    interrupt.Type = CmResourceTypeInterrupt;
    // Set before Bring, because starting the device runs the prepare callback. The order counts:
    // the checks below expect the connection at index 0 and the interrupt at index 1.
    node_.rawResources = {uart, interrupt};
    node_.translatedResources = {uart, interrupt};
    IoDriver::prepare = [](WDFDEVICE, WDFCMRESLIST raw, WDFCMRESLIST translated) {
        counts[0] = WdfCmResourceListGetCount(raw);
        counts[1] = WdfCmResourceListGetCount(translated);
        types[0] = WdfCmResourceListGetDescriptor(translated, 0)->Type;
        types[1] = WdfCmResourceListGetDescriptor(translated, 1)->Type;
        // Two descriptors make 0 and 1 the valid indexes, so 2 is the first that must give null.
        pastTheEnd = WdfCmResourceListGetDescriptor(translated, 2) == nullptr;
        return STATUS_SUCCESS;
    };
    Bring();
    EXPECT_EQ(counts[0], 2u);
    EXPECT_EQ(counts[1], 2u);
    EXPECT_EQ(types[0], CmResourceTypeConnection);
    EXPECT_EQ(types[1], CmResourceTypeInterrupt);
    EXPECT_TRUE(pastTheEnd);
}

}  // namespace
}  // namespace vxa::test
