// A framework device as the I/O manager sees it: what a client opens
// through the device's name or link, and what clients and upper drivers
// send requests to.
//
// Open: a new framework-owned file object, and a create request presented
// to EvtDeviceFileCreate in the opener's thread at PASSIVE_LEVEL; the open
// has the status the driver completes the request with. A failed create
// takes the file object with it. An exclusive device refuses another open
// with STATUS_ACCESS_DENIED while one is open. Close: EvtFileCleanup and
// EvtFileClose (only for a create that succeeded), then the file object
// goes. Reads, writes and device controls go to the default queue.
//
// Thread-safety: every member may be called from any thread at
// PASSIVE_LEVEL (Submit also at DISPATCH_LEVEL, for a request a driver
// forwards from a completion routine).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/framework/object.h"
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

    // The device's local target: the driver below it in its stack, for a
    // function device the bus driver of its node. NULL for a child, which
    // is itself the bottom of its stack.
    WDFIOTARGET LocalTarget();

private:
    // The device's file object a packet came through, or NULL.
    WDFFILEOBJECT FileObjectOf(const IoPacket& packet) const;
    NTSTATUS PresentCreate(WDFFILEOBJECT fileObject, const std::shared_ptr<IoFile>& file);

    FxDevice& device_;
    mutable std::mutex mutex_;
    ULONG opens_ = 0;  // open, or being opened
    bool gone_ = false;
    std::unique_ptr<IoDevice> busBelow_;
    WDFIOTARGET localTarget_ = nullptr;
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

private:
    const WDFDEVICE device_;
    const PFILE_OBJECT wdm_;  // lives in the opener's IoFile, which outlives the object
};

}  // namespace vxa::fx
