// The location-sensor model: the upper driver that loads on the
// GPS-function child. While it is bound to a started child it keeps one
// IOCTL_SYSPWR_STATE request pending there, records what each completion
// told it (the system power action and whether the function device entered
// or left D0) and sends the next request after every successful one, so it
// follows every D0 transition. A failed completion (cancelled, busy) ends
// the chain until it is bound again.
//
// Threading: SetEnabled and the queries come from the controlling thread,
// OnChildStarted and OnChildGone from the Plug and Play worker, completions
// from whichever thread completes the request (up to DISPATCH_LEVEL). The
// next request is sent from the sensor's own thread at PASSIVE_LEVEL. All
// state is under one mutex, never held while the child or the sink is
// called.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "driver/ioctl.h"
#include "platform/host/io.h"
#include "platform/host/machine.h"
#include "platform/wdf.h"

namespace vxa::sim {

class LocationSensor {
public:
    struct Notification {
        NTSTATUS status = STATUS_PENDING;
        ULONG_PTR information = 0;
        std::optional<GPS_SYSPWR_STATE> state;  // when the 8 bytes came back
        Ticks time = 0;
    };
    using Sink = std::function<void(const std::string& line)>;

    explicit LocationSensor(Machine& machine);
    ~LocationSensor();
    LocationSensor(const LocationSensor&) = delete;
    LocationSensor& operator=(const LocationSensor&) = delete;

    // `sensor on`: binds to the started child, if any, and sends the first
    // request. `sensor off`: cancels the pending request and waits for it.
    // Either returns once the sensor is quiet (see WaitUntilQuiet); Hung
    // when that never happened.
    WaitResult SetEnabled(bool enabled);
    // Waits until no request is on its way from the sensor's thread: the
    // next one is pending with the child, or the chain has ended. The Plug
    // and Play manager waits for this before it removes children and at the
    // end of each step, so every step ends in a settled state.
    WaitResult WaitUntilQuiet();
    bool Enabled() const;
    // Receives one line per notification, as it arrives.
    void SetSink(Sink sink);

    // The Plug and Play manager's news of the child.
    void OnChildStarted(WDFDEVICE child);
    void OnChildGone(WDFDEVICE child);

    WDFDEVICE BoundChild() const;
    bool RequestPending() const;
    std::vector<Notification> Notifications() const;
    // "D0Exit for PowerActionSleep", or the failure status.
    static std::string Describe(const Notification& notification);

private:
    struct Outstanding {
        std::shared_ptr<IoPacket> packet;
        std::shared_ptr<std::array<UCHAR, sizeof(GPS_SYSPWR_STATE)>> buffer;
        WDFDEVICE child = nullptr;
    };
    // What completions reach; they hold it weakly, so a request that ends
    // after the sensor is gone finds nothing.
    struct State {
        explicit State(Scheduler& clock)
            : clock(clock), settled(clock, Event::Kind::Notification, true), quiet(clock, Event::Kind::Notification, true)
        {
        }
        Scheduler& clock;
        Event settled;  // set while no request is pending
        Event quiet;    // set while no send is scheduled
        ULONG sends = 0;  // scheduled on the sensor's thread and not yet submitted
        std::mutex mutex;
        bool enabled = false;
        WDFDEVICE child = nullptr;
        IoDevice* device = nullptr;
        std::optional<Outstanding> outstanding;
        std::vector<Notification> notifications;
        Sink sink;
        bool sensorGone = false;  // once set, a completion touches nothing of the sensor's
    };

    // Schedules SendNext on the sensor's thread; with the state's mutex held.
    void ScheduleSendLocked();
    void SendNext();
    // Runs on the completing thread; touches the sensor only while its
    // state says it is there.
    static void OnCompleted(LocationSensor* sensor, const std::weak_ptr<State>& weak, const Outstanding& sent,
                            IoPacket& packet);
    WaitResult CancelAndWait();

    std::shared_ptr<State> state_;
    WorkQueue worker_;  // last: stops before the state it sends from goes
};

}  // namespace vxa::sim
