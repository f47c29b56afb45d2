// Framework devices as the I/O manager reaches them: opens with their file
// objects and create requests, closes, and requests for the default queue.
#include "platform/framework/device_io.h"

#include <atomic>

#include "platform/framework/impl.h"
#include "platform/framework/pnp.h"
#include "platform/framework/request.h"
#include "platform/framework/target.h"

namespace vxa::fx {
namespace {

// Carries opens, closes and requests from the I/O manager to a framework device and its driver's
// callbacks. Open counts the handle, ties a framework file object to the WDM one through
// PlatformData and lets PresentCreate offer the create to the driver; a failure takes the count
// back. Submit passes reads, writes and controls to the default queue. Close runs the cleanup
// callback and cancels the file's requests, then FinishClose runs at once or, while requests still
// hold the file object, from a work queue after the last Dereference. The device's mutex_ guards
// the open count, the gone flag, the local target and that work queue.
Scheduler& Clock() { return Machine::Current().Clock(); }

// An open of a framework device: the WDM file object, whose PlatformData
// names the framework's file object, and the device it keeps alive.
class DeviceFile final : public IoFile {
public:
    ObjectPtr device;
    // Stays null until the file object has been inserted in the object table, which is what gives
    // it a handle.
    WDFFILEOBJECT handle = nullptr;
    // Set by the first Close; atomic, so that of two closes at the same time only one goes on.
    std::atomic<bool> closed{false};
};

// The bus driver under a function device, as the device's local target
// reaches it: it enumerated the node and answers no I/O of its own.
class BusBelow final : public IoDevice {
public:
    explicit BusBelow(PDEVICE_OBJECT physical) : physical_(physical) {}
    std::string Describe() const override { return "the bus driver of the node"; }
    NTSTATUS Open(const IoOpenParameters&, std::shared_ptr<IoFile>*) override { return STATUS_INVALID_DEVICE_REQUEST; }
    void Close(const std::shared_ptr<IoFile>&) override {}
    // Completes the packet on the spot, so a sender waiting for its completion is not left
    // hanging.
    void Submit(const std::shared_ptr<IoPacket>& packet) override { packet->Complete(STATUS_INVALID_DEVICE_REQUEST, 0); }
    PDEVICE_OBJECT PhysicalDeviceObject() const override { return physical_; }

private:
    const PDEVICE_OBJECT physical_;
};

}  // namespace

std::string DeviceIo::Describe() const { return device_.Describe(); }

PDEVICE_OBJECT DeviceIo::PhysicalDeviceObject() const
{
    // A child device is its own physical device object.
    return device_.PhysicalDevice() != nullptr ? device_.PhysicalDevice() : device_.Wdm();
}

// Only raises the flag. Open, Submit and LocalTarget read it under the same mutex and refuse new
// work; files already open still go through Close.
void DeviceIo::OnDeviceGone()
{
    std::lock_guard lock(mutex_);
    gone_ = true;
}

ULONG DeviceIo::OpenCount() const
{
    std::lock_guard lock(mutex_);
    return opens_;
}

// Creates the target on first use and gives the same handle afterwards. A device without a
// physical device below it gets null, and once the device is gone no new target is made, though an
// existing handle is still returned.
WDFIOTARGET DeviceIo::LocalTarget()
{
    constexpr CallSite site = CallSite::current();
    // Held through the whole creation, so two first callers cannot each make a target.
    std::lock_guard lock(mutex_);
    PDEVICE_OBJECT below = device_.PhysicalDevice();
    if (localTarget_ != nullptr || below == nullptr || gone_) {
        return localTarget_;
    }
    // Kept in a member because OpenLocal is handed the object itself and no share in its
    // ownership.
    busBelow_ = std::make_unique<BusBelow>(below);
    auto target = std::make_shared<FxIoTarget>(site, device_.HandleAs<WDFDEVICE>());
    target->SetFrameworkOwned(true);
    if (!NT_SUCCESS(Objects().Insert(target, nullptr, &device_, "WdfDeviceGetIoTarget", site)) ||
        !NT_SUCCESS(target->OpenLocal(*busBelow_, below))) {
        return nullptr;
    }
    // Stored only after both the insertion and the open succeeded, so a non-null handle stands for
    // an opened target.
    localTarget_ = target->HandleAs<WDFIOTARGET>();
    return localTarget_;
}

WDFFILEOBJECT DeviceIo::FileObjectOf(const IoPacket& packet) const
{
    // PlatformData holds a framework handle only for files this device opened. For another
    // device's file it may mean something else, so the device is compared before the cast.
    if (packet.file == nullptr || packet.file->fileObject.DeviceObject != device_.Wdm()) {
        return nullptr;
    }
    return static_cast<WDFFILEOBJECT>(packet.file->fileObject.PlatformData);
}

NTSTATUS DeviceIo::Open(const IoOpenParameters& parameters, std::shared_ptr<IoFile>* file)
{
    constexpr CallSite site = CallSite::current();
    (void)parameters;
    // Only a started device is there for its clients: one not started yet,
    // or whose start failed and that only waits for its removal, is not.
    switch (device_.Pnp().State()) {
    case DevicePnpState::Added:
    case DevicePnpState::StartFailed:
        return STATUS_NO_SUCH_DEVICE;
    case DevicePnpState::Removed:
        return STATUS_DELETE_PENDING;
    // A stopped or low-power device has been started and still takes opens; only the states above
    // turn them away.
    case DevicePnpState::Working:
    case DevicePnpState::Stopped:
    case DevicePnpState::SystemLowPower:
    case DevicePnpState::IdleLowPower:
        break;
    }
    const DeviceSettings& settings = device_.Settings();
    {
        // The test and the increment share one lock. Otherwise two opens of an exclusive device
        // could both see a count of 0 and both succeed. The state was read outside this lock, so
        // gone_ is tested here as well.
        std::lock_guard lock(mutex_);
        if (gone_) {
            return STATUS_DELETE_PENDING;
        }
        // The platform refuses a second open of an exclusive device.
        if (settings.exclusive && opens_ != 0) {
            return STATUS_ACCESS_DENIED;
        }
        // Counted before the driver is asked, so a second open of an exclusive device is refused
        // even while the first create is pending. From here on a failure has to take the count
        // back.
        ++opens_;
    }
    auto opened = std::make_shared<DeviceFile>();
    opened->fileObject.DeviceObject = device_.Wdm();
    opened->device = Objects().Peek(device_.Handle());
    auto fileObject = std::make_shared<FxFileObject>(site, device_.HandleAs<WDFDEVICE>(), &opened->fileObject);
    fileObject->SetFrameworkOwned(true);
    // The driver's file-object attributes give the context; the parent is the device.
    ContextAttributes attributes(settings.fileObjectAttributes);
    NTSTATUS status = Objects().Insert(fileObject, attributes.Get(), &device_, "WdfFileCreate", site);
    if (NT_SUCCESS(status)) {
        opened->handle = fileObject->HandleAs<WDFFILEOBJECT>();
        // Set before the create is presented, so FileObjectOf can already find the handle while
        // the driver's callback runs.
        opened->fileObject.PlatformData = opened->handle;
        status = PresentCreate(opened->handle, opened);
        if (!NT_SUCCESS(status)) {
            // A refused create leaves no file object behind. Close is not involved, so the driver
            // sees neither its cleanup nor its close callback for this open.
            Objects().Delete(fileObject->Handle(), site, false);
        }
    }
    if (!NT_SUCCESS(status)) {
        {
            std::lock_guard lock(mutex_);
            --opens_;
        }
        Fx().Pnp().OnHandleClosed();
        return status;
    }
    *file = std::move(opened);
    return STATUS_SUCCESS;
}

// Blocks until the create request is completed and returns the status it was completed with, which
// becomes the result of the open.
NTSTATUS DeviceIo::PresentCreate(WDFFILEOBJECT fileObject, const std::shared_ptr<IoFile>& file)
{
    constexpr CallSite site = CallSite::current();
    const auto& config = device_.Settings().fileObjectConfig;
    if (!config || config->EvtDeviceFileCreate == nullptr) {
        return STATUS_SUCCESS;  // without a callback the framework completes the create itself
    }
    auto packet = std::make_shared<IoPacket>();
    packet->major = IoMajor::Create;
    packet->file = file;
    packet->irp.StackCount = device_.Wdm()->StackSize;
    // Shared with the handler and not a plain local, because the completion may come from another
    // thread and the handler must not depend on this stack frame.
    auto completed = std::make_shared<std::atomic<bool>>(false);
    packet->SetCompletionHandler([completed](IoPacket&) {
        // The flag is stored before the notification, so a waiter woken by it finds the flag set.
        completed->store(true);
        Clock().Notify();
    });
    // The empty queue pointer marks a request that goes straight to the callback and belongs to no
    // queue.
    auto request = std::make_shared<FxRequest>(site, packet, std::weak_ptr<FxQueue>(), nullptr, fileObject);
    request->SetFrameworkOwned(true);
    ContextAttributes requestAttributes(device_.Settings().requestAttributes);
    NTSTATUS status = Objects().Insert(request, requestAttributes.Get(), nullptr, "WdfFileCreate", site);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Comes before the callback, since the driver may complete the request inside it.
    request->OnPresented();
    Machine::Current().Checks().OnCallbackEnter();
    config->EvtDeviceFileCreate(device_.HandleAs<WDFDEVICE>(), request->HandleAs<WDFREQUEST>(), fileObject);
    Machine::Current().Checks().OnCallbackReturn("EvtDeviceFileCreate", site);
    // The driver may complete the create later, from another thread.
    if (!WaitOrReportHang([completed] { return completed->load(); },
                          "the create request " + request->Text() + " to be completed", "RequestCompleted",
                          request->Text(), device_.CreatedAt())) {
        // Nothing will complete it any more; the open fails.
        request->CompleteByFramework(STATUS_CANCELLED);
    }
    // If the driver completed the create with STATUS_ACCESS_DENIED, for example, that is what the
    // client's open returns; after a hang it is read once the framework has completed the request.
    return packet->Status();
}

void DeviceIo::Close(const std::shared_ptr<IoFile>& file)
{
    constexpr CallSite site = CallSite::current();
    // Must precede the cast below: the files this device hands out are of the type DeviceFile,
    // another device's need not be.
    if (file == nullptr || file->fileObject.DeviceObject != device_.Wdm()) {
        return;
    }
    auto* opened = static_cast<DeviceFile*>(file.get());
    // The exchange gives the old value: false for the first close, which goes on, and true for a
    // repeated one, which must not lower the count again.
    if (opened->closed.exchange(true)) {
        return;
    }
    // A device removed meanwhile took its file objects with it.
    auto fileObject = std::static_pointer_cast<FxFileObject>(Objects().Peek(WdfObjectFromHandle(opened->handle)));
    // No callback can be given a handle that is no longer live, but the open was counted, so the
    // count still drops and the device's owner is told.
    if (fileObject == nullptr || Objects().StateOf(*fileObject) != ObjectState::Live) {
        {
            std::lock_guard lock(mutex_);
            --opens_;
        }
        Fx().Pnp().OnHandleClosed();
        return;
    }
    const auto& config = device_.Settings().fileObjectConfig;
    // Cleanup runs as soon as the handle is closed, even with requests outstanding; EvtFileClose
    // waits until they have let go of the file object.
    if (config && config->EvtFileCleanup != nullptr) {
        Machine::Current().Checks().OnCallbackEnter();
        config->EvtFileCleanup(opened->handle);
        Machine::Current().Checks().OnCallbackReturn("EvtFileCleanup", site);
    }
    // The framework's cleanup flushes the file's requests from the queues.
    if (auto queue = device_.DefaultQueueObject()) {
        queue->Dispatcher().CancelForFile(opened->handle);
    }
    // True means no request holds the file object, so the close finishes here. Otherwise the
    // callback is kept, and the last Dereference posts FinishClose to the work queue, so
    // EvtFileClose does not run inside that Dereference. The captured file keeps the open alive
    // until then.
    if (fileObject->CloseOnceUnreferenced([this, file] { PostClose([this, file] { FinishClose(file); }); })) {
        FinishClose(file);
    }
}

void DeviceIo::FinishClose(const std::shared_ptr<IoFile>& file)
{
    constexpr CallSite site = CallSite::current();
    auto* opened = static_cast<DeviceFile*>(file.get());
    ObjectPtr fileObject = Objects().Peek(WdfObjectFromHandle(opened->handle));
    // Looked up again because a deferred close may run long after Close, and the file object may
    // have been deleted in between. The count is lowered in either case.
    if (fileObject != nullptr && Objects().StateOf(*fileObject) == ObjectState::Live) {
        const auto& config = device_.Settings().fileObjectConfig;
        if (config && config->EvtFileClose != nullptr) {
            Machine::Current().Checks().OnCallbackEnter();
            config->EvtFileClose(opened->handle);
            Machine::Current().Checks().OnCallbackReturn("EvtFileClose", site);
        }
        // Deleted after the callback, so the handle is still valid while the driver uses it.
        Objects().Delete(fileObject->Handle(), site, false);
    }
    {
        std::lock_guard lock(mutex_);
        --opens_;
    }
    Fx().Pnp().OnHandleClosed();
    // Comes after the count was lowered, so a waiter that looks at OpenCount sees the new value.
    Clock().Notify();
}

// Takes the work queue out under the lock but lets it finish without it: the closes it still has
// to run take mutex_ themselves in FinishClose and could not go on while it was held here. A close
// posted after the swap gets a new queue.
void DeviceIo::RunWaitingCloses()
{
    std::unique_ptr<WorkQueue> closer;
    {
        std::lock_guard lock(mutex_);
        closer.swap(closer_);
    }
    closer.reset();  // what it was given runs before it goes
}

void DeviceIo::PostClose(std::function<void()> close)
{
    std::lock_guard lock(mutex_);
    // Made on first need, so a device whose files close without outstanding requests never has
    // this queue.
    if (closer_ == nullptr) {
        closer_ = std::make_unique<WorkQueue>(Clock(), "file close");
    }
    closer_->Post(std::move(close));
}

// ---------------------------------------------------------------- file objects
void FxFileObject::Reference()
{
    std::lock_guard lock(mutex_);
    ++requests_;
}

// Returns true when the caller should close now, false when the close has been stored for later.
// With two requests outstanding it is stored; the first Dereference takes 2 to 1 and does nothing,
// the second takes 1 to 0 and runs it.
bool FxFileObject::CloseOnceUnreferenced(std::function<void()> close)
{
    // The same mutex guards Dereference, so the last request cannot leave between the test and the
    // storing, which would strand the close.
    std::lock_guard lock(mutex_);
    if (requests_ == 0) {
        return true;
    }
    close_ = std::move(close);
    return false;
}

void FxFileObject::Dereference()
{
    std::function<void()> close;
    {
        std::lock_guard lock(mutex_);
        // Each call must match an earlier Reference. The swap empties close_, so a stored close
        // runs once; when the count reaches 0 with no close waiting, nothing runs.
        if (--requests_ == 0) {
            close.swap(close_);
        }
    }
    // Called after the lock is released, so the close may use this file object's own lock.
    if (close) {
        close();
    }
}

void DeviceIo::Submit(const std::shared_ptr<IoPacket>& packet)
{
    // A count of 0 means the stack was not set up yet, so it is taken from the device. A packet
    // that brings its own count keeps it along with its location.
    if (packet->irp.StackCount == 0) {
        packet->irp.StackCount = device_.Wdm()->StackSize;
        packet->irp.CurrentLocation = packet->irp.StackCount;
    }
    {
        std::lock_guard lock(mutex_);
        if (gone_) {
            packet->Complete(STATUS_DELETE_PENDING, 0);
            return;
        }
    }
    switch (packet->major) {
    case IoMajor::Read:
    case IoMajor::Write:
    case IoMajor::DeviceControl:
    case IoMajor::InternalDeviceControl:
        break;
    case IoMajor::Create:
    case IoMajor::Close:
    case IoMajor::Cleanup:
        packet->Complete(STATUS_INVALID_DEVICE_REQUEST, 0);  // opens and closes come through Open and Close
        return;
    }
    // A device without a default queue has nobody to take the request, so it is completed here and
    // not left pending.
    auto queue = device_.DefaultQueueObject();
    if (queue == nullptr) {
        packet->Complete(STATUS_INVALID_DEVICE_REQUEST, 0);
        return;
    }
    // The file object is null for a packet without a file or with another device's file; the
    // request is dispatched all the same.
    queue->Dispatcher().Dispatch(packet, FileObjectOf(*packet));
}

}  // namespace vxa::fx

// ---------------------------------------------------------------- entry points
using namespace vxa;
using namespace vxa::fx;

WDFDEVICE WdfFileObjectGetDevice(WDFFILEOBJECT FileObject)
{
    constexpr const char* call = "WdfFileObjectGetDevice";
    constexpr CallSite site = CallSite::current();
    if (!EnterCall(call, DISPATCH_LEVEL, site)) {
        return nullptr;
    }
    // The handle is looked up as a file object, and a failed lookup gives the caller null.
    auto file = Objects().Get<FxFileObject>(FileObject, call, site);
    return file == nullptr ? nullptr : file->Device();
}

PFILE_OBJECT WdfFileObjectWdmGetFileObject(WDFFILEOBJECT FileObject)
{
    constexpr const char* call = "WdfFileObjectWdmGetFileObject";
    constexpr CallSite site = CallSite::current();
    if (!EnterCall(call, DISPATCH_LEVEL, site)) {
        return nullptr;
    }
    auto file = Objects().Get<FxFileObject>(FileObject, call, site);
    return file == nullptr ? nullptr : file->Wdm();
}
