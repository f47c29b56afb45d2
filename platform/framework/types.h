// The framework's object kinds. Each kind holds what its calls need; the
// tree, contexts and callbacks are the Object base's.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/framework/device_io.h"
#include "platform/framework/object.h"
#include "platform/framework/queue_dispatch.h"
#include "platform/host/exec.h"
#include "platform/host/io.h"

// The device-initialization record the framework hands to device add (or,
// for a child, that the driver allocates). Framework-owned storage: records
// are kept after they are consumed or freed, so a stale pointer is caught.
// Used only by the thread that builds the device.
struct WDFDEVICE_INIT {
    enum class Kind { Function, Child };
    enum class State { Open, Consumed, Freed };

    Kind kind = Kind::Function;
    State state = State::Open;
    vxa::PhysicalDevice* node = nullptr;     // Function: the node being added
    PDEVICE_OBJECT physicalDevice = nullptr;  // Function: the node's physical device object
    WDFDEVICE parentDevice = nullptr;         // Child: the bus's function device
    vxa::DeviceSettings settings;
    CallSite allocatedAt{};
    CallSite endedAt{};  // where it was consumed or freed
    WDFDEVICE createdDevice = nullptr;
};

namespace vxa::fx {

class FxDriver final : public Object {
public:
    static constexpr ObjectType kType = ObjectType::Driver;
    FxDriver(const CallSite& site, PDRIVER_OBJECT wdm, std::u16string registryPath, const WDF_DRIVER_CONFIG& config,
             ULONG poolTag);

    PDRIVER_OBJECT Wdm() const { return wdm_; }
    const std::u16string& RegistryPath() const { return registryPath_; }
    const WDF_DRIVER_CONFIG& Config() const { return config_; }
    ULONG PoolTag() const { return poolTag_; }

private:
    PDRIVER_OBJECT const wdm_;
    const std::u16string registryPath_;
    const WDF_DRIVER_CONFIG config_;
    const ULONG poolTag_;
};

struct InterfaceRecord {
    GUID classGuid;
    std::u16string referenceString;
    std::u16string symbolicLink;
};

class DevicePnp;

class FxDevice final : public Object {
public:
    static constexpr ObjectType kType = ObjectType::Device;
    FxDevice(const CallSite& site, const WDFDEVICE_INIT& init);

    PDEVICE_OBJECT Wdm() { return &wdm_.object; }
    PDEVICE_OBJECT PhysicalDevice() const { return physicalDevice_; }
    vxa::PhysicalDevice* Node() const { return node_; }
    bool PowerPolicyOwner() const;

    // What the driver asked for; stable storage for Framework::Settings.
    const DeviceSettings& Settings() const { return settings_; }
    template <typename Change>
    void UpdateSettings(Change change)
    {
        std::lock_guard lock(mutex_);
        change(settings_);
    }

    // The first link also puts the device object in the namespace, under a
    // name of the framework's when the device has none.
    NTSTATUS AddSymbolicLink(const std::u16string& link);
    NTSTATUS AddInterface(const GUID& classGuid, const std::u16string& referenceString);
    bool FindInterface(const GUID& classGuid, const std::u16string& referenceString, std::u16string* link) const;
    // Interfaces are enabled while the device is started; one registered
    // while it runs is enabled at once.
    void SetInterfacesEnabled(bool enabled);

    // One default queue per device.
    bool ClaimDefaultQueue(const std::shared_ptr<FxQueue>& queue);
    WDFQUEUE DefaultQueue() const;
    // The default queue while it is in the table; NULL before or after.
    std::shared_ptr<FxQueue> DefaultQueueObject() const;

    // Plug and Play and power (pnp*.cpp, child*.cpp): the device's state
    // machine, a bus device's static child list, a child's place in it.
    DevicePnp& Pnp();
    // A power-managed queue that holds a new request while the device is
    // idle out of D0 asks for D0: the device powers up on the framework's
    // power thread. Nothing happens in any other state. Any thread, at or
    // below DISPATCH_LEVEL.
    void RequestPowerUpForIo();

    // The device as clients and upper drivers open it and send to it.
    DeviceIo& Io() { return io_; }

    bool VetoDriverDelete(const CallSite& site) override;
    void OnCleanup() override;

private:
    vxa::PhysicalDevice* const node_;
    PDEVICE_OBJECT const physicalDevice_;
    IoDeviceObject wdm_{};

    mutable std::mutex mutex_;
    DeviceSettings settings_;
    std::vector<InterfaceRecord> interfaces_;
    bool interfacesEnabled_ = false;
    bool inNamespace_ = false;
    WDFQUEUE defaultQueue_ = nullptr;
    // Written once, with defaultQueue_, before defaultQueueClaimed_ is set;
    // read without the lock after it is.
    std::weak_ptr<FxQueue> defaultQueueObject_;
    std::atomic<bool> defaultQueueClaimed_{false};
    std::shared_ptr<DevicePnp> pnp_;  // made on first use
    DeviceIo io_{*this};
};

class FxQueue final : public Object {
public:
    static constexpr ObjectType kType = ObjectType::Queue;
    FxQueue(const CallSite& site, const std::shared_ptr<FxDevice>& device, const WDF_IO_QUEUE_CONFIG& config,
            bool powerManaged);

    WDFDEVICE Device() const { return device_; }
    // The device while it is in the table; NULL after.
    std::shared_ptr<FxDevice> DeviceObject() const { return LockInTable(deviceObject_); }
    const WDF_IO_QUEUE_CONFIG& Config() const { return config_; }
    bool PowerManaged() const { return powerManaged_; }
    bool IsDefault() const { return config_.DefaultQueue != FALSE; }

    // Presenting requests (queue_dispatch.h).
    QueueDispatch& Dispatcher() { return dispatch_; }
    // The power hooks of the device's power-down, power-up and removal
    // paths, on the Plug and Play worker at PASSIVE_LEVEL.
    void PowerDown() { dispatch_.PowerDown(); }
    void PowerUp() { dispatch_.PowerUp(); }
    void Purge() { dispatch_.Purge(); }
    // Requests the driver owns or the queue holds.
    bool RequestsInProgress() const { return dispatch_.RequestsInProgress(); }

    void OnCleanup() override { dispatch_.OnCleanup(); }

private:
    const WDFDEVICE device_;
    const std::weak_ptr<FxDevice> deviceObject_;
    const WDF_IO_QUEUE_CONFIG config_;
    const bool powerManaged_;
    QueueDispatch dispatch_{*this};
};

class FxWaitLock final : public Object {
public:
    static constexpr ObjectType kType = ObjectType::WaitLock;
    explicit FxWaitLock(const CallSite& site) : Object(kType, site) {}
    ~FxWaitLock() override;

    // Claims the lock for the claimant if it is free. The scheduler may run
    // a waiter's claim on another thread, so the claimant is named.
    bool TryClaim(ThreadState* claimant);
    bool OwnedByCurrentThread() const { return owner_.load() == &CurrentThread(); }
    void Free() { owner_.store(nullptr); }
    // "WDFWAITLOCK 0x... held by <thread>", for hang reports.
    std::string WaitText() const;

    void OnCleanup() override;

private:
    std::atomic<ThreadState*> owner_{nullptr};
    mutable std::mutex nameMutex_;
    std::string ownerName_;
};

class FxSpinLock final : public Object {
public:
    static constexpr ObjectType kType = ObjectType::SpinLock;
    explicit FxSpinLock(const CallSite& site) : Object(kType, site) {}
    ~FxSpinLock() override;

    // Spins until the calling thread holds the lock; the caller is already at
    // DISPATCH_LEVEL. previousIrql is restored by Release.
    void Acquire(KIRQL previousIrql);
    // Returns the IRQL to go back to.
    KIRQL Release();
    bool OwnedByCurrentThread() const { return owner_.load() == &CurrentThread(); }

    void OnCleanup() override;

private:
    std::atomic<ThreadState*> owner_{nullptr};
    KIRQL previousIrql_ = PASSIVE_LEVEL;  // written by the owner only
};

class FxRequest;

class FxMemory : public Object {
public:
    static constexpr ObjectType kType = ObjectType::Memory;
    // Owns the buffer (see CreateMemory).
    FxMemory(const CallSite& site, std::unique_ptr<std::byte[]> owned, SIZE_T size, POOL_TYPE poolType, ULONG tag);
    // Describes a buffer the caller owns.
    FxMemory(const CallSite& site, PVOID buffer, SIZE_T size);

    PVOID Buffer() const { return buffer_; }
    SIZE_T Size() const { return size_; }
    POOL_TYPE PoolType() const { return poolType_; }
    ULONG Tag() const { return tag_; }
    // The request whose buffer this is, while the request lasts; NULL for
    // memory of the driver's own.
    virtual std::shared_ptr<FxRequest> Owner() const { return nullptr; }
    // A request's buffer may be used only while the request is the
    // driver's: otherwise reports the breach and refuses. A request that is
    // gone took its memory with it; the memory's own tombstone reports a
    // later use.
    bool CheckAccess(const char* call, const CallSite& site) const { return CheckAccess(Owner(), call, site); }
    static bool CheckAccess(const std::shared_ptr<FxRequest>& owner, const char* call, const CallSite& site);

    // Fresh buffers are not zeroed: filled with this, as a verifier fills
    // fresh pool, so code that relies on zeros shows up.
    static constexpr UCHAR kFreshFill = 0xA5;

private:
    std::unique_ptr<std::byte[]> owned_;
    PVOID buffer_;
    SIZE_T size_;
    POOL_TYPE poolType_ = NonPagedPool;
    ULONG tag_ = 0;
};

class FxString final : public Object {
public:
    static constexpr ObjectType kType = ObjectType::String;
    FxString(const CallSite& site, std::u16string_view text);

    void Set(std::u16string_view text);
    // A view of the current text; valid until the text changes or the object goes.
    void View(UNICODE_STRING* view) const;

private:
    mutable std::mutex mutex_;
    std::vector<WCHAR> text_;  // terminated; empty when there is no text
};

class FxCollection final : public Object {
public:
    static constexpr ObjectType kType = ObjectType::Collection;
    explicit FxCollection(const CallSite& site) : Object(kType, site) {}

    // The collection holds a reference on each item until it goes.
    void Add(const ObjectPtr& item);
    void Remove(const ObjectPtr& item);
    ULONG Count() const;
    WDFOBJECT At(ULONG index) const;

    void OnCleanup() override;

private:
    mutable std::mutex mutex_;
    std::vector<ObjectPtr> items_;
};

class FxKey final : public Object {
public:
    static constexpr ObjectType kType = ObjectType::Key;
    FxKey(const CallSite& site, std::string path, ACCESS_MASK access)
        : Object(kType, site), path_(std::move(path)), access_(access)
    {
    }

    const std::string& Path() const { return path_; }
    ACCESS_MASK Access() const { return access_; }

private:
    const std::string path_;
    const ACCESS_MASK access_;
};

// Creates a framework memory object that owns a fresh buffer; shared by the
// calls that hand memory out (WdfMemoryCreate, property queries).
NTSTATUS CreateMemory(const WDF_OBJECT_ATTRIBUTES* attributes, POOL_TYPE poolType, ULONG tag, SIZE_T size,
                      const char* call, const CallSite& site, std::shared_ptr<FxMemory>* memory);

// Opens a registry key object over the machine's store: the open check
// (missing, denied), the fault point with the access argument, the object.
NTSTATUS OpenKey(const std::string& path, ACCESS_MASK access, const WDF_OBJECT_ATTRIBUTES* attributes,
                 Object* defaultParent, const char* call, const CallSite& site, WDFKEY* key);

// The registry path of a node's Plug and Play key of the given type; empty
// when the node has no such key. STATUS_INVALID_PARAMETER for a bad type.
NTSTATUS DeviceKeyPath(const vxa::PhysicalDevice* node, ULONG keyType, std::string* path);

// Creates a string object; shared by WdfStringCreate and multi-string queries.
NTSTATUS CreateString(std::u16string_view text, const WDF_OBJECT_ATTRIBUTES* attributes, Object* defaultParent,
                      const char* call, const CallSite& site, std::shared_ptr<FxString>* string);

}  // namespace vxa::fx
