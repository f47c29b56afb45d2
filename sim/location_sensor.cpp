/*
 * Keeps a chain of power-state requests going between the sensor's worker and the child's device.
 * ScheduleSendLocked posts SendNext, which submits a packet, and OnCompleted records the result
 * and schedules the next send after a success. Two events describe the chain: quiet is reset while
 * a send is scheduled, settled while a request is outstanding. To end the chain, the code first
 * clears the condition that SendNext and OnCompleted check, then cancels the request and waits for
 * settled.
 */
#include "sim/location_sensor.h"

#include <cstring>

#include "platform/host/text.h"

namespace vxa::sim {
namespace {

const char* ActionName(ULONG action)
{
    switch (static_cast<POWER_ACTION>(action)) {
    case PowerActionNone:
        return "PowerActionNone";
    case PowerActionReserved:
        return "PowerActionReserved";
    case PowerActionSleep:
        return "PowerActionSleep";
    case PowerActionHibernate:
        return "PowerActionHibernate";
    case PowerActionShutdown:
        return "PowerActionShutdown";
    case PowerActionShutdownReset:
        return "PowerActionShutdownReset";
    case PowerActionShutdownOff:
        return "PowerActionShutdownOff";
    case PowerActionWarmEject:
        return "PowerActionWarmEject";
    }
    // The number comes from bytes the driver wrote, so it may match no enumerator.
    return "PowerAction?";
}

const char* DirectionName(ULONG direction)
{
    switch (static_cast<DEV_PWR_STATE_TYPE>(direction)) {
    case D0Entry:
        return "D0Entry";
    case D0Exit:
        return "D0Exit";
    }
    return "DevPwrStateTypeUnknown";
}

// The I/O manager's device behind a framework device's device object.
IoDevice* DeviceOf(WDFDEVICE device)
{
    PDEVICE_OBJECT object = WdfDeviceWdmGetDeviceObject(device);
    return object == nullptr ? nullptr : static_cast<IoDevice*>(object->PlatformData);
}

}  // namespace

LocationSensor::LocationSensor(Machine& machine)
    : state_(std::make_shared<State>(machine.Clock())),
      worker_(machine.Clock(), "location sensor", PASSIVE_LEVEL)
{
}

LocationSensor::~LocationSensor()
{
    {
        std::lock_guard lock(state_->mutex);
        // Cleared before the cancel, so that neither the completion nor a send already posted
        // starts another request behind it.
        state_->enabled = false;
    }
    CancelAndWait();
    std::lock_guard lock(state_->mutex);
    // A completion that has locked the weak pointer can keep the state alive past the sensor. It
    // reads this flag under the same mutex before it uses the sensor.
    state_->sensorGone = true;
}

WaitResult LocationSensor::SetEnabled(bool enabled)
{
    {
        std::lock_guard lock(state_->mutex);
        state_->enabled = enabled;
        // Scheduled even with no child bound or a request already pending: SendNext checks both,
        // sends nothing in those cases and still lowers the count, so the wait below ends.
        if (enabled) {
            ScheduleSendLocked();
        }
    }
    return enabled ? WaitUntilQuiet() : CancelAndWait();
}

WaitResult LocationSensor::WaitUntilQuiet()
{
    return state_->quiet.Wait(std::nullopt, "the location sensor's next power-state request", true);
}

// The count and the event change under one hold of the mutex, so quiet cannot be set again between
// them. SendNext takes the same mutex and so must run from the worker, not from here.
void LocationSensor::ScheduleSendLocked()
{
    ++state_->sends;
    state_->quiet.Reset();
    worker_.Post([this] { SendNext(); });
}

bool LocationSensor::Enabled() const
{
    std::lock_guard lock(state_->mutex);
    return state_->enabled;
}

void LocationSensor::SetSink(Sink sink)
{
    std::lock_guard lock(state_->mutex);
    state_->sink = std::move(sink);
}

void LocationSensor::OnChildStarted(WDFDEVICE child)
{
    IoDevice* device = DeviceOf(child);
    {
        std::lock_guard lock(state_->mutex);
        state_->child = child;
        state_->device = device;
        // Scheduled even while the sensor is off; SendNext checks enabled when it runs. The child
        // is remembered either way, so a later SetEnabled can start the chain.
        ScheduleSendLocked();
    }
}

void LocationSensor::OnChildGone(WDFDEVICE child)
{
    {
        std::lock_guard lock(state_->mutex);
        if (state_->child != child) {
            return;
        }
        // Forgotten before the cancel: a request that succeeds at this very moment then no longer
        // matches the bound child, and OnCompleted does not send another.
        state_->child = nullptr;
        state_->device = nullptr;
    }
    // The child's removal purged its queue, which ended the request; a
    // request still out is cancelled so nothing refers to the gone child.
    CancelAndWait();
}

WDFDEVICE LocationSensor::BoundChild() const
{
    std::lock_guard lock(state_->mutex);
    return state_->enabled ? state_->child : nullptr;
}

bool LocationSensor::RequestPending() const
{
    std::lock_guard lock(state_->mutex);
    return state_->outstanding.has_value();
}

std::vector<LocationSensor::Notification> LocationSensor::Notifications() const
{
    std::lock_guard lock(state_->mutex);
    return state_->notifications;
}

std::string LocationSensor::Describe(const Notification& notification)
{
    if (!NT_SUCCESS(notification.status)) {
        return "request ended with " + StatusName(notification.status);
    }
    // A success of the wrong size has no state to decode; 4 bytes back, for instance, reads
    // "request completed with 4 bytes".
    if (!notification.state) {
        return "request completed with " + std::to_string(notification.information) + " bytes";
    }
    return std::string(DirectionName(notification.state->DevPwrStateType)) + " for " +
           ActionName(notification.state->PowerAction);
}

void LocationSensor::SendNext()
{
    Outstanding sent;
    IoDevice* device = nullptr;
    {
        std::lock_guard lock(state_->mutex);
        // Checked when the send runs, not when it was posted, since the child may have gone or the
        // sensor been turned off in between. The last condition keeps it to one request at a time.
        if (state_->enabled && state_->child != nullptr && state_->device != nullptr && !state_->outstanding) {
            sent.packet = std::make_shared<IoPacket>();
            sent.buffer = std::make_shared<std::array<UCHAR, sizeof(GPS_SYSPWR_STATE)>>();
            sent.child = state_->child;
            sent.packet->major = IoMajor::DeviceControl;
            sent.packet->ioControlCode = IOCTL_SYSPWR_STATE;
            sent.packet->outputBuffer = sent.buffer->data();
            sent.packet->outputLength = static_cast<ULONG>(sent.buffer->size());
            // Recorded before Submit, because the request may complete inside that call. Recorded
            // afterwards, a finished request would stay marked as outstanding and block every
            // later send.
            state_->outstanding = sent;
            device = state_->device;
            state_->settled.Reset();
        }
    }
    if (device != nullptr) {
        std::weak_ptr<State> weak = state_;
        // The handler keeps the buffer alive until the request is done with it.
        sent.packet->SetCompletionHandler(
            [this, weak, sent](IoPacket& packet) { OnCompleted(this, weak, sent, packet); });
        device->Submit(sent.packet);
    }
    std::lock_guard lock(state_->mutex);
    // Lowered only after Submit, so quiet means the request has reached the device. If it
    // completes successfully inside Submit, the count goes from 1 to 2 and back to 1 here, and
    // quiet stays reset until the follow-up send has run too.
    if (--state_->sends == 0) {
        state_->quiet.Set();
    }
}

void LocationSensor::OnCompleted(LocationSensor* sensor, const std::weak_ptr<State>& weak, const Outstanding& sent,
                                 IoPacket& packet)
{
    std::shared_ptr<State> state = weak.lock();
    if (state == nullptr) {
        return;
    }
    Notification notification;
    notification.status = packet.Status();
    notification.information = packet.Information();
    notification.time = state->clock.Now();
    // Decoded only when the whole structure came back; a shorter answer would leave part of it
    // unwritten.
    if (NT_SUCCESS(notification.status) && notification.information == sizeof(GPS_SYSPWR_STATE)) {
        GPS_SYSPWR_STATE reported{};
        std::memcpy(&reported, sent.buffer->data(), sizeof(reported));
        notification.state = reported;
    }
    Sink sink;
    {
        std::lock_guard lock(state->mutex);
        state->outstanding.reset();
        state->notifications.push_back(notification);
        sink = state->sink;
        // A failure must end the chain, or a child that refuses requests would be asked again
        // without pause. The child is compared because another one may have been bound since this
        // request was sent.
        if (NT_SUCCESS(notification.status) && state->enabled && state->child == sent.child && !state->sensorGone) {
            sensor->ScheduleSendLocked();
        }
        // Set after the next send was counted, so quiet is already reset when a waiter on settled
        // wakes.
        state->settled.Set();
    }
    if (sink) {
        sink("location sensor: " + Describe(notification));
    }
}

WaitResult LocationSensor::CancelAndWait()
{
    std::shared_ptr<IoPacket> packet;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->outstanding) {
            return WaitResult::Signaled;
        }
        // Holds its own reference, since the completion may clear outstanding before the cancel
        // below is made.
        packet = state_->outstanding->packet;
    }
    // Called without the mutex: the cancel may complete the request on this thread, and
    // OnCompleted takes the mutex.
    packet->RequestCancel();
    return state_->settled.Wait(std::nullopt, "the location sensor's cancelled power-state request", true);
}

}  // namespace vxa::sim
