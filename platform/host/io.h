// The I/O manager's view of devices: what an I/O target opens and sends to,
// and what a client opens and sends to. A device in the object namespace is a
// DEVICE_OBJECT whose PlatformData points to an IoDevice; hardware models and
// the framework's own devices implement it.
//
// A packet is owned by the device from Submit until it calls Complete, once.
// Completion runs the packet's completion handler on the completing thread
// (hardware models complete from their own threads at DISPATCH_LEVEL).
// Cancellation: the sender calls RequestCancel; the device learns of it through
// the cancel handler it installed (which may run at DISPATCH_LEVEL on the
// canceller's thread) and completes the packet itself, usually with
// STATUS_CANCELLED or with what it has transferred so far.
//
// Thread-safety: IoPacket's members are safe from any thread; an IoDevice
// states its own.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ntkernel.h"

namespace vxa {

enum class IoMajor { Create, Close, Cleanup, Read, Write, DeviceControl, InternalDeviceControl };

// "read", "device control" and so on, for messages.
const char* IoMajorName(IoMajor major);

struct IoOpenParameters {
    std::u16string remainingPath;  // the part of the name after the device's own name, e.g. "\0000000000000001"
    ACCESS_MASK desiredAccess = 0;
    ULONG shareAccess = 0;
    ULONG createDisposition = FILE_OPEN;
    ULONG createOptions = 0;
};

class IoFile;

class IoPacket {
public:
    IoMajor major = IoMajor::Read;
    ULONG ioControlCode = 0;
    // Buffered I/O: input and output may be the same system buffer. A read
    // fills outputBuffer (outputLength bytes at most); a write sends
    // inputBuffer (inputLength bytes).
    PVOID inputBuffer = nullptr;
    ULONG inputLength = 0;
    PVOID outputBuffer = nullptr;
    ULONG outputLength = 0;
    std::shared_ptr<IoFile> file;
    IRP irp{};  // the WDM view traces look at (StackCount, IoStatus)

    using CompletionHandler = std::function<void(IoPacket&)>;
    void SetCompletionHandler(CompletionHandler handler);
    // The same without a callable to allocate: a plain function and the
    // object it is for, which the packet keeps until the function ran.
    // Either this or a handler; setting one drops the other.
    using CompletionFunction = void (*)(IoPacket& packet, const std::shared_ptr<void>& owner);
    void SetCompletionFunction(CompletionFunction function, std::shared_ptr<void> owner);

    // Called by the device that owns the packet; exactly once.
    void Complete(NTSTATUS status, ULONG_PTR information);
    bool IsCompleted() const;
    NTSTATUS Status() const;
    ULONG_PTR Information() const;
    // Both, read together.
    IO_STATUS_BLOCK Result() const;

    // Cancellation protocol. SetCancelHandler returns false when a cancel was
    // already requested (the device must then complete the packet itself).
    using CancelHandler = std::function<void(IoPacket&)>;
    bool SetCancelHandler(CancelHandler handler);
    // The same as a plain function and the object it is for, held weakly:
    // nothing runs once the owner is gone.
    using CancelFunction = void (*)(IoPacket& packet, const std::shared_ptr<void>& owner);
    bool SetCancelFunction(CancelFunction function, std::weak_ptr<void> owner);
    // Returns false when the handler already started (the device completes).
    bool ClearCancelHandler();
    void RequestCancel();
    bool CancelRequested() const;

private:
    // The handler of either kind, taken out under the lock to run outside it.
    struct Completion {
        CompletionHandler handler;
        CompletionFunction function = nullptr;
        std::shared_ptr<void> owner;
        void Run(IoPacket& packet) const;
    };
    struct Cancel {
        CancelHandler handler;
        CancelFunction function = nullptr;
        std::weak_ptr<void> owner;
        bool Set() const { return handler != nullptr || function != nullptr; }
        void Run(IoPacket& packet) const;
    };

    mutable std::mutex mutex_;
    Completion completion_;
    Cancel cancel_;
    bool cancelRequested_ = false;
    bool cancelStarted_ = false;
    bool completed_ = false;
    NTSTATUS status_ = STATUS_PENDING;
    ULONG_PTR information_ = 0;
};

// An open of a device (the WDM file object's double).
class IoFile {
public:
    virtual ~IoFile() = default;
    FILE_OBJECT fileObject{};
};

// Target-device-change notifications: how an opener learns that the device
// it opened is being removed (the framework's I/O target turns them into the
// driver's query-remove, remove-canceled and remove-complete callbacks).
// The device's bus calls them on a system worker at PASSIVE_LEVEL, without
// any of its locks held; an observer may unregister from inside a call.
class IoRemovalObserver {
public:
    virtual ~IoRemovalObserver() = default;
    // STATUS_SUCCESS agrees (the observer closes its open first); an error vetoes.
    virtual NTSTATUS QueryRemove() = 0;
    // The removal that QueryRemove agreed to will not happen.
    virtual void RemoveCancelled() = 0;
    // The device is gone.
    virtual void RemoveComplete() = 0;
};

class IoDevice {
public:
    virtual ~IoDevice() = default;
    virtual std::string Describe() const = 0;
    // Opens the device; on success *file is the open, which the opener closes.
    virtual NTSTATUS Open(const IoOpenParameters& parameters, std::shared_ptr<IoFile>* file) = 0;
    virtual void Close(const std::shared_ptr<IoFile>& file) = 0;
    // Takes ownership of the packet until it completes it.
    virtual void Submit(const std::shared_ptr<IoPacket>& packet) = 0;

    // The physical device object at the bottom of the device's stack; NULL
    // for a device without one.
    virtual PDEVICE_OBJECT PhysicalDeviceObject() const { return nullptr; }
    // Removal notifications; a device that never goes away ignores them.
    virtual void AddRemovalObserver(IoRemovalObserver* observer) { (void)observer; }
    virtual void RemoveRemovalObserver(IoRemovalObserver* observer) { (void)observer; }
};

// The DEVICE_OBJECT of an IoDevice, for the namespace.
struct IoDeviceObject {
    DEVICE_OBJECT object{};
    IoDevice* device = nullptr;
};

}  // namespace vxa
