// A framework device as the I/O manager sees it: what a client opens
// through the device's name or link, and what clients and upper drivers
// send requests to.
//
// Open: a new framework-owned file object, and a create request presented
// to EvtDeviceFileCreate in the opener's thread at PASSIVE_LEVEL; the open
// has the status the driver completes the request with. A failed create
// takes the file object with it. An exclusive device refuses another open
// with STATUS_ACCESS_DENIED until the file object of the last one is
// closed. Closing the handle (only for a create that succeeded): cleanup at
// once (EvtFileCleanup, then the file's requests still waiting in the
// queues are cancelled, and those the driver marked cancelable), and close
// (EvtFileClose, then the file object goes) once every request of the file
// object has completed: each request holds its file object as an IRP does.
// A close that waited runs on the device's closing thread at PASSIVE_LEVEL.
// Reads, writes and device controls go to the default queue.
//
// Thread-safety: every member may be called from any thread at
// PASSIVE_LEVEL (Submit also at DISPATCH_LEVEL, for a request a driver
// forwards from a completion routine).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/framework/object.h"
#include "platform/host/exec.h"
#include "platform/host/io.h"

namespace vxa::fx {

class FxDevice;

class DeviceIo final : public IoDevice {
public:
    explicit DeviceIo(FxDevice& device) : device_(device) {}

    std::string Describe() const override;
    NTSTATUS Open(const IoOpenParameters& parameters, std::shared_ptr<IoFile>* file) override;
    void Close(const std::shared_ptr<IoFile>& file) override;
    void Submit(const std::shared_ptr<IoPacket>& packet) override;
    PDEVICE_OBJECT PhysicalDeviceObject() const override;

    // The device is going: no open and no request reaches it any more.
    void OnDeviceGone();
    // Opens not yet closed (an open under way counts).
    ULONG OpenCount() const;
    // Runs the closes that waited for their requests, on the calling
    // thread: the removal's purge has ended those requests, and the close
    // callbacks come after release-hardware, before the device is deleted.
    void RunWaitingCloses();

    // The device's local target: the driver below it in its stack, for a
    // function device the bus driver of its node. NULL for a child, which
    // is itself the bottom of its stack.
    WDFIOTARGET LocalTarget();

private:
    // The device's file object a packet came through, or NULL.
    WDFFILEOBJECT FileObjectOf(const IoPacket& packet) const;
    NTSTATUS PresentCreate(WDFFILEOBJECT fileObject, const std::shared_ptr<IoFile>& file);
    // EvtFileClose and the file object's end, once no request holds it.
    void FinishClose(const std::shared_ptr<IoFile>& file);
    void PostClose(std::function<void()> close);

    FxDevice& device_;
    mutable std::mutex mutex_;
    ULONG opens_ = 0;  // open, or being opened
    bool gone_ = false;
    std::unique_ptr<IoDevice> busBelow_;
    WDFIOTARGET localTarget_ = nullptr;
    std::unique_ptr<WorkQueue> closer_;  // runs the closes that waited for requests; last, it goes first
};

class FxFileObject final : public Object {
public:
    static constexpr ObjectType kType = ObjectType::FileObject;
    FxFileObject(const CallSite& site, WDFDEVICE device, PFILE_OBJECT wdm)
        : Object(kType, site), device_(device), wdm_(wdm)
    {
    }

    WDFDEVICE Device() const { return device_; }
    PFILE_OBJECT Wdm() const { return wdm_; }

    // A request of this file holds it from its arrival until it completes,
    // as an IRP holds its file object. Any thread, any IRQL.
    void Reference();
    void Dereference();
    // The handle is closed: true when no request holds the file object
    // (the caller closes it now); otherwise close runs on the thread that
    // drops the last reference.
    bool CloseOnceUnreferenced(std::function<void()> close);

private:

    const WDFDEVICE device_;
    const PFILE_OBJECT wdm_;  // lives in the opener's IoFile, which outlives the object
    std::mutex mutex_;
    ULONG requests_ = 0;
    std::function<void()> close_;  // set once the handle is closed while requests hold the file
};

}  // namespace vxa::fx
