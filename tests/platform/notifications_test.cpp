// Interface-change notifications: which unregistration waits for a callback
// that is running, and the machine's teardown dropping deliveries.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/notifications.h"
#include "tests/support/fixture.h"

namespace vxa::test {
namespace {

// Register and Arrive both use this class, so each announced link matches the registration. The
// links repeat it in text form as their last part.
constexpr GUID kClass = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

// A registration whose callback blocks until the test lets it go, and a
// log of what happened in which order.
class NotificationTest : public MachineTest {
protected:
    // The base SetUp runs first because the event is built on the machine's clock; the optional
    // lets the event be made this late.
    void SetUp() override
    {
        MachineTest::SetUp();
        release_.emplace(machine().Clock(), Event::Kind::Notification);
    }
    // A test that stops at a failed assertion can leave the callback blocked. Setting the event
    // before the base teardown lets that callback end.
    void TearDown() override
    {
        release_->Set();
        MachineTest::TearDown();
    }

    // Static because the kernel interface takes a plain function pointer; the fixture travels as
    // the context. The line that marks the end is logged before returning, so whoever waits for
    // the return logs after it.
    static NTSTATUS Callback(PVOID, PVOID context)
    {
        auto* self = static_cast<NotificationTest*>(context);
        self->Log("callback begins");
        if (self->unregisterInside_) {
            self->Log(NT_SUCCESS(IoUnregisterPlugPlayNotificationEx(self->entry_)) ? "unregistered inside"
                                                                                   : "refused inside");
        } else {
            self->release_->Wait(std::nullopt, "the test to let the callback go");
        }
        self->Log("callback ends");
        return STATUS_SUCCESS;
    }

    void Register()
    {
        // With flags 0, interfaces that already exist are not reported, so the callbacks come from
        // Arrive alone. A failed assertion here leaves this helper but not the calling test.
        ASSERT_EQ(IoRegisterPlugPlayNotification(EventCategoryDeviceInterfaceChange, 0, const_cast<GUID*>(&kClass),
                                                 &driver_, Callback, this, &entry_),
                  STATUS_SUCCESS);
    }
    void Arrive(const std::u16string& link)
    {
        machine().Notifications().Announce(DeviceInterface{kClass, link}, true);
    }
    void Log(const std::string& what)
    {
        // The callback and the extra threads of the tests log beside the test's own thread, so the
        // vector needs the lock.
        std::lock_guard lock(mutex_);
        log_.push_back(what);
    }
    std::vector<std::string> LogSoFar()
    {
        std::lock_guard lock(mutex_);
        return log_;
    }

    DRIVER_OBJECT driver_{};
    PVOID entry_ = nullptr;
    // Set it before the first Arrive, since the callback reads it without a lock.
    bool unregisterInside_ = false;
    std::optional<Event> release_;
    std::mutex mutex_;
    std::vector<std::string> log_;
};

TEST_F(NotificationTest, PlainUnregistrationReturnsWhileTheCallbackStillRuns)
{
    Register();
    Arrive(u"\\??\\ACPI#PNP0501#1#{86e0d1e0-8089-11d0-9ce4-08003e301f73}");
    Arrive(u"\\??\\ACPI#PNP0501#2#{86e0d1e0-8089-11d0-9ce4-08003e301f73}");
    // Without this wait the unregistration could come before the first delivery, and the log would
    // lack "callback begins".
    machine().Clock().WaitUntilQuiet("the first callback to block");

    // release_ is not set yet, so a call that waited for the callback would never return here.
    EXPECT_EQ(IoUnregisterPlugPlayNotification(entry_), STATUS_SUCCESS);
    Log("unregistered");
    release_->Set();
    machine().Clock().WaitUntilQuiet("the callback to end");
    // The second arrival was still queued: it is dropped.
    EXPECT_EQ(LogSoFar(), (std::vector<std::string>{"callback begins", "unregistered", "callback ends"}));
    // The first call used up the entry, so it cannot be unregistered again.
    EXPECT_EQ(IoUnregisterPlugPlayNotification(entry_), STATUS_INVALID_PARAMETER);
}

TEST_F(NotificationTest, ExUnregistrationWaitsForTheRunningCallback)
{
    Register();
    Arrive(u"\\??\\ACPI#PNP0501#1#{86e0d1e0-8089-11d0-9ce4-08003e301f73}");
    machine().Clock().WaitUntilQuiet("the callback to block");

    // STATUS_PENDING stands for "has not returned yet"; atomic because the other thread writes it.
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    // The call needs its own thread: it blocks until release_ is set, and the test sets that
    // itself further down.
    Thread unregistering(machine().Clock(), "unregistering", [&] {
        status = IoUnregisterPlugPlayNotificationEx(entry_);
        Log("unregistered");
    });
    machine().Clock().WaitUntilQuiet("the unregistration to wait");
    EXPECT_EQ(status.load(), STATUS_PENDING);
    release_->Set();
    unregistering.Join();
    EXPECT_EQ(status.load(), STATUS_SUCCESS);
    EXPECT_EQ(LogSoFar(), (std::vector<std::string>{"callback begins", "callback ends", "unregistered"}));
}

TEST_F(NotificationTest, ExUnregistrationFromInsideItsOwnCallbackDoesNotWaitForItself)
{
    // Set before anything arrives, so the callback takes the branch that does not block on
    // release_.
    unregisterInside_ = true;
    Register();
    Arrive(u"\\??\\ACPI#PNP0501#1#{86e0d1e0-8089-11d0-9ce4-08003e301f73}");
    machine().Clock().WaitUntilQuiet("the callback");
    // A call that waited for its own callback would deadlock and never reach "callback ends".
    EXPECT_EQ(LogSoFar(), (std::vector<std::string>{"callback begins", "unregistered inside", "callback ends"}));
    EXPECT_EQ(machine().Notifications().RegistrationCount(), 0u);
}

TEST_F(NotificationTest, ShutdownLetsTheRunningCallbackEndAndDropsWhatWasStillQueued)
{
    Register();
    Arrive(u"\\??\\ACPI#PNP0501#1#{86e0d1e0-8089-11d0-9ce4-08003e301f73}");
    Arrive(u"\\??\\ACPI#PNP0501#2#{86e0d1e0-8089-11d0-9ce4-08003e301f73}");
    machine().Clock().WaitUntilQuiet("the first callback to block");

    Thread teardown(machine().Clock(), "teardown", [&] {
        machine().Notifications().Shutdown();
        Log("worker ended");
    });
    // The shutdown must be under way before the release. Otherwise the callback could end first
    // and the second arrival would be delivered too.
    machine().Clock().WaitUntilQuiet("the shutdown to wait for the worker");
    release_->Set();
    teardown.Join();
    // Two arrivals but one "callback begins": the queued one was dropped.
    EXPECT_EQ(LogSoFar(), (std::vector<std::string>{"callback begins", "callback ends", "worker ended"}));
    Arrive(u"\\??\\ACPI#PNP0501#3#{86e0d1e0-8089-11d0-9ce4-08003e301f73}");  // nobody hears it any more
}

}  // namespace
}  // namespace vxa::test
