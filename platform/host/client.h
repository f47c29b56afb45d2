// A client of the machine's devices, as a program (or an upper driver)
// uses them: open by name, synchronous and asynchronous reads, writes and
// device controls, cancel, close.
//
// Names: "\??\NAME" and "\DosDevices\NAME" (a bare "NAME" means the same),
// device names "\Device\..." and interface links. A name that leads to a
// physical device object reaches the top of its stack.
//
// Every wait is watched: when the machine goes quiet before a request
// completes, the result says so (hung) instead of blocking for ever.
//
// Threading: calls are made from threads registered with the machine's
// scheduler, at PASSIVE_LEVEL; a request may be presented to a driver in
// the calling thread. A ClientFile may be shared by several threads;
// PendingIo's members may be called from any registered thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/io.h"

namespace vxa {

// Where a name leads: the device on top of the stack it names, its device
// object, the device object the name itself named (the bottom of the stack
// for an interface link) and the rest of the path for the device.
struct IoDestination {
    IoDevice* device = nullptr;
    PDEVICE_OBJECT deviceObject = nullptr;
    PDEVICE_OBJECT namedObject = nullptr;
    std::u16string remainingPath;
};
std::optional<IoDestination> FindIoDestination(const std::u16string& name);

struct IoResult {
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    std::vector<UCHAR> data;  // what the device returned: read bytes, control output
    bool hung = false;        // the machine went quiet before the request completed
};

// One request on its way: finished by the device, waited for or cancelled
// by the client.
class PendingIo {
public:
    struct State;
    explicit PendingIo(std::shared_ptr<State> state) : state_(std::move(state)) {}

    bool Done() const;
    // Waits for completion; hung when the machine goes quiet first.
    IoResult Wait();
    // Asks the device to cancel the request; it still completes, usually
    // with STATUS_CANCELLED.
    void Cancel();

private:
    std::shared_ptr<State> state_;
};

class ClientFile {
public:
    // Opens the device a name leads to: STATUS_OBJECT_NAME_NOT_FOUND when
    // it leads nowhere, otherwise the device's answer.
    static NTSTATUS Open(const std::u16string& name, ACCESS_MASK desiredAccess, std::unique_ptr<ClientFile>* file);
    // Requests straight to a device object without an open, as the driver
    // above a device sends them.
    static std::unique_ptr<ClientFile> Attach(PDEVICE_OBJECT device);

    ~ClientFile();
    ClientFile(const ClientFile&) = delete;
    ClientFile& operator=(const ClientFile&) = delete;

    IoResult Read(ULONG length);
    IoResult Write(const std::vector<UCHAR>& data);
    IoResult DeviceControl(ULONG code, const std::vector<UCHAR>& input, ULONG outputLength);
    std::shared_ptr<PendingIo> ReadAsync(ULONG length);
    // The same with a completion routine, as a driver above the device sets
    // one: it runs where the device completed the read (often a hardware
    // model's thread, at DISPATCH_LEVEL), before the request counts as
    // done, so a Wait that returns has seen it run. It must not block nor
    // call into the machine.
    using CompletionRoutine = std::function<void(const IoResult&)>;
    std::shared_ptr<PendingIo> ReadAsync(ULONG length, CompletionRoutine onCompletion);
    std::shared_ptr<PendingIo> WriteAsync(const std::vector<UCHAR>& data);
    std::shared_ptr<PendingIo> DeviceControlAsync(ULONG code, const std::vector<UCHAR>& input, ULONG outputLength);

    // Closes the open (the device's cleanup and close); further requests
    // fail with STATUS_INVALID_HANDLE.
    void Close();
    bool IsOpen() const { return open_.load(); }
    // The open as the device sees it; NULL for an attached client.
    PFILE_OBJECT FileObject() const;

private:
    ClientFile(IoDevice& device, PDEVICE_OBJECT deviceObject, std::shared_ptr<IoFile> file);
    std::shared_ptr<PendingIo> Submit(IoMajor major, ULONG code, const std::vector<UCHAR>& input, ULONG outputLength,
                                      CompletionRoutine onCompletion = nullptr);

    IoDevice& device_;
    const std::string deviceText_;  // the device's description, made once for the waits' reports
    const PDEVICE_OBJECT deviceObject_;
    const std::shared_ptr<IoFile> file_;
    std::atomic<bool> open_{true};
};

}  // namespace vxa
