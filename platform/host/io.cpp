/*
 * Carries a request's result back to its sender and a cancel request forward to the device, with
 * one mutex guarding the packet's state. Complete and RequestCancel each move the stored handler
 * out under the lock and run it after releasing it, so the handler can call the packet's methods
 * without deadlock. Whichever of the two takes the lock first decides whether the cancel handler
 * runs: Complete discards it, RequestCancel takes it.
 */
#include "platform/host/io.h"

#include <cstdio>

#include "platform/host/machine.h"

namespace vxa {
namespace {

std::string Describe(const IoPacket& packet)
{
    char text[96];
    std::snprintf(text, sizeof text, "IoPacket %p (%s 0x%08X)", static_cast<const void*>(&packet),
                  IoMajorName(packet.major), packet.ioControlCode);
    return text;
}

}  // namespace

const char* IoMajorName(IoMajor major)
{
    switch (major) {
    case IoMajor::Create:
        return "create";
    case IoMajor::Close:
        return "close";
    case IoMajor::Cleanup:
        return "cleanup";
    case IoMajor::Read:
        return "read";
    case IoMajor::Write:
        return "write";
    case IoMajor::DeviceControl:
        return "device control";
    case IoMajor::InternalDeviceControl:
        return "internal device control";
    }
    return "?";
}

// With neither kind set nothing runs, and the sender has to look at IsCompleted or Result itself.
void IoPacket::Completion::Run(IoPacket& packet) const
{
    if (function != nullptr) {
        function(packet, owner);
    } else if (handler) {
        handler(packet);
    }
}

void IoPacket::Cancel::Run(IoPacket& packet) const
{
    if (function == nullptr) {
        // RequestCancel gets here only after Set() returned true, so without a function there is a
        // handler to call.
        handler(packet);
    } else if (const std::shared_ptr<void> kept = owner.lock()) {
        // The locked pointer keeps the owner alive until the function returns.
        function(packet, kept);
    }
}

void IoPacket::SetCompletionHandler(CompletionHandler handler)
{
    std::lock_guard lock(mutex_);
    // Replacing the whole record drops a function and owner set before. It has to be in place
    // before Complete, which takes the record once.
    completion_ = Completion{std::move(handler), nullptr, nullptr};
}

void IoPacket::SetCompletionFunction(CompletionFunction function, std::shared_ptr<void> owner)
{
    std::lock_guard lock(mutex_);
    completion_ = Completion{nullptr, function, std::move(owner)};
}

void IoPacket::Complete(NTSTATUS status, ULONG_PTR information)
{
    Completion completion;
    {
        std::lock_guard lock(mutex_);
        if (completed_) {
            // A model that completes twice would corrupt its sender's state:
            // report it and keep the first result.
            if (Machine* machine = Machine::CurrentOrNull()) {
                machine->Checks().Report("DoubleCompletion", Describe(*this), CallSite::current(),
                                         "a device completed the packet a second time");
            }
            return;
        }
        completed_ = true;
        status_ = status;
        information_ = information;
        irp.IoStatus.Status = status;
        irp.IoStatus.Information = information;
        // Once the handler is dropped, a later RequestCancel only records the request.
        cancel_ = Cancel{};
        completion = std::move(completion_);
        // Moving copies the plain function pointer and leaves it set in the member, so the member
        // is cleared explicitly.
        completion_ = Completion{};
    }
    // The result is stored by now, so the handler reads the final status. The local record holds
    // the owner until this call is over.
    completion.Run(*this);
}

bool IoPacket::IsCompleted() const
{
    std::lock_guard lock(mutex_);
    return completed_;
}

NTSTATUS IoPacket::Status() const
{
    std::lock_guard lock(mutex_);
    return status_;
}

IO_STATUS_BLOCK IoPacket::Result() const
{
    // One lock for both values keeps a status from being paired with another moment's count;
    // before completion they are STATUS_PENDING and 0.
    std::lock_guard lock(mutex_);
    IO_STATUS_BLOCK result{};
    result.Status = status_;
    result.Information = information_;
    return result;
}

ULONG_PTR IoPacket::Information() const
{
    std::lock_guard lock(mutex_);
    return information_;
}

bool IoPacket::SetCancelHandler(CancelHandler handler)
{
    std::lock_guard lock(mutex_);
    // The request flag is never cleared, so after a cancel every later attempt to install a
    // handler is refused.
    if (cancelRequested_) {
        return false;
    }
    cancel_ = Cancel{std::move(handler), nullptr, {}};
    cancelStarted_ = false;
    return true;
}

bool IoPacket::SetCancelFunction(CancelFunction function, std::weak_ptr<void> owner)
{
    std::lock_guard lock(mutex_);
    if (cancelRequested_) {
        return false;
    }
    cancel_ = Cancel{nullptr, function, std::move(owner)};
    cancelStarted_ = false;
    return true;
}

bool IoPacket::ClearCancelHandler()
{
    std::lock_guard lock(mutex_);
    cancel_ = Cancel{};
    // False means RequestCancel has already taken the handler, which may still be running. A
    // packet that never had a handler gives true.
    return !cancelStarted_;
}

void IoPacket::RequestCancel()
{
    Cancel cancel;
    {
        std::lock_guard lock(mutex_);
        if (cancelRequested_ || completed_) {
            cancelRequested_ = true;
            return;
        }
        cancelRequested_ = true;
        // With no handler yet, the flag alone carries the request: the device's next
        // SetCancelHandler returns false, and it completes the packet itself.
        if (!cancel_.Set()) {
            return;
        }
        // Set under the same lock that takes the handler, so ClearCancelHandler either removes it
        // in time or learns that it started.
        cancelStarted_ = true;
        cancel = std::move(cancel_);
        cancel_ = Cancel{};
    }
    // Outside the lock: the handler completes the packet.
    cancel.Run(*this);
}

bool IoPacket::CancelRequested() const
{
    std::lock_guard lock(mutex_);
    return cancelRequested_;
}

}  // namespace vxa
