#include "tools/client.h"

#include <algorithm>
#include <cstring>

#include "platform/host/names.h"

namespace vxa::tools {

ClientRequest::ClientRequest(Scheduler& clock) : done_(clock, Event::Kind::Notification) {}

bool ClientRequest::Completed() const { return packet_->IsCompleted(); }

NTSTATUS ClientRequest::Status() const { return packet_->IsCompleted() ? packet_->Status() : STATUS_PENDING; }

ULONG_PTR ClientRequest::Information() const { return packet_->IsCompleted() ? packet_->Information() : 0; }

std::vector<UCHAR> ClientRequest::Data() const
{
    std::lock_guard lock(mutex_);
    return data_;
}

WaitResult ClientRequest::Wait(const std::string& what) { return done_.Wait(std::nullopt, what, true); }

void ClientRequest::Cancel() { packet_->RequestCancel(); }

// Runs on the completing thread, possibly at DISPATCH_LEVEL: copies out
// what the device returned and wakes the waiter.
void ClientRequest::OnComplete(IoPacket& packet)
{
    {
        std::lock_guard lock(mutex_);
        const ULONG_PTR returned = std::min<ULONG_PTR>(packet.Information(), outputLength_);
        data_.assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(returned));
    }
    done_.Set();
}

NTSTATUS ClientHandle::Open(Machine& machine, const std::u16string& name, std::unique_ptr<ClientHandle>* handle)
{
    const std::optional<NameMatch> match = machine.Namespace().Find(name);
    if (!match || match->device == nullptr || match->device->PlatformData == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    IoDevice& device = *static_cast<IoDevice*>(match->device->PlatformData);
    IoOpenParameters parameters;
    parameters.remainingPath = match->remainingPath;
    parameters.desiredAccess = GENERIC_READ | GENERIC_WRITE;
    parameters.shareAccess = 0;
    parameters.createDisposition = FILE_OPEN;
    parameters.createOptions = FILE_NON_DIRECTORY_FILE;
    std::shared_ptr<IoFile> file;
    const NTSTATUS status = device.Open(parameters, &file);
    if (NT_SUCCESS(status)) {
        handle->reset(new ClientHandle(machine, device, std::move(file)));
    }
    return status;
}

std::unique_ptr<ClientHandle> ClientHandle::Attach(Machine& machine, IoDevice& device)
{
    return std::unique_ptr<ClientHandle>(new ClientHandle(machine, device, nullptr));
}

ClientHandle::ClientHandle(Machine& machine, IoDevice& device, std::shared_ptr<IoFile> file)
    : machine_(machine), device_(device), file_(std::move(file))
{
}

ClientHandle::~ClientHandle() { Close(); }

void ClientHandle::Close()
{
    if (file_ != nullptr) {
        std::shared_ptr<IoFile> file = std::move(file_);
        file_ = nullptr;
        device_.Close(file);
    }
}

std::shared_ptr<ClientRequest> ClientHandle::Start(const ClientIo& io)
{
    auto request = std::make_shared<ClientRequest>(machine_.Clock());
    auto packet = std::make_shared<IoPacket>();
    packet->major = io.major;
    packet->ioControlCode = io.code;
    packet->file = file_;
    // One system buffer for both directions, as buffered I/O has it.
    request->buffer_.assign(std::max<size_t>(io.input.size(), io.outputLength), 0);
    std::copy(io.input.begin(), io.input.end(), request->buffer_.begin());
    request->outputLength_ = io.outputLength;
    PVOID buffer = request->buffer_.empty() ? nullptr : request->buffer_.data();
    packet->inputBuffer = io.input.empty() ? nullptr : buffer;
    packet->inputLength = static_cast<ULONG>(io.input.size());
    packet->outputBuffer = io.outputLength == 0 ? nullptr : buffer;
    packet->outputLength = io.outputLength;
    packet->SetCompletionHandler([weak = std::weak_ptr<ClientRequest>(request)](IoPacket& done) {
        if (const std::shared_ptr<ClientRequest> waiter = weak.lock()) {
            waiter->OnComplete(done);
        }
    });
    request->packet_ = packet;
    device_.Submit(packet);
    return request;
}

}  // namespace vxa::tools
