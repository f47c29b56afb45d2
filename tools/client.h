// A user-mode-like client of a device, as a program would reach it through
// the I/O manager: open by name (a DOS name, "\??\VXAGNSS1"), read, write,
// device control with a buffered system buffer, requests that stay pending
// with wait and cancel, close.
//
// A request is submitted on the thread that starts it, so the device's
// dispatch runs in the requester's thread as it would for a real caller.
// Waits are the platform's watched waits: when the machine goes quiet
// before a request completes, Wait returns Hung instead of blocking.
//
// Thread-safety: a request's members may be called from any registered
// thread; Start may be called from several threads at once, Close only when
// no other call on the handle is under way.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/host/io.h"
#include "platform/host/machine.h"

namespace vxa::tools {

class ClientRequest {
public:
    explicit ClientRequest(Scheduler& clock);

    bool Completed() const;
    NTSTATUS Status() const;          // STATUS_PENDING until completed
    ULONG_PTR Information() const;
    std::vector<UCHAR> Data() const;  // what a read or an output buffer returned
    WaitResult Wait(const std::string& what);
    void Cancel();

private:
    friend class ClientHandle;
    void OnComplete(IoPacket& packet);

    std::shared_ptr<IoPacket> packet_;
    std::vector<UCHAR> buffer_;  // the system buffer
    ULONG outputLength_ = 0;
    Event done_;
    mutable std::mutex mutex_;
    std::vector<UCHAR> data_;
};

struct ClientIo {
    IoMajor major = IoMajor::Read;
    ULONG code = 0;             // device controls
    std::vector<UCHAR> input;   // writes and device controls
    ULONG outputLength = 0;     // reads and device controls
};

class ClientHandle {
public:
    // Opens the device a name leads to, with read and write access.
    static NTSTATUS Open(Machine& machine, const std::u16string& name, std::unique_ptr<ClientHandle>* handle);
    // Requests without an open of their own, as a driver stacked on the
    // device sends them (the child's upper driver).
    static std::unique_ptr<ClientHandle> Attach(Machine& machine, IoDevice& device);
    ~ClientHandle();  // closes
    ClientHandle(const ClientHandle&) = delete;
    ClientHandle& operator=(const ClientHandle&) = delete;

    // Submits on the calling thread; the request may already be complete.
    std::shared_ptr<ClientRequest> Start(const ClientIo& io);
    void Close();

private:
    ClientHandle(Machine& machine, IoDevice& device, std::shared_ptr<IoFile> file);

    Machine& machine_;
    IoDevice& device_;
    std::shared_ptr<IoFile> file_;
};

}  // namespace vxa::tools
