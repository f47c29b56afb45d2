// The I/O target calls of the framework's interface: creation, open,
// start, stop and close, what the target is, formatting a request for it,
// and the synchronous send helpers.
#include "platform/framework/impl.h"
#include "platform/framework/request.h"
#include "platform/framework/target.h"

namespace vxa::fx {
namespace {

// A buffer in a memory object, at an offset: the whole rest of it when the
// offset gives no length.
NTSTATUS BufferInMemory(const std::shared_ptr<FxMemory>& memory, const WDFMEMORY_OFFSET* offset, PVOID* buffer,
                        ULONG* length, size_t* at)
{
    // The results are written only once the range passes, so a refusal leaves the caller's buffer,
    // length and offset as they were.
    const SIZE_T size = memory->Size();
    const SIZE_T start = offset != nullptr ? offset->BufferOffset : 0;
    // An offset equal to the size is accepted and gives an empty range at the end of the memory.
    // Past this test size - start cannot wrap below zero, which the next two steps rely on.
    if (start > size) {
        return STATUS_INVALID_PARAMETER;
    }
    // A length of zero means the rest. With 100 bytes and an offset of 40, zero gives 60, 60 is
    // accepted and 61 is refused below.
    const SIZE_T count = offset != nullptr && offset->BufferLength != 0 ? offset->BufferLength : size - start;
    // The length is compared with what remains rather than added to the start, because a huge
    // length could overflow the sum and pass. The second limit keeps the cast to ULONG from
    // cutting off high bits when the memory is 4 GB or larger.
    if (count > size - start || count > 0xFFFFFFFFu) {
        return STATUS_INVALID_PARAMETER;
    }
    *buffer = static_cast<UCHAR*>(memory->Buffer()) + start;
    *length = static_cast<ULONG>(count);
    *at = start;
    return STATUS_SUCCESS;
}

// The memory a format names: a memory object of the driver's, or with NULL
// the request's own buffer of that direction (none when it has none).
NTSTATUS FormatMemory(FxRequest& request, WDFMEMORY handle, const WDFMEMORY_OFFSET* offset, bool output,
                      bool ownWhenNull, const char* call, const CallSite& site, std::shared_ptr<FxMemory>* memory,
                      PVOID* buffer, ULONG* length, size_t* at)
{
    *buffer = nullptr;
    *length = 0;
    *at = 0;
    // With no handle and no fallback the memory stays null and the call ends in success with a
    // null buffer and zero length. Leaving a buffer out is therefore not an error.
    if (handle == nullptr) {
        *memory = ownWhenNull ? request.OwnMemory(output) : nullptr;
    } else {
        *memory = Objects().Get<FxMemory>(handle, call, site);
        if (*memory == nullptr) {
            return STATUS_INVALID_HANDLE;
        }
        // A handle can still be valid while its memory may no longer be used, as with a request's
        // buffers after completion, so finding the object is not enough.
        if (!(*memory)->CheckAccess(call, site)) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
    }
    // The offset also applies to the request's own memory. When there is no memory at all the
    // offset is ignored, even if the driver passed one.
    return *memory == nullptr ? STATUS_SUCCESS : BufferInMemory(*memory, offset, buffer, length, at);
}

// A memory descriptor of a synchronous send.
NTSTATUS DescribedBuffer(const WDF_MEMORY_DESCRIPTOR* descriptor, const char* call, const CallSite& site,
                         std::shared_ptr<FxMemory>* memory, PVOID* buffer, ULONG* length, size_t* at)
{
    *buffer = nullptr;
    *length = 0;
    *at = 0;
    // A missing descriptor means no buffer in that direction, which is how a read passes its input
    // and a write its output.
    if (descriptor == nullptr) {
        return STATUS_SUCCESS;
    }
    switch (descriptor->Type) {
    case WdfMemoryDescriptorTypeBuffer:
        // A null pointer is refused only with a nonzero length; null with length zero passes as an
        // empty buffer.
        if (descriptor->u.BufferType.Buffer == nullptr && descriptor->u.BufferType.Length != 0) {
            return STATUS_INVALID_PARAMETER;
        }
        *buffer = descriptor->u.BufferType.Buffer;
        *length = descriptor->u.BufferType.Length;
        // A plain buffer sets no memory object, so nothing here keeps it alive; the driver's
        // storage has to last for the whole send.
        return STATUS_SUCCESS;
    case WdfMemoryDescriptorTypeHandle:
        *memory = Objects().Get<FxMemory>(descriptor->u.HandleType.Memory, call, site);
        if (*memory == nullptr) {
            return STATUS_INVALID_HANDLE;
        }
        if (!(*memory)->CheckAccess(call, site)) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        // The same range rules hold as for a format call, including the whole memory when Offsets
        // is null.
        return BufferInMemory(*memory, descriptor->u.HandleType.Offsets, buffer, length, at);
    case WdfMemoryDescriptorTypeMdl:
    case WdfMemoryDescriptorTypeInvalid:
        return STATUS_INVALID_PARAMETER;
    }
    // Type comes from the driver's record and may hold a value outside the enumeration; such a
    // value matches no case and ends here.
    return STATUS_INVALID_PARAMETER;
}

// Found, the driver's to use and formatted for the target: the request a
// format call works on. NULL after reporting or for a bad handle.
std::shared_ptr<FxRequest> RequestToFormat(WDFREQUEST handle, const char* call, const CallSite& site)
{
    auto request = FindRequest(handle, call, site);
    // Both failures come back as null, so callers cannot tell a bad handle from a request that may
    // not be used now, and each picks one status for both.
    return request != nullptr && request->CheckUsable(call, site) ? request : nullptr;
}

// One synchronous send, with the driver's request or the framework's own.
NTSTATUS SendSynchronously(const std::shared_ptr<FxIoTarget>& target, WDFREQUEST handle, SendFormat format,
                           const WDF_REQUEST_SEND_OPTIONS* options, const char* call, const CallSite& site,
                           ULONG_PTR* information)
{
    *information = 0;
    // Later checks and the wait use this text to say what they concern: the target at first, or
    // the driver's request once one is found.
    std::string object = target->Text();
    std::shared_ptr<FxRequest> request;
    if (handle != nullptr) {
        // The request is looked up here and not in SendDescribed, so a bad request handle shows up
        // only after both descriptors have been resolved.
        request = RequestToFormat(handle, call, site);
        if (request == nullptr) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        object = request->Text();
    }
    // The size is checked before the options are used by the calls below, since a record of
    // another size cannot be relied on to hold the fields they read. Null options skip the check
    // and are passed on as null.
    if (options != nullptr &&
        !CheckRecordSize(options->Size, WDF_REQUEST_SEND_OPTIONS_SIZE, "WDF_REQUEST_SEND_OPTIONS", call, site)) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    if (!CheckSynchronousSend(options, object, site)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Set for both paths below, because SendDescribed fills in only the operation and its buffers,
    // while FormatRequest sets the target itself.
    format.target = target->HandleAs<WDFIOTARGET>();
    // The driver's request takes over the format, replacing the one it had, and then does its own
    // sending and waiting. The format is moved from here, so it must not be used after this
    // branch.
    if (request != nullptr) {
        request->SetFormat(std::move(format));
        return request->SendSynchronously(target, options, information, site);
    }
    // Without a driver's request the I/O is tied to none, hence the empty weak pointer. The format
    // is passed without being moved and stays in this frame, so its references keep the memory
    // objects alive until the call returns.
    auto io = std::make_shared<SentIo>(PacketOfFormat(format), true, std::weak_ptr<const FxRequest>(), target);
    NTSTATUS status = target->Send(io, IgnoresTargetState(options), SendDeadline(options));
    // STATUS_PENDING counts as success for NT_SUCCESS, so a send still under way goes on to the
    // wait. A send that fails at once is not waited for, and the information stays zero.
    return NT_SUCCESS(status) ? AwaitSynchronousSend(io, object, site, information) : status;
}

// One buffer a format call names: a memory object of the driver's, or with
// NULL the request's own buffer of that direction when it may fall back to it.
struct FormatBuffer {
    WDFMEMORY memory;
    // Null takes the memory from its start to its end.
    const WDFMEMORY_OFFSET* offset;
    // Reads and writes set this, so a driver can forward a request with the buffer it arrived
    // with. Control codes do not.
    bool ownWhenNull;
};
// Stands for the direction an operation does not use; FormatMemory turns it into success with a
// null buffer.
constexpr FormatBuffer kNoBuffer{nullptr, nullptr, false};

// What the three format calls share: find the target and the request, ask
// fault injection, then resolve the input buffer before the output one.
NTSTATUS FormatRequest(WDFIOTARGET handle, WDFREQUEST requestHandle, SendFormat format, FormatBuffer input,
                       FormatBuffer output, const char* call, const CallSite& site,
                       std::initializer_list<FaultArg> faultArgs = {})
{
    if (!EnterCall(call, DISPATCH_LEVEL, site)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto target = FindTarget(handle, call, site);
    // The request is not looked up when the target is missing, so a call with two bad handles
    // stops at the first, and the single test below covers both.
    auto request = target == nullptr ? nullptr : RequestToFormat(requestHandle, call, site);
    if (request == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    // Asked only after both handles are found, so a bad handle keeps its own status even when a
    // fault is set for this call.
    if (auto failure = InjectedFailure(call, STATUS_INSUFFICIENT_RESOURCES, faultArgs)) {
        return *failure;
    }
    format.target = handle;
    // The memory references are stored in the format beside the raw pointers, so the buffers stay
    // alive for as long as the format holds them.
    NTSTATUS status = FormatMemory(*request, input.memory, input.offset, false, input.ownWhenNull, call, site,
                                   &format.inputMemory, &format.inputBuffer, &format.inputLength,
                                   &format.inputOffset);
    if (NT_SUCCESS(status)) {
        status = FormatMemory(*request, output.memory, output.offset, true, output.ownWhenNull, call, site,
                              &format.outputMemory, &format.outputBuffer, &format.outputLength,
                              &format.outputOffset);
    }
    // The request gets a format only when both buffers are resolved. A failure in the output
    // buffer, after the input was accepted, stores nothing of the new format in the request.
    if (NT_SUCCESS(status)) {
        request->SetFormat(std::move(format));
    }
    return status;
}

// What the three synchronous sends share: the caller's count is zero until
// the send ends, the target is found and fault injection asked before the
// descriptors are resolved, input before output (NULL: none).
NTSTATUS SendDescribed(WDFIOTARGET handle, WDFREQUEST request, SendFormat format,
                       const WDF_MEMORY_DESCRIPTOR* input, const WDF_MEMORY_DESCRIPTOR* output,
                       const WDF_REQUEST_SEND_OPTIONS* options, PULONG_PTR bytesMoved, const char* call,
                       const CallSite& site, std::initializer_list<FaultArg> faultArgs = {})
{
    // The count is optional. It is cleared before the first check, so each early return below
    // leaves zero and not an old value.
    if (bytesMoved != nullptr) {
        *bytesMoved = 0;
    }
    if (!EnterCall(call, DISPATCH_LEVEL, site)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto target = FindTarget(handle, call, site);
    if (target == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    // An injected failure returns before a descriptor is looked at, so it can hide an error in the
    // descriptors or in the request handle.
    if (auto failure = InjectedFailure(call, STATUS_INSUFFICIENT_RESOURCES, faultArgs)) {
        return *failure;
    }
    NTSTATUS status = DescribedBuffer(input, call, site, &format.inputMemory, &format.inputBuffer,
                                      &format.inputLength, &format.inputOffset);
    // The output is left alone once the input has failed, so the status returned is that of the
    // first bad descriptor.
    if (NT_SUCCESS(status)) {
        status = DescribedBuffer(output, call, site, &format.outputMemory, &format.outputBuffer,
                                 &format.outputLength, &format.outputOffset);
    }
    ULONG_PTR bytes = 0;
    if (NT_SUCCESS(status)) {
        status = SendSynchronously(target, request, std::move(format), options, call, site, &bytes);
    }
    // Copied whatever the status is. When a descriptor was refused no send took place and bytes is
    // still zero.
    if (bytesMoved != nullptr) {
        *bytesMoved = bytes;
    }
    return status;
}

// What the target calls that only read it share: the IRQL check, the
// handle lookup and the answer for a target that is not there.
template <typename Result>
Result ReadTarget(WDFIOTARGET IoTarget, const char* call, Result none, Result (FxIoTarget::*read)() const)
{
    constexpr CallSite site = CallSite::current();
    if (!EnterCall(call, DISPATCH_LEVEL, site)) {
        return none;
    }
    auto target = FindTarget(IoTarget, call, site);
    // The shared pointer holds the target for the length of the read. The reader is a const member
    // without arguments, so another getter needs just its name, its answer for a missing target
    // and its member.
    return target == nullptr ? none : ((*target).*read)();
}

}  // namespace
}  // namespace vxa::fx

using namespace vxa;
using namespace vxa::fx;

// ---------------------------------------------------------------- creation, open, close
NTSTATUS WdfIoTargetCreate(WDFDEVICE Device, PWDF_OBJECT_ATTRIBUTES IoTargetAttributes, WDFIOTARGET* IoTarget,
                           CallSite site)
{
    constexpr const char* call = "WdfIoTargetCreate";
    // Two limits apply: the first check allows up to DISPATCH_LEVEL, the second holds creation to
    // PASSIVE_LEVEL. A call at DISPATCH_LEVEL passes the first and is refused by the second; one
    // above it never gets to the second.
    if (!EnterCall(call, DISPATCH_LEVEL, site) || !CheckTargetIrql(call, PASSIVE_LEVEL, site)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // Tested before the handle is cleared through it. From there on each failure leaves the driver
    // with a null handle.
    if (IoTarget == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *IoTarget = nullptr;
    auto device = Objects().Get<FxDevice>(Device, call, site);
    if (device == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    NTSTATUS status = ObjectTable::CheckAttributes(IoTargetAttributes, call, site);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Comes after the argument checks, so a wrong call gets its own status, and before the target
    // is made, so there is nothing to undo.
    if (auto failure = InjectedFailure(call, STATUS_INSUFFICIENT_RESOURCES)) {
        return *failure;
    }
    // The device is the default parent. The function given to Insert accepts another parent only
    // if it lies within this device's tree, which keeps a target from being placed under an
    // unrelated object.
    auto target = std::make_shared<FxIoTarget>(site, Device);
    // A target belongs to its device unless the driver gives it a parent there.
    status = Objects().Insert(target, IoTargetAttributes, device.get(), call, site,
                              [&device](const Object& parent) { return Objects().IsWithin(parent, *device); });
    // The driver sees the handle only once the target is in the table. If the insertion fails, the
    // local pointer is the one left here and the target goes with it.
    if (NT_SUCCESS(status)) {
        *IoTarget = target->HandleAs<WDFIOTARGET>();
    }
    return status;
}

NTSTATUS WdfIoTargetOpen(WDFIOTARGET IoTarget, PWDF_IO_TARGET_OPEN_PARAMS OpenParams, CallSite site)
{
    constexpr const char* call = "WdfIoTargetOpen";
    if (!EnterCall(call, DISPATCH_LEVEL, site) || !CheckTargetIrql(call, PASSIVE_LEVEL, site)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto target = FindTarget(IoTarget, call, site);
    if (target == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    if (OpenParams == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Must come before DesiredAccess is read for the fault arguments and before Open uses the
    // record.
    if (!CheckRecordSize(OpenParams->Size, WDF_IO_TARGET_OPEN_PARAMS_SIZE, "WDF_IO_TARGET_OPEN_PARAMS", call, site)) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    if (auto failure = InjectedFailure(call, STATUS_INSUFFICIENT_RESOURCES, {{"access", OpenParams->DesiredAccess}})) {
        return *failure;
    }
    return target->Open(*OpenParams, site);
}

VOID WdfIoTargetClose(WDFIOTARGET IoTarget, CallSite site)
{
    constexpr const char* call = "WdfIoTargetClose";
    // There is no status to return, so a refused call simply leaves the target as it was.
    if (!EnterCall(call, DISPATCH_LEVEL, site) || !CheckTargetIrql(call, PASSIVE_LEVEL, site)) {
        return;
    }
    if (auto target = FindTarget(IoTarget, call, site)) {
        target->Close(site);
    }
}

VOID WdfIoTargetCloseForQueryRemove(WDFIOTARGET IoTarget, CallSite site)
{
    constexpr const char* call = "WdfIoTargetCloseForQueryRemove";
    if (!EnterCall(call, DISPATCH_LEVEL, site) || !CheckTargetIrql(call, PASSIVE_LEVEL, site)) {
        return;
    }
    // Takes the same steps as a plain close up to here; only the target's own method differs.
    if (auto target = FindTarget(IoTarget, call, site)) {
        target->CloseForQueryRemove(site);
    }
}

// ---------------------------------------------------------------- start and stop
NTSTATUS WdfIoTargetStart(WDFIOTARGET IoTarget, CallSite site)
{
    constexpr const char* call = "WdfIoTargetStart";
    // Starting is allowed at DISPATCH_LEVEL, unlike creating, opening and closing, which need
    // PASSIVE_LEVEL.
    if (!EnterCall(call, DISPATCH_LEVEL, site) || !CheckTargetIrql(call, DISPATCH_LEVEL, site)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto target = FindTarget(IoTarget, call, site);
    if (target == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    // The default status here is a bad device state, where the other calls in this group give
    // insufficient resources.
    if (auto failure = InjectedFailure(call, STATUS_INVALID_DEVICE_STATE)) {
        return *failure;
    }
    return target->Start(site);
}

VOID WdfIoTargetStop(WDFIOTARGET IoTarget, WDF_IO_TARGET_SENT_IO_ACTION Action, CallSite site)
{
    constexpr const char* call = "WdfIoTargetStop";
    // Waiting for sent I/O blocks; leaving it pending does not.
    const KIRQL limit = Action == WdfIoTargetLeaveSentIoPending ? DISPATCH_LEVEL : PASSIVE_LEVEL;
    // At DISPATCH_LEVEL a stop that leaves sent I/O pending goes through, while each other action,
    // an unknown value included, is refused before the target is looked up.
    if (!EnterCall(call, DISPATCH_LEVEL, site) || !CheckTargetIrql(call, limit, site)) {
        return;
    }
    if (auto target = FindTarget(IoTarget, call, site)) {
        target->Stop(Action, site);
    }
}

// ---------------------------------------------------------------- what the target is
WDF_IO_TARGET_STATE WdfIoTargetGetState(WDFIOTARGET IoTarget)
{
    // Undefined is also the answer when the IRQL check refuses the call, so it does not prove that
    // the handle is bad.
    return ReadTarget(IoTarget, "WdfIoTargetGetState", static_cast<WDF_IO_TARGET_STATE>(WdfIoTargetStateUndefined), &FxIoTarget::WdfState);
}

WDFDEVICE WdfIoTargetGetDevice(WDFIOTARGET IoTarget)
{
    // The cast gives the null answer the handle's type. A bare nullptr would make the compiler
    // deduce one Result from it and another from the member, and the call would not compile.
    return ReadTarget(IoTarget, "WdfIoTargetGetDevice", static_cast<WDFDEVICE>(nullptr), &FxIoTarget::Device);
}

PDEVICE_OBJECT WdfIoTargetWdmGetTargetDeviceObject(WDFIOTARGET IoTarget)
{
    return ReadTarget(IoTarget, "WdfIoTargetWdmGetTargetDeviceObject", static_cast<PDEVICE_OBJECT>(nullptr), &FxIoTarget::TargetDevice);
}

PDEVICE_OBJECT WdfIoTargetWdmGetTargetPhysicalDevice(WDFIOTARGET IoTarget)
{
    return ReadTarget(IoTarget, "WdfIoTargetWdmGetTargetPhysicalDevice", static_cast<PDEVICE_OBJECT>(nullptr), &FxIoTarget::TargetPhysicalDevice);
}

PFILE_OBJECT WdfIoTargetWdmGetTargetFileObject(WDFIOTARGET IoTarget)
{
    return ReadTarget(IoTarget, "WdfIoTargetWdmGetTargetFileObject", static_cast<PFILE_OBJECT>(nullptr), &FxIoTarget::TargetFile);
}

WDFIOTARGET WdfDeviceGetIoTarget(WDFDEVICE Device)
{
    constexpr const char* call = "WdfDeviceGetIoTarget";
    constexpr CallSite site = CallSite::current();
    if (!EnterCall(call, DISPATCH_LEVEL, site)) {
        return nullptr;
    }
    auto device = Objects().Get<FxDevice>(Device, call, site);
    // Gives back a handle and not a reference, so the driver gains no hold on the target through
    // this call.
    return device == nullptr ? nullptr : device->Io().LocalTarget();
}

// ---------------------------------------------------------------- formatting
NTSTATUS WdfIoTargetFormatRequestForRead(WDFIOTARGET IoTarget, WDFREQUEST Request, WDFMEMORY OutputBuffer,
                                         PWDFMEMORY_OFFSET OutputBufferOffset, PLONGLONG DeviceOffset, CallSite site)
{
    SendFormat format;
    format.major = IoMajor::Read;
    // A null offset means the start of the device. The pointer is read before the IRQL and handle
    // checks, so it has to be valid even in a call that is then refused.
    format.deviceOffset = DeviceOffset != nullptr ? *DeviceOffset : 0;
    // A read fills memory, so its buffer is the output one. With a null OutputBuffer the request's
    // own output memory is used, and OutputBufferOffset then selects a part of it.
    return FormatRequest(IoTarget, Request, std::move(format), kNoBuffer, {OutputBuffer, OutputBufferOffset, true},
                         "WdfIoTargetFormatRequestForRead", site);
}

NTSTATUS WdfIoTargetFormatRequestForWrite(WDFIOTARGET IoTarget, WDFREQUEST Request, WDFMEMORY InputBuffer,
                                          PWDFMEMORY_OFFSET InputBufferOffset, PLONGLONG DeviceOffset, CallSite site)
{
    SendFormat format;
    format.major = IoMajor::Write;
    format.deviceOffset = DeviceOffset != nullptr ? *DeviceOffset : 0;
    // The mirror of a read: the data to write is the input buffer, and a null InputBuffer falls
    // back to the request's own input memory.
    return FormatRequest(IoTarget, Request, std::move(format), {InputBuffer, InputBufferOffset, true}, kNoBuffer,
                         "WdfIoTargetFormatRequestForWrite", site);
}

NTSTATUS WdfIoTargetFormatRequestForIoctl(WDFIOTARGET IoTarget, WDFREQUEST Request, ULONG IoctlCode,
                                          WDFMEMORY InputBuffer, PWDFMEMORY_OFFSET InputBufferOffset,
                                          WDFMEMORY OutputBuffer, PWDFMEMORY_OFFSET OutputBufferOffset, CallSite site)
{
    SendFormat format;
    format.major = IoMajor::DeviceControl;
    // The code goes both into the format and into the fault arguments, so an injected failure can
    // depend on which control code is sent.
    format.ioControlCode = IoctlCode;
    // A control code carries only the buffers it is given.
    return FormatRequest(IoTarget, Request, std::move(format), {InputBuffer, InputBufferOffset, false},
                         {OutputBuffer, OutputBufferOffset, false}, "WdfIoTargetFormatRequestForIoctl", site,
                         {{"code", IoctlCode}});
}

// ---------------------------------------------------------------- synchronous sends
NTSTATUS WdfIoTargetSendIoctlSynchronously(WDFIOTARGET IoTarget, WDFREQUEST Request, ULONG IoctlCode,
                                           PWDF_MEMORY_DESCRIPTOR InputBuffer, PWDF_MEMORY_DESCRIPTOR OutputBuffer,
                                           PWDF_REQUEST_SEND_OPTIONS RequestOptions, PULONG_PTR BytesReturned,
                                           CallSite site)
{
    SendFormat format;
    format.major = IoMajor::DeviceControl;
    format.ioControlCode = IoctlCode;
    // Either descriptor may be null, for a code that takes no input or gives no output. A null
    // Request makes SendSynchronously use an I/O of the framework's own.
    return SendDescribed(IoTarget, Request, std::move(format), InputBuffer, OutputBuffer, RequestOptions,
                         BytesReturned, "WdfIoTargetSendIoctlSynchronously", site, {{"code", IoctlCode}});
}

NTSTATUS WdfIoTargetSendReadSynchronously(WDFIOTARGET IoTarget, WDFREQUEST Request,
                                          PWDF_MEMORY_DESCRIPTOR OutputBuffer, PLONGLONG DeviceOffset,
                                          PWDF_REQUEST_SEND_OPTIONS RequestOptions, PULONG_PTR BytesRead,
                                          CallSite site)
{
    SendFormat format;
    format.major = IoMajor::Read;
    format.deviceOffset = DeviceOffset != nullptr ? *DeviceOffset : 0;
    // Unlike the format call for a read, a null OutputBuffer does not fall back to the request's
    // own memory; it sends a read with no buffer.
    return SendDescribed(IoTarget, Request, std::move(format), nullptr, OutputBuffer, RequestOptions, BytesRead,
                         "WdfIoTargetSendReadSynchronously", site);
}

NTSTATUS WdfIoTargetSendWriteSynchronously(WDFIOTARGET IoTarget, WDFREQUEST Request,
                                           PWDF_MEMORY_DESCRIPTOR InputBuffer, PLONGLONG DeviceOffset,
                                           PWDF_REQUEST_SEND_OPTIONS RequestOptions, PULONG_PTR BytesWritten,
                                           CallSite site)
{
    SendFormat format;
    format.major = IoMajor::Write;
    format.deviceOffset = DeviceOffset != nullptr ? *DeviceOffset : 0;
    // The null output has no effect on BytesWritten, which takes its count from the finished send
    // and not from a buffer length.
    return SendDescribed(IoTarget, Request, std::move(format), InputBuffer, nullptr, RequestOptions, BytesWritten,
                         "WdfIoTargetSendWriteSynchronously", site);
}
