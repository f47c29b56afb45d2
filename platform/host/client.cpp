// Clients of the machine's devices: names to devices, opens, requests with
// their buffers, waits that notice a quiet machine, cancel and close.
#include "platform/host/client.h"

#include <algorithm>

#include "platform/host/exec.h"
#include "platform/host/machine.h"
#include "platform/host/names.h"

namespace vxa {
namespace {

// A packet that owns its buffers: the device may complete it after the
// client stopped waiting, and the buffers must still be there.
class ClientPacket final : public IoPacket {
public:
    std::vector<UCHAR> input;
    // May be longer than outputLength: for a buffered control it is the shared system buffer and
    // holds the input too.
    std::vector<UCHAR> output;
    ClientFile::CompletionRoutine onCompletion;  // the client's, when it set one
};

// The low two bits of a control code hold its transfer method: 0x222000 is buffered, 0x222003 is
// not. The major is tested too, because Submit gets code 0 for reads and writes, which would pass
// the method test alone.
bool IsBufferedControl(IoMajor major, ULONG code)
{
    constexpr ULONG kMethodMask = 3;
    return (major == IoMajor::DeviceControl || major == IoMajor::InternalDeviceControl) &&
           (code & kMethodMask) == METHOD_BUFFERED;
}

}  // namespace

// Shared by PendingIo and the waits in progress; the packet's completion handler holds it only
// weakly.
struct PendingIo::State {
    std::shared_ptr<ClientPacket> packet;
    // Atomic, because the completion handler sets it without the scheduler's lock while waits read
    // it.
    std::atomic<bool> done{false};
    std::string what;  // "the read sent to ... to complete", for a hang report
};

std::optional<IoDestination> FindIoDestination(const std::u16string& name)
{
    // A bare name is a DOS device name, as a program would give it.
    const std::u16string full = !name.empty() && name.front() == u'\\' ? name : u"\\??\\" + name;
    std::optional<NameMatch> match = Machine::Current().Namespace().Find(full);
    if (!match || match->device == nullptr) {
        return std::nullopt;
    }
    IoDestination destination;
    destination.namedObject = match->device;
    destination.deviceObject = match->device;
    // Climb to the top of the stack, so that a request passes the attached filters before it
    // reaches the named device.
    while (destination.deviceObject->AttachedDevice != nullptr) {
        destination.deviceObject = destination.deviceObject->AttachedDevice;
    }
    destination.device = static_cast<IoDevice*>(destination.deviceObject->PlatformData);
    destination.remainingPath = match->remainingPath;
    // The object on top has no IoDevice behind it to take requests, so the name counts as leading
    // nowhere.
    if (destination.device == nullptr) {
        return std::nullopt;
    }
    return destination;
}

// ---------------------------------------------------------------- pending requests
bool PendingIo::Done() const { return state_->done.load(); }

namespace {

// Copies rather than moves the data, so the completion routine and repeated Waits each get a full
// result. The status does not matter here: a failed read with a nonzero information still returns
// bytes.
IoResult ResultOf(const ClientPacket& packet)
{
    IoResult result;
    result.status = packet.Status();
    result.information = packet.Information();
    if (packet.major == IoMajor::Read || packet.major == IoMajor::DeviceControl ||
        packet.major == IoMajor::InternalDeviceControl) {
        // Bounded by outputLength, not by the buffer's size: with 16 bytes of input, 4 of output
        // and information 10, only 4 bytes are returned and no leftover input. result.information
        // stays 10.
        const size_t count = std::min<size_t>(result.information, packet.outputLength);
        result.data.assign(packet.output.begin(), packet.output.begin() + static_cast<std::ptrdiff_t>(count));
    }
    return result;
}

}  // namespace

IoResult PendingIo::Wait()
{
    // A copy of the pointer keeps the state alive even if this PendingIo is destroyed during the
    // wait.
    std::shared_ptr<State> state = state_;
    WaitResult waited = Machine::Current().Clock().WaitUntil([state] { return state->done.load(); }, std::nullopt,
                                                            state->what, true);
    // The request is still outstanding here: status stays STATUS_PENDING, data stays empty, and a
    // later Wait can still fetch the real result.
    if (waited != WaitResult::Signaled) {
        IoResult result;
        result.hung = true;
        return result;
    }
    return ResultOf(*state->packet);
}

// Leaves done alone; only the completion handler sets it, so the final status still has to come
// from Wait.
void PendingIo::Cancel() { state_->packet->RequestCancel(); }

// ---------------------------------------------------------------- files
ClientFile::ClientFile(IoDevice& device, PDEVICE_OBJECT deviceObject, std::shared_ptr<IoFile> file)
    : device_(device), deviceText_(device.Describe()), deviceObject_(deviceObject), file_(std::move(file))
{
}

ClientFile::~ClientFile() { Close(); }

NTSTATUS ClientFile::Open(const std::u16string& name, ACCESS_MASK desiredAccess, std::unique_ptr<ClientFile>* file)
{
    // Destroys any client the caller still held, which closes it before the new open is sent, and
    // leaves null for every failure below.
    file->reset();
    std::optional<IoDestination> destination = FindIoDestination(name);
    if (!destination) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    IoOpenParameters parameters;
    parameters.remainingPath = destination->remainingPath;
    parameters.desiredAccess = desiredAccess;
    parameters.createDisposition = FILE_OPEN;
    parameters.createOptions = FILE_NON_DIRECTORY_FILE;
    std::shared_ptr<IoFile> opened;
    NTSTATUS status = destination->device->Open(parameters, &opened);
    if (NT_SUCCESS(status)) {
        file->reset(new ClientFile(*destination->device, destination->deviceObject, std::move(opened)));
    }
    return status;
}

// Accepts any device object of a stack, not null, and climbs to its top as FindIoDestination does.
// Without an IoFile, Close sends nothing to the device but still makes later requests fail.
std::unique_ptr<ClientFile> ClientFile::Attach(PDEVICE_OBJECT device)
{
    PDEVICE_OBJECT top = device;
    while (top->AttachedDevice != nullptr) {
        top = top->AttachedDevice;
    }
    auto* ioDevice = static_cast<IoDevice*>(top->PlatformData);
    if (ioDevice == nullptr) {
        return nullptr;
    }
    return std::unique_ptr<ClientFile>(new ClientFile(*ioDevice, top, nullptr));
}

PFILE_OBJECT ClientFile::FileObject() const { return file_ != nullptr ? &file_->fileObject : nullptr; }

void ClientFile::Close()
{
    // The exchange lets one caller through, so an explicit Close followed by the destructor, or
    // two threads closing at once, sends a single close.
    if (open_.exchange(false) && file_ != nullptr) {
        device_.Close(file_);
    }
}

// Every request goes through here. The packet is complete, handler included, before the device
// sees it, since the device may finish it inside device_.Submit.
std::shared_ptr<PendingIo> ClientFile::Submit(IoMajor major, ULONG code, const std::vector<UCHAR>& input,
                                              ULONG outputLength, CompletionRoutine onCompletion)
{
    auto state = std::make_shared<PendingIo::State>();
    state->packet = std::make_shared<ClientPacket>();
    state->what = std::string("the ") + IoMajorName(major) + " sent to " + deviceText_ + " to complete";
    ClientPacket& packet = *state->packet;
    packet.major = major;
    packet.ioControlCode = code;
    packet.input = input;
    packet.inputLength = static_cast<ULONG>(packet.input.size());
    packet.outputLength = outputLength;
    if (IsBufferedControl(major, code)) {
        // The I/O manager's one system buffer: as large as the larger of
        // the two, holding the input first, the output at completion.
        packet.output.assign(std::max<size_t>(packet.input.size(), outputLength), 0);
        std::copy(packet.input.begin(), packet.input.end(), packet.output.begin());
        // Input and output share one address here, so a driver must read its input before writing
        // output. The pointer is taken after assign, which may move the storage.
        packet.inputBuffer = packet.input.empty() ? nullptr : packet.output.data();
    } else {
        packet.output.assign(outputLength, 0);
        packet.inputBuffer = packet.input.empty() ? nullptr : packet.input.data();
    }
    packet.outputBuffer = outputLength == 0 ? nullptr : packet.output.data();
    packet.file = file_;
    packet.irp.StackCount = deviceObject_->StackSize;
    packet.irp.CurrentLocation = deviceObject_->StackSize;
    // The state owns the packet and the packet owns the handler, so a strong pointer here would
    // form a cycle that never frees them.
    std::weak_ptr<PendingIo::State> weak = state;
    packet.onCompletion = std::move(onCompletion);
    packet.SetCompletionHandler([weak](IoPacket& completedPacket) {
        auto& completed = static_cast<ClientPacket&>(completedPacket);
        if (completed.onCompletion) {
            completed.onCompletion(ResultOf(completed));
        }
        // Fails when the client has dropped its PendingIo; the completion routine above has run
        // all the same.
        if (auto pending = weak.lock()) {
            pending->done.store(true);
        }
        // Must follow the store to done: Notify checks the waiters' conditions once, and one that
        // still saw false would stay blocked.
        if (Machine* machine = Machine::CurrentOrNull()) {
            machine->Clock().Notify();
        }
    });
    // A closed client's request never reaches the device. Completing it here runs the handler in
    // the calling thread, so Wait finds it done and reports STATUS_INVALID_HANDLE.
    if (!open_.load()) {
        packet.Complete(STATUS_INVALID_HANDLE, 0);
    } else {
        device_.Submit(state->packet);
    }
    return std::make_shared<PendingIo>(state);
}

std::shared_ptr<PendingIo> ClientFile::ReadAsync(ULONG length) { return Submit(IoMajor::Read, 0, {}, length); }

std::shared_ptr<PendingIo> ClientFile::ReadAsync(ULONG length, CompletionRoutine onCompletion)
{
    return Submit(IoMajor::Read, 0, {}, length, std::move(onCompletion));
}

// With outputLength 0 the output buffer is null; the result carries information but no data.
std::shared_ptr<PendingIo> ClientFile::WriteAsync(const std::vector<UCHAR>& data)
{
    return Submit(IoMajor::Write, 0, data, 0);
}

std::shared_ptr<PendingIo> ClientFile::DeviceControlAsync(ULONG code, const std::vector<UCHAR>& input,
                                                          ULONG outputLength)
{
    return Submit(IoMajor::DeviceControl, code, input, outputLength);
}

// The PendingIo is a temporary that lasts until Wait returns, so after a hung result the caller
// has no handle left to cancel or wait again. Write and DeviceControl work the same way.
IoResult ClientFile::Read(ULONG length) { return ReadAsync(length)->Wait(); }

IoResult ClientFile::Write(const std::vector<UCHAR>& data) { return WriteAsync(data)->Wait(); }

IoResult ClientFile::DeviceControl(ULONG code, const std::vector<UCHAR>& input, ULONG outputLength)
{
    return DeviceControlAsync(code, input, outputLength)->Wait();
}

}  // namespace vxa
