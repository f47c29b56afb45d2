// I/O queues: creation with the device's default-queue rule and the
// configuration the queue keeps for dispatching.
#include "platform/framework/impl.h"

namespace vxa::fx {
namespace {

// Accepts a configuration only if the dispatcher can work with it. It reads nothing but the
// dispatch type, the parallel limit and the power setting, and leaves the callbacks alone: a
// missing one is noticed when a request arrives.
NTSTATUS CheckQueueConfig(const WDF_IO_QUEUE_CONFIG& config)
{
    switch (config.DispatchType) {
    case WdfIoQueueDispatchSequential:
    case WdfIoQueueDispatchManual:
        break;
    case WdfIoQueueDispatchParallel:
        // With a limit of 0 the test in MayPresentLocked, owned count below limit, could never
        // hold, and each request would wait forever.
        if (config.Settings.Parallel.NumberOfPresentedRequests == 0) {
            return STATUS_INVALID_PARAMETER;
        }
        break;
    case WdfIoQueueDispatchInvalid:
        return STATUS_INVALID_PARAMETER;
    }
    // The fields come from the driver and may hold any integer. A value above the last dispatch
    // type matches no case of the switch and falls through to here, so it is refused now.
    if (config.DispatchType > WdfIoQueueDispatchManual || config.PowerManaged > WdfUseDefault) {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

}  // namespace

FxQueue::FxQueue(const CallSite& site, const std::shared_ptr<FxDevice>& device, const WDF_IO_QUEUE_CONFIG& config,
                 bool powerManaged)
    : Object(kType, site),
      device_(device->HandleAs<WDFDEVICE>()),
      deviceObject_(device),
      config_(config),
      powerManaged_(powerManaged)
{
}

}  // namespace vxa::fx

using namespace vxa;
using namespace vxa::fx;

// Checks all arguments before it builds anything, then inserts the queue, and only then claims the
// default role. The claim needs a queue that is already in the table, so a claim that fails has to
// take the insertion back.
NTSTATUS WdfIoQueueCreate(WDFDEVICE Device, PWDF_IO_QUEUE_CONFIG Config, PWDF_OBJECT_ATTRIBUTES QueueAttributes,
                          WDFQUEUE* Queue, CallSite site)
{
    constexpr const char* call = "WdfIoQueueCreate";
    if (!EnterCall(call, DISPATCH_LEVEL, site)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // Cleared before the remaining checks, so that each later failure leaves a null handle. Only a
    // call turned away by EnterCall returns with the caller's variable untouched.
    if (Queue != nullptr) {
        *Queue = nullptr;
    }
    auto device = Objects().Get<FxDevice>(Device, call, site);
    if (device == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    if (Config == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The size is verified before any other field of the record is read, since a record of another
    // size may not have those fields where this code expects them.
    if (!CheckRecordSize(Config->Size, WDF_IO_QUEUE_CONFIG_SIZE, "WDF_IO_QUEUE_CONFIG", call, site)) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    NTSTATUS status = ObjectTable::CheckAttributes(QueueAttributes, call, site);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = CheckQueueConfig(*Config);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    bool isDefault = Config->DefaultQueue != FALSE;
    // An early answer for the usual case. It does not reserve the role: another thread can still
    // take it before ClaimDefaultQueue below, which decides.
    if (isDefault && device->DefaultQueue() != nullptr) {
        return STATUS_INVALID_DEVICE_STATE;  // one default queue per device
    }
    // Injected failures come after the argument checks, so a wrong call still gets its own status,
    // and before the queue exists, so nothing has to be undone.
    if (auto failure = InjectedFailure(call, STATUS_INSUFFICIENT_RESOURCES)) {
        return *failure;
    }
    // Without a filter role every queue of this framework defaults to power-managed.
    bool powerManaged = Config->PowerManaged != WdfFalse;
    auto queue = std::make_shared<FxQueue>(site, device, *Config, powerManaged);
    queue->SetFrameworkOwned(isDefault);
    // A queue's parent is its device or something that belongs to it.
    status = Objects().Insert(queue, QueueAttributes, device.get(), call, site,
                              [&device](const Object& parent) { return Objects().IsWithin(parent, *device); });
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WDFQUEUE handle = queue->HandleAs<WDFQUEUE>();
    if (isDefault) {
        // When another queue got the role first, the new one is deleted again and Queue stays
        // null, so the caller sees a plain failure with no queue left behind.
        if (!device->ClaimDefaultQueue(queue)) {
            Objects().Delete(queue->Handle(), site, false);
            return STATUS_INVALID_DEVICE_STATE;
        }
        // Recorded only after the claim succeeded; a queue that lost the claim must not overwrite
        // the configuration of the one that won.
        device->UpdateSettings([&](DeviceSettings& settings) { settings.defaultQueueConfig = *Config; });
    }
    if (Queue != nullptr) {
        *Queue = handle;
    }
    return STATUS_SUCCESS;
}

WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE Queue)
{
    constexpr const char* call = "WdfIoQueueGetDevice";
    constexpr CallSite site = CallSite::current();
    if (!EnterCall(call, DISPATCH_LEVEL, site)) {
        return nullptr;
    }
    WDFDEVICE device = nullptr;
    Objects().Read<FxQueue>(Queue, call, site, [&device](const FxQueue& queue) { device = queue.Device(); });
    return device;
}
