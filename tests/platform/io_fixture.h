// What the I/O tests share: a tiny device that plays the target (it holds
// what it is sent until the test answers, and answers a cancel), a tiny
// driver whose default queue and file callbacks run what the test asks,
// and a fixture that loads the driver, adds and starts its device.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/host/client.h"
#include "platform/host/names.h"
#include "platform/wdf.h"
#include "tests/platform/framework_fixture.h"

namespace vxa::test {

// A device in the namespace that keeps every packet until the test
// completes it (at DISPATCH_LEVEL, as hardware does) or it is cancelled
// (then it completes with STATUS_CANCELLED and what it transferred so far).
class HeldDevice final : public IoDevice {
public:
    HeldDevice(Machine& machine, std::u16string name) : machine_(machine), name_(std::move(name))
    {
        object_.object.StackSize = 2;
        object_.object.PlatformData = static_cast<IoDevice*>(this);
        object_.device = this;
        machine_.Namespace().InsertDevice(name_, &object_.object);
    }
    ~HeldDevice() override { machine_.Namespace().RemoveDevice(name_); }

    std::string Describe() const override { return "held device"; }

    NTSTATUS Open(const IoOpenParameters& parameters, std::shared_ptr<IoFile>* file) override
    {
        std::lock_guard lock(mutex_);
        lastOpen = parameters;
        if (!NT_SUCCESS(openStatus)) {
            return openStatus;
        }
        ++opens;
        auto opened = std::make_shared<IoFile>();
        opened->fileObject.DeviceObject = &object_.object;
        *file = opened;
        return STATUS_SUCCESS;
    }

    void Close(const std::shared_ptr<IoFile>&) override
    {
        std::lock_guard lock(mutex_);
        ++closes;
    }

    void Submit(const std::shared_ptr<IoPacket>& packet) override
    {
        {
            std::lock_guard lock(mutex_);
            received.push_back(packet);
            if (answerAtOnce) {
                packet->Complete(answerStatus, 0);
                return;
            }
            held_.push_back(packet);
        }
        std::weak_ptr<IoPacket> weak = packet;
        if (!packet->SetCancelHandler([this, weak](IoPacket&) { OnCancel(weak.lock()); })) {
            OnCancel(packet);
        }
    }

    PDEVICE_OBJECT PhysicalDeviceObject() const override { return physical; }
    void AddRemovalObserver(IoRemovalObserver* observer) override
    {
        std::lock_guard lock(mutex_);
        observers.push_back(observer);
    }
    void RemoveRemovalObserver(IoRemovalObserver* observer) override
    {
        std::lock_guard lock(mutex_);
        std::erase(observers, observer);
    }

    size_t Held() const
    {
        std::lock_guard lock(mutex_);
        return held_.size();
    }

    // Completes the oldest packet it holds, with data copied to its output.
    bool CompleteNext(NTSTATUS status, std::vector<UCHAR> data = {}, std::optional<ULONG_PTR> information = {})
    {
        std::shared_ptr<IoPacket> packet;
        {
            std::lock_guard lock(mutex_);
            if (held_.empty()) {
                return false;
            }
            packet = held_.front();
            held_.pop_front();
        }
        if (!packet->ClearCancelHandler() && !ignoreCancel) {
            return false;  // being cancelled: the cancel completes it
        }
        if (!data.empty() && packet->outputBuffer != nullptr) {
            std::copy(data.begin(), data.begin() + std::min<size_t>(data.size(), packet->outputLength),
                      static_cast<UCHAR*>(packet->outputBuffer));
        }
        IrqlScope dispatch(DISPATCH_LEVEL);
        packet->Complete(status, information.value_or(data.size()));
        return true;
    }

    IoDeviceObject object_{};
    PDEVICE_OBJECT physical = nullptr;
    NTSTATUS openStatus = STATUS_SUCCESS;
    bool answerAtOnce = false;  // completes every packet in Submit
    NTSTATUS answerStatus = STATUS_SUCCESS;
    ULONG_PTR transferredBeforeCancel = 0;
    // A cancel is not answered; the packet waits for CompleteNext.
    bool ignoreCancel = false;
    std::atomic<int> cancelsIgnored{0};
    int opens = 0;
    int closes = 0;
    IoOpenParameters lastOpen;
    std::vector<std::shared_ptr<IoPacket>> received;
    std::vector<IoRemovalObserver*> observers;

private:
    void OnCancel(const std::shared_ptr<IoPacket>& packet)
    {
        if (packet == nullptr) {
            return;
        }
        if (ignoreCancel) {
            ++cancelsIgnored;
            machine_.Clock().Notify();
            return;
        }
        {
            std::lock_guard lock(mutex_);
            auto it = std::find(held_.begin(), held_.end(), packet);
            if (it == held_.end()) {
                return;
            }
            held_.erase(it);
        }
        packet->Complete(STATUS_CANCELLED, transferredBeforeCancel);
    }

    Machine& machine_;
    const std::u16string name_;
    mutable std::mutex mutex_;
    std::deque<std::shared_ptr<IoPacket>> held_;
};

// The tiny driver's I/O side: its device's default queue and file
// callbacks call whatever the test set. Plain statics: tests run one at a
// time and the fixture resets them.
struct IoDriver {
    static inline WDF_IO_QUEUE_CONFIG queue{};
    static inline bool exclusive = false;
    static inline bool fileCallbacks = true;
    static inline PCWDF_OBJECT_CONTEXT_TYPE_INFO requestContext = nullptr;  // each presented request's
    static inline std::function<void(WDFQUEUE, WDFREQUEST, size_t)> read;
    static inline std::function<void(WDFQUEUE, WDFREQUEST, size_t)> write;
    static inline std::function<void(WDFQUEUE, WDFREQUEST, size_t, size_t, ULONG)> control;
    static inline std::function<void(WDFQUEUE, WDFREQUEST, ULONG)> stop;
    static inline std::function<void(WDFDEVICE, WDFREQUEST, WDFFILEOBJECT)> create;
    static inline std::function<void(WDFFILEOBJECT)> close;
    static inline std::function<void(WDFFILEOBJECT)> cleanup;
    static inline std::function<NTSTATUS(WDFDEVICE, WDFCMRESLIST, WDFCMRESLIST)> prepare;
    static inline std::function<void(WDFDEVICE)> release;
    static inline std::function<void(WDFDEVICE)> surprise;
    static inline WDFDEVICE device = nullptr;
    static inline WDFQUEUE defaultQueue = nullptr;

    static void Reset()
    {
        WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queue, WdfIoQueueDispatchParallel);
        queue.EvtIoRead = Read;
        queue.EvtIoWrite = Write;
        queue.EvtIoDeviceControl = Control;
        queue.EvtIoStop = Stop;
        exclusive = false;
        fileCallbacks = true;
        requestContext = nullptr;
        read = nullptr;
        write = nullptr;
        control = nullptr;
        // As a forwarding driver stops: leave sent requests with the target
        // on a suspension, cancel them there on a purge.
        stop = [](WDFQUEUE, WDFREQUEST request, ULONG flags) {
            if ((flags & WdfRequestStopActionSuspend) != 0) {
                WdfRequestStopAcknowledge(request, FALSE);
            } else if ((flags & WdfRequestStopActionPurge) != 0) {
                WdfRequestCancelSentRequest(request);
            }
        };
        prepare = nullptr;
        release = nullptr;
        surprise = nullptr;
        create = [](WDFDEVICE, WDFREQUEST request, WDFFILEOBJECT) { WdfRequestComplete(request, STATUS_SUCCESS); };
        close = nullptr;
        cleanup = nullptr;
        device = nullptr;
        defaultQueue = nullptr;
    }

    static VOID Read(WDFQUEUE q, WDFREQUEST r, size_t length) { read(q, r, length); }
    static VOID Write(WDFQUEUE q, WDFREQUEST r, size_t length) { write(q, r, length); }
    static VOID Control(WDFQUEUE q, WDFREQUEST r, size_t out, size_t in, ULONG code) { control(q, r, out, in, code); }
    static VOID Stop(WDFQUEUE q, WDFREQUEST r, ULONG flags)
    {
        if (stop) {
            stop(q, r, flags);
        }
    }
    static NTSTATUS PrepareHardware(WDFDEVICE d, WDFCMRESLIST raw, WDFCMRESLIST translated)
    {
        return prepare ? prepare(d, raw, translated) : STATUS_SUCCESS;
    }
    static NTSTATUS ReleaseHardware(WDFDEVICE d, WDFCMRESLIST)
    {
        if (release) {
            release(d);
        }
        return STATUS_SUCCESS;
    }
    static VOID SurpriseRemoval(WDFDEVICE d)
    {
        if (surprise) {
            surprise(d);
        }
    }
    static VOID FileCreate(WDFDEVICE d, WDFREQUEST r, WDFFILEOBJECT f) { create(d, r, f); }
    static VOID FileClose(WDFFILEOBJECT f)
    {
        if (close) {
            close(f);
        }
    }
    static VOID FileCleanup(WDFFILEOBJECT f)
    {
        if (cleanup) {
            cleanup(f);
        }
    }

    static NTSTATUS DeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init)
    {
        WdfDeviceInitSetExclusive(init, exclusive ? TRUE : FALSE);
        WDF_PNPPOWER_EVENT_CALLBACKS pnp;
        WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
        pnp.EvtDevicePrepareHardware = PrepareHardware;
        pnp.EvtDeviceReleaseHardware = ReleaseHardware;
        pnp.EvtDeviceSurpriseRemoval = SurpriseRemoval;
        WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
        if (fileCallbacks) {
            WDF_FILEOBJECT_CONFIG files;
            WDF_FILEOBJECT_CONFIG_INIT(&files, FileCreate, FileClose, FileCleanup);
            WdfDeviceInitSetFileObjectConfig(init, &files, WDF_NO_OBJECT_ATTRIBUTES);
        }
        if (requestContext != nullptr) {
            WDF_OBJECT_ATTRIBUTES requests;
            WDF_OBJECT_ATTRIBUTES_INIT(&requests);
            WDF_OBJECT_ATTRIBUTES_SET_CONTEXT_TYPE(&requests, requestContext);
            WdfDeviceInitSetRequestAttributes(init, &requests);
        }
        NTSTATUS status = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
        if (NT_SUCCESS(status)) {
            UNICODE_STRING link = Counted(u"\\DosDevices\\IOTEST1");
            status = WdfDeviceCreateSymbolicLink(device, &link);
        }
        if (NT_SUCCESS(status)) {
            status = WdfIoQueueCreate(device, &queue, WDF_NO_OBJECT_ATTRIBUTES, &defaultQueue);
        }
        return status;
    }
};

// The completion routine of a forwarding driver: the target's result is
// the client's.
inline VOID CompleteWithTargetResult(WDFREQUEST request, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params,
                                     WDFCONTEXT)
{
    WdfRequestCompleteWithInformation(request, params->IoStatus.Status, params->IoStatus.Information);
}

// Forwards a read to the target as a driver's read path does; a refused
// send completes the request with the status the send left.
inline BOOLEAN ForwardRead(WDFREQUEST request, WDFIOTARGET target, PWDF_REQUEST_SEND_OPTIONS options = nullptr,
                           PFN_WDF_REQUEST_COMPLETION_ROUTINE routine = CompleteWithTargetResult)
{
    WDFMEMORY memory = nullptr;
    EXPECT_EQ(WdfRequestRetrieveOutputMemory(request, &memory), STATUS_SUCCESS);
    EXPECT_EQ(WdfIoTargetFormatRequestForRead(target, request, memory, nullptr, nullptr), STATUS_SUCCESS);
    if (routine != nullptr) {
        WdfRequestSetCompletionRoutine(request, routine, nullptr);
    }
    BOOLEAN sent = WdfRequestSend(request, target, options);
    if (!sent) {
        WdfRequestComplete(request, WdfRequestGetStatus(request));
    }
    return sent;
}

class IoTest : public FrameworkTest {
protected:
    void SetUp() override
    {
        FrameworkTest::SetUp();
        IoDriver::Reset();
        TinyDriver::deviceAdd = IoDriver::DeviceAdd;
    }

    // Loads the driver and adds its device; started: through D0, so a
    // power-managed queue presents.
    WDFDEVICE Bring(bool started = true)
    {
        Load();
        WDFDEVICE device = Add();
        if (started && device != nullptr) {
            EXPECT_EQ(fx().StartDevice(device).status, STATUS_SUCCESS);
        }
        return device;
    }

    std::unique_ptr<ClientFile> OpenClient(NTSTATUS expected = STATUS_SUCCESS)
    {
        std::unique_ptr<ClientFile> file;
        EXPECT_EQ(ClientFile::Open(u"IOTEST1", GENERIC_READ | GENERIC_WRITE, &file), expected);
        return file;
    }

    // A target of the driver's device, opened on the held device.
    WDFIOTARGET OpenTarget(const char16_t* name = u"\\Device\\Held")
    {
        WDFIOTARGET target = nullptr;
        EXPECT_EQ(WdfIoTargetCreate(IoDriver::device, WDF_NO_OBJECT_ATTRIBUTES, &target), STATUS_SUCCESS);
        UNICODE_STRING path = Counted(name);
        WDF_IO_TARGET_OPEN_PARAMS params;
        WDF_IO_TARGET_OPEN_PARAMS_INIT_OPEN_BY_NAME(&params, &path, STANDARD_RIGHTS_ALL);
        EXPECT_EQ(WdfIoTargetOpen(target, &params), STATUS_SUCCESS);
        return target;
    }

    HeldDevice& held()
    {
        if (held_ == nullptr) {
            held_ = std::make_unique<HeldDevice>(machine(), u"\\Device\\Held");
        }
        return *held_;
    }

    void TearDown() override
    {
        if (fx().DriverLoaded()) {
            fx().UnloadDriver();
        }
        held_.reset();
        FrameworkTest::TearDown();
    }

private:
    std::unique_ptr<HeldDevice> held_;
};

}  // namespace vxa::test
