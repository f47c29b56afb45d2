// I/O targets: opening a device by name through the namespace, the state
// table of start, stop and close, the packets in flight, and the device's
// removal notices.
#include "platform/framework/target.h"

#include <algorithm>
#include <cstdio>

#include "platform/framework/impl.h"
#include "platform/host/client.h"
#include "platform/host/text.h"

namespace vxa::fx {
namespace {

// Carries packets from a driver to a device and keeps track of them until they come back. An open
// finds the device and records it, a send then either passes the packet to Submit or parks it
// until a start, and OnPacketDone takes the packet off the books when the device completes it.
// Stop and Shut change the state first, then cancel, then wait for the count of packets at the
// device to reach zero, so new sends meet the new state. Opens, starts, stops and closes ask one
// constant table whether they may proceed. The fields they share are read and written under one
// non-recursive lock, which is released before a device, packet, callback or the scheduler is
// called, since these can lead back here.
Scheduler& Clock() { return Machine::Current().Clock(); }

constexpr size_t kStates = 5;
constexpr size_t kEvents = 7;

}  // namespace

// ---------------------------------------------------------------- the state table
const FxIoTarget::Step& FxIoTarget::StepFor(TargetState state, Event event)
{
    using S = TargetState;
    using E = Event;
    using V = Verdict;
    // Every (state, event) in enumeration order; Refuse: the call fails with
    // STATUS_INVALID_DEVICE_STATE (or does nothing), Stay: nothing changes.
    static constexpr Step kTable[kStates][kEvents] = {
        {{S::Closed, E::Open, V::Go, S::Started},
         {S::Closed, E::Reopen, V::Refuse, S::Closed},
         {S::Closed, E::Start, V::Refuse, S::Closed},
         {S::Closed, E::Stop, V::Stay, S::Closed},
         {S::Closed, E::Close, V::Stay, S::Closed},
         {S::Closed, E::CloseForQueryRemove, V::Stay, S::Closed},
         {S::Closed, E::Delete, V::Go, S::Deleted}},
        {{S::Started, E::Open, V::Refuse, S::Started},
         {S::Started, E::Reopen, V::Refuse, S::Started},
         {S::Started, E::Start, V::Stay, S::Started},
         {S::Started, E::Stop, V::Go, S::Stopped},
         {S::Started, E::Close, V::Go, S::Closed},
         {S::Started, E::CloseForQueryRemove, V::Go, S::ClosedForQueryRemove},
         {S::Started, E::Delete, V::Go, S::Deleted}},
        {{S::Stopped, E::Open, V::Refuse, S::Stopped},
         {S::Stopped, E::Reopen, V::Refuse, S::Stopped},
         {S::Stopped, E::Start, V::Go, S::Started},
         {S::Stopped, E::Stop, V::Go, S::Stopped},  // a second stop may still cancel what was left pending
         {S::Stopped, E::Close, V::Go, S::Closed},
         {S::Stopped, E::CloseForQueryRemove, V::Go, S::ClosedForQueryRemove},
         {S::Stopped, E::Delete, V::Go, S::Deleted}},
        {{S::ClosedForQueryRemove, E::Open, V::Go, S::Started},
         {S::ClosedForQueryRemove, E::Reopen, V::Go, S::Started},
         {S::ClosedForQueryRemove, E::Start, V::Refuse, S::ClosedForQueryRemove},
         {S::ClosedForQueryRemove, E::Stop, V::Stay, S::ClosedForQueryRemove},
         {S::ClosedForQueryRemove, E::Close, V::Go, S::Closed},
         {S::ClosedForQueryRemove, E::CloseForQueryRemove, V::Stay, S::ClosedForQueryRemove},
         {S::ClosedForQueryRemove, E::Delete, V::Go, S::Deleted}},
        {{S::Deleted, E::Open, V::Refuse, S::Deleted},
         {S::Deleted, E::Reopen, V::Refuse, S::Deleted},
         {S::Deleted, E::Start, V::Refuse, S::Deleted},
         {S::Deleted, E::Stop, V::Stay, S::Deleted},
         {S::Deleted, E::Close, V::Stay, S::Deleted},
         {S::Deleted, E::CloseForQueryRemove, V::Stay, S::Deleted},
         {S::Deleted, E::Delete, V::Stay, S::Deleted}},
    };
    // Evaluated at compile time. The lookup below uses the enum values as indexes and ignores from
    // and event, so a row out of place would silently give the rule of another state; these two
    // fields exist to let this check catch that.
    constexpr auto ordered = [] {
        for (size_t s = 0; s < kStates; ++s) {
            for (size_t e = 0; e < kEvents; ++e) {
                if (kTable[s][e].from != static_cast<S>(s) || kTable[s][e].event != static_cast<E>(e)) {
                    return false;
                }
            }
        }
        return true;
    }();
    static_assert(ordered, "the table lists every state and event in enumeration order");
    // Ties the array sizes to the last enumerators: Deleted is 4 and Delete is 6, which gives 5
    // states and 7 events. A new enumerator at the end fails here until the table grows with it.
    static_assert(static_cast<size_t>(S::Deleted) + 1 == kStates && static_cast<size_t>(E::Delete) + 1 == kEvents);
    // Stopped is 2 and Start is 2, so kTable[2][2] is read, which says Go to Started. The caller
    // must hold the lock across this lookup and its use of the result, or the state may move in
    // between.
    return kTable[static_cast<size_t>(state)][static_cast<size_t>(event)];
}

// These words end up in the hang and deadlock reports, as the reason a wait was made.
const char* FxIoTarget::EventName(Event event)
{
    switch (event) {
    case Event::Open:
        return "open";
    case Event::Reopen:
        return "reopen";
    case Event::Start:
        return "start";
    case Event::Stop:
        return "stop";
    case Event::Close:
        return "close";
    case Event::CloseForQueryRemove:
        return "close for query-remove";
    case Event::Delete:
        return "delete";
    }
    return "?";
}

// ---------------------------------------------------------------- basics
SentIo::SentIo(std::shared_ptr<IoPacket> packet, bool tracked, std::weak_ptr<const FxRequest> request,
               std::weak_ptr<const FxIoTarget> target)
    : packet(std::move(packet)), tracked(tracked), request_(std::move(request)), target_(std::move(target))
{
}

// Must be called before the send: the packet may complete on another thread while Send is still
// running, and Return reads both fields without a lock.
void SentIo::ReturnTo(std::shared_ptr<FxRequest> sender, Returned returned)
{
    sender_ = std::move(sender);
    returned_ = returned;
}

// Does nothing for a synchronous send, which sets no callback and watches done instead.
void SentIo::Return()
{
    if (returned_ != nullptr && sender_ != nullptr) {
        returned_(*sender_, *this);
    }
}

FxIoTarget::FxIoTarget(const CallSite& site, WDFDEVICE device) : Object(kType, site), device_(device) {}

TargetState FxIoTarget::State() const
{
    std::lock_guard lock(mutex_);
    return state_;
}

WDF_IO_TARGET_STATE FxIoTarget::WdfState() const
{
    switch (State()) {
    case TargetState::Closed:
        return WdfIoTargetClosed;
    case TargetState::Started:
        return WdfIoTargetStarted;
    case TargetState::Stopped:
        return WdfIoTargetStopped;
    case TargetState::ClosedForQueryRemove:
        return WdfIoTargetClosedForQueryRemove;
    case TargetState::Deleted:
        return WdfIoTargetDeleted;
    }
    return WdfIoTargetStateUndefined;
}

// file_ is the mark of an open target, because closing leaves targetDevice_ and physicalDevice_ as
// they were. It is cleared after the sent packets have come back, so the device can still be asked
// for while a close is waiting.
PDEVICE_OBJECT FxIoTarget::TargetDevice() const
{
    std::lock_guard lock(mutex_);
    return file_ != nullptr ? targetDevice_ : nullptr;
}

PDEVICE_OBJECT FxIoTarget::TargetPhysicalDevice() const
{
    std::lock_guard lock(mutex_);
    return file_ != nullptr ? physicalDevice_ : nullptr;
}

// The pointer leads into the IoFile and does not keep it alive; File() returns shared ownership
// for callers that need it to outlast a close.
PFILE_OBJECT FxIoTarget::TargetFile() const
{
    std::lock_guard lock(mutex_);
    return file_ != nullptr ? &file_->fileObject : nullptr;
}

std::u16string FxIoTarget::Name() const
{
    std::lock_guard lock(mutex_);
    return name_;
}

// Takes the lock through Name(), so calling this with the lock held would deadlock. Reports are
// therefore built after the lock is released.
std::string FxIoTarget::Text() const
{
    std::u16string name = Name();
    return Describe() + (name.empty() ? std::string() : " (" + ToUtf8(name) + ")");
}

std::shared_ptr<IoFile> FxIoTarget::File() const
{
    std::lock_guard lock(mutex_);
    return file_;
}

// Before the first open there is no device to ask and the answer is 1. Unlike TargetDevice(), this
// does not look at file_, so after a close it still gives the size of the last device.
CCHAR FxIoTarget::StackSize() const
{
    std::lock_guard lock(mutex_);
    return targetDevice_ != nullptr ? targetDevice_->StackSize : 1;
}

// A strong reference to this target, or null once its last owner is gone. The removal notices hold
// one while they run, so a callback that deletes the target does not free it under them.
ObjectPtr FxIoTarget::Keep() const { return std::const_pointer_cast<Object>(weak_from_this().lock()); }

// ---------------------------------------------------------------- open
NTSTATUS FxIoTarget::Open(const WDF_IO_TARGET_OPEN_PARAMS& params, const CallSite& site)
{
    (void)site;
    switch (params.Type) {
    case WdfIoTargetOpenByName: {
        std::u16string name = FromCounted(params.TargetDeviceName);
        if (name.empty()) {
            return STATUS_INVALID_PARAMETER;
        }
        return OpenByName(name, params, Event::Open);
    }
    // A reopen takes nothing but the type from the caller and repeats the saved open. The copies
    // are made under the lock and used after it, because OpenByName takes the lock itself.
    case WdfIoTargetOpenReopen: {
        std::u16string name;
        WDF_IO_TARGET_OPEN_PARAMS saved;
        {
            std::lock_guard lock(mutex_);
            name = name_;
            saved = openParams_;
        }
        if (name.empty()) {
            return STATUS_INVALID_DEVICE_STATE;  // nothing was opened by name before
        }
        return OpenByName(name, saved, Event::Reopen);
    }
    case WdfIoTargetOpenUseExistingDevice:
        return OpenExisting(params);
    case WdfIoTargetOpenLocalTargetByFile:
        return STATUS_NOT_SUPPORTED;
    case WdfIoTargetOpenUndefined:
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_INVALID_PARAMETER;
}

// The state is checked twice because the device is opened without the lock. If two threads open a
// closed target, both pass the first check and both open the device; the first to return moves the
// state to Started, the second is then refused and closes its own open again.
NTSTATUS FxIoTarget::OpenByName(const std::u16string& name, const WDF_IO_TARGET_OPEN_PARAMS& params, Event event)
{
    {
        std::lock_guard lock(mutex_);
        if (StepFor(state_, event).verdict != Verdict::Go) {
            return STATUS_INVALID_DEVICE_STATE;
        }
    }
    // The longest name the namespace knows that starts the path; the rest
    // goes to the device. A physical device object reached through an
    // interface link stands for the top of its stack.
    std::optional<IoDestination> destination = FindIoDestination(name);
    if (!destination) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    IoDevice* device = destination->device;
    PDEVICE_OBJECT top = destination->deviceObject;
    PDEVICE_OBJECT bottom = destination->namedObject;
    IoOpenParameters open;
    open.remainingPath = destination->remainingPath;
    open.desiredAccess = params.DesiredAccess;
    open.shareAccess = params.ShareAccess;
    open.createDisposition = params.CreateDisposition;
    open.createOptions = params.CreateOptions;
    std::shared_ptr<IoFile> file;
    // Runs without the lock, since opening calls into the device. Nothing has been recorded yet,
    // so a failure here leaves the target as it was.
    NTSTATUS status = device->Open(open, &file);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    bool watch = false;
    {
        std::lock_guard lock(mutex_);
        if (StepFor(state_, event).verdict != Verdict::Go) {
            status = STATUS_INVALID_DEVICE_STATE;  // closed or deleted while the device opened
        } else {
            state_ = StepFor(state_, event).to;
            ioDevice_ = device;
            targetDevice_ = top;
            // When the name led to an object below the top of the stack, that object is taken as
            // the physical device; when it led to the top itself, the device is asked.
            physicalDevice_ = bottom != top ? bottom : device->PhysicalDeviceObject();
            file_ = file;
            name_ = name;
            openParams_ = params;
            openParams_.TargetDeviceName = UNICODE_STRING{};  // the name is kept in name_
            deviceGone_ = false;
            noticesStopped_ = false;
            // watching_ stays true through a close for query-remove, so the reopen after a
            // cancelled removal does not register the target a second time.
            watch = !watching_;
            watching_ = true;
        }
    }
    if (!NT_SUCCESS(status)) {
        // The open just made was not recorded in the target, so no later close would find it.
        device->Close(file);
        return status;
    }
    if (watch) {
        device->AddRemovalObserver(this);
    }
    return STATUS_SUCCESS;
}

NTSTATUS FxIoTarget::OpenExisting(const WDF_IO_TARGET_OPEN_PARAMS& params)
{
    if (params.TargetDeviceObject == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    PDEVICE_OBJECT top = params.TargetDeviceObject;
    // Sends must enter at the top of the stack: given the lowest of three attached devices, this
    // climbs two links and stops at the one with nothing above it.
    while (top->AttachedDevice != nullptr) {
        top = top->AttachedDevice;
    }
    auto* device = static_cast<IoDevice*>(top->PlatformData);
    if (device == nullptr) {
        return STATUS_NO_SUCH_DEVICE;
    }
    // The caller's own open stands for the target's; the target never closes it.
    auto file = std::make_shared<IoFile>();
    // The caller's file object is copied, not shared, and its device is then replaced by the top
    // of the stack. Without one, the IoFile still has to exist, because a null file_ means not
    // open and Send would refuse.
    if (params.TargetFileObject != nullptr) {
        file->fileObject = *params.TargetFileObject;
    }
    file->fileObject.DeviceObject = top;
    return Attach(*device, top, device->PhysicalDeviceObject(), std::move(file), params);
}

// The zeroed parameters leave the removal callbacks null, and the type marks the open as belonging
// to someone else, which is what keeps Shut from closing it.
NTSTATUS FxIoTarget::OpenLocal(IoDevice& below, PDEVICE_OBJECT belowObject)
{
    WDF_IO_TARGET_OPEN_PARAMS params{};
    params.Size = WDF_IO_TARGET_OPEN_PARAMS_SIZE;
    params.Type = WdfIoTargetOpenUseExistingDevice;
    params.TargetDeviceObject = belowObject;
    auto file = std::make_shared<IoFile>();
    file->fileObject.DeviceObject = belowObject;
    return Attach(below, belowObject, belowObject, std::move(file), params);
}

NTSTATUS FxIoTarget::Attach(IoDevice& device, PDEVICE_OBJECT object, PDEVICE_OBJECT physical,
                            std::shared_ptr<IoFile> file, const WDF_IO_TARGET_OPEN_PARAMS& params)
{
    std::lock_guard lock(mutex_);
    if (StepFor(state_, Event::Open).verdict != Verdict::Go) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    state_ = StepFor(state_, Event::Open).to;
    ioDevice_ = &device;
    targetDevice_ = object;
    physicalDevice_ = physical;
    file_ = std::move(file);
    // With no name saved, a later reopen fails with STATUS_INVALID_DEVICE_STATE instead of going
    // back to a device opened by name earlier.
    name_.clear();
    openParams_ = params;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- start and stop
bool FxIoTarget::BeginStateChange(Change change, const CallSite& site)
{
    bool begun = false;
    {
        std::lock_guard lock(mutex_);
        // Counters rather than flags, because changes of one kind may overlap: with two stops
        // under way stopsUnderWay_ is 2, and a start is refused until both have ended. A true
        // result obliges the caller to call EndStateChange.
        int& mine = change == Change::Start ? startsUnderWay_ : stopsUnderWay_;
        const int other = change == Change::Start ? stopsUnderWay_ : startsUnderWay_;
        if (other == 0) {
            ++mine;
            begun = true;
        }
    }
    if (begun) {
        // A start or stop is not one indivisible step: another thread may
        // run while it is under way, and under exploration it does here.
        vxa::SchedulePoint();
        return true;
    }
    ReportBreach("TargetStateOverlap", Text(), site,
                 change == Change::Start ? "a start began while a stop of the same target was still under way"
                                         : "a stop began while a start of the same target was still under way");
    return false;
}

void FxIoTarget::EndStateChange(Change change)
{
    std::lock_guard lock(mutex_);
    --(change == Change::Start ? startsUnderWay_ : stopsUnderWay_);
}

NTSTATUS FxIoTarget::Start(const CallSite& site)
{
    if (!BeginStateChange(Change::Start, site)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    NTSTATUS status = STATUS_SUCCESS;
    std::vector<std::shared_ptr<SentIo>> released;
    {
        std::lock_guard lock(mutex_);
        const Step& step = StepFor(state_, Event::Start);
        switch (step.verdict) {
        case Verdict::Go:
            state_ = step.to;
            released.swap(waiting_);
            for (const auto& io : released) {
                // The packets count as at the device before Submit has run for them. A stop or
                // close that slips in between then finds them in atDevice_ and waits for them,
                // where otherwise it could see a count of zero and return too early.
                io->place_ = SentIo::Place::AtDevice;
                atDevice_.push_back(io);
                ++atDeviceCount_;
            }
            break;
        case Verdict::Stay:
            break;
        case Verdict::Refuse:
            status = STATUS_INVALID_DEVICE_STATE;
            break;
        }
    }
    // The start ends before the packets are submitted, so a completion routine that runs inside
    // Submit may stop the target without being reported as an overlap.
    EndStateChange(Change::Start);
    // What waited for the start goes now, in the order it was sent.
    for (const auto& io : released) {
        Submit(io);
    }
    return status;
}

// The state becomes Stopped before the wait, so ordinary sends from then on are parked and do not
// add to the count being waited for. An action that neither cancels nor waits just changes the
// state; a second stop can then still cancel what was left, as the table allows Stop from Stopped.
void FxIoTarget::Stop(WDF_IO_TARGET_SENT_IO_ACTION action, const CallSite& site)
{
    if (!BeginStateChange(Change::Stop, site)) {
        return;
    }
    std::vector<std::shared_ptr<SentIo>> cancel;
    bool wait = false;
    {
        std::lock_guard lock(mutex_);
        const Step& step = StepFor(state_, Event::Stop);
        if (step.verdict == Verdict::Go) {
            state_ = step.to;
            wait = action == WdfIoTargetCancelSentIo || action == WdfIoTargetWaitForSentIoToComplete;
            if (action == WdfIoTargetCancelSentIo) {
                // Copied, not moved: the packets stay in atDevice_ until OnPacketDone removes each
                // one.
                cancel.assign(atDevice_.begin(), atDevice_.end());
            }
        }
    }
    CancelAtDevice(cancel);
    if (wait) {
        WaitForSentIo("stop", site);
    }
    // Ends after the wait, so a start made while the stop still waits for its packets is reported
    // as an overlap and refused.
    EndStateChange(Change::Stop);
}

// ---------------------------------------------------------------- close, close for query-remove, delete
void FxIoTarget::Close(const CallSite& site) { Shut(Event::Close, site); }

void FxIoTarget::CloseForQueryRemove(const CallSite& site) { Shut(Event::CloseForQueryRemove, site); }

void FxIoTarget::Shut(Event event, const CallSite& site)
{
    // A close for query-remove is normally made from inside the query-remove callback and must not
    // silence what follows: the wait sets noticesStopped_, and the driver would then miss the
    // cancelled or completed removal.
    if (event != Event::CloseForQueryRemove) {
        WaitForRemovalCallback(EventName(event), site);
    }
    std::vector<std::shared_ptr<SentIo>> cancel;
    std::vector<std::shared_ptr<SentIo>> dropped;
    std::shared_ptr<IoFile> file;
    IoDevice* device = nullptr;
    bool unwatch = false;
    {
        std::lock_guard lock(mutex_);
        const Step& step = StepFor(state_, event);
        // A second close of a closed target ends here with nothing to do. It does not wait for a
        // first close still under way on another thread.
        if (step.verdict != Verdict::Go) {
            return;
        }
        // From here Send refuses new packets, so the two lists taken below are complete.
        state_ = step.to;
        cancel.assign(atDevice_.begin(), atDevice_.end());
        dropped.swap(waiting_);
        for (const auto& io : dropped) {
            // Not marked as at the device, so OnPacketDone leaves the count alone when these
            // complete; they were never added to it.
            io->place_ = SentIo::Place::Nowhere;
        }
        // A target given an existing open leaves that open to its owner.
        if (openParams_.Type != WdfIoTargetOpenUseExistingDevice && !deviceGone_) {
            file = file_;
            device = ioDevice_;
        }
        // Closed for query-remove, the target still hears how the removal ends.
        unwatch = watching_ && event != Event::CloseForQueryRemove;
    }
    // Packets that never reached the device go back to their senders.
    for (const auto& io : dropped) {
        io->packet->Complete(STATUS_CANCELLED, 0);
    }
    CancelAtDevice(cancel);
    WaitForSentIo(EventName(event), site);
    {
        std::lock_guard lock(mutex_);
        // Cleared after the wait, while the local reference keeps the open alive for the device's
        // Close. A close that follows a close for query-remove finds file_ empty and so does not
        // close the same open twice.
        file_.reset();
    }
    if (file != nullptr && device != nullptr) {
        device->Close(file);
    }
    if (unwatch) {
        Unwatch();
    }
}

// The flag is cleared under the lock, so when a close, a cleanup and a finished removal all come
// here, one of them removes the observer and the others return.
void FxIoTarget::Unwatch()
{
    IoDevice* device = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (!watching_) {
            return;
        }
        watching_ = false;
        device = ioDevice_;
    }
    if (device != nullptr) {
        device->RemoveRemovalObserver(this);
    }
}

void FxIoTarget::OnCleanup()
{
    // Deleting a target closes it; that waits, so it needs PASSIVE_LEVEL.
    if (CurrentThread().irql > PASSIVE_LEVEL) {
        ReportBreach("TargetIrql", Text(), CreatedAt(),
                     "deleted at IRQL " + std::to_string(CurrentThread().irql) + "; deleting a target needs PASSIVE_LEVEL");
    }
    // Cleanup has no caller to name, so its reports point to where the target was created. The
    // close goes ahead even after the IRQL report.
    Shut(Event::Delete, CreatedAt());
    Unwatch();
}

// ---------------------------------------------------------------- packets
NTSTATUS FxIoTarget::Send(const std::shared_ptr<SentIo>& io, bool ignoreState, std::optional<Ticks> deadline)
{
    // Set before the packet can reach the device (a start may send it at once).
    io->sentBy_ = std::static_pointer_cast<FxIoTarget>(Keep());
    io->packet->SetCompletionFunction(
        [](IoPacket&, const std::shared_ptr<void>& owner) {
            const auto io = std::static_pointer_cast<SentIo>(owner);
            // The packet holds its target weakly. If the target is gone, there is no list or count
            // left to update, but the sender must still learn that the packet is done.
            if (auto target = io->sentBy_.lock()) {
                target->OnPacketDone(io);
            } else {
                io->done.store(true);
                io->Return();
                Clock().Notify();
            }
        },
        io);
    bool submit = false;
    bool refused = false;
    {
        std::lock_guard lock(mutex_);
        switch (state_) {
        case TargetState::Started:
            submit = true;
            break;
        case TargetState::Stopped:
            // Not followed, a send-and-forget packet cannot wait for a start.
            refused = !io->tracked;
            submit = ignoreState;
            break;
        case TargetState::Closed:
        case TargetState::ClosedForQueryRemove:
        case TargetState::Deleted:
            refused = true;
            break;
        }
        // Covers a target whose state allows sending but whose device has been removed or whose
        // open is missing.
        refused = refused || deviceGone_ || file_ == nullptr;
        // An untracked packet enters neither list and is not counted, so a stop or close neither
        // cancels it nor waits for it.
        if (!refused && io->tracked) {
            if (submit) {
                io->place_ = SentIo::Place::AtDevice;
                atDevice_.push_back(io);
                ++atDeviceCount_;
            } else {
                io->place_ = SentIo::Place::Waiting;
                waiting_.push_back(io);
            }
        }
    }
    if (refused) {
        // The handler holds the packet's own SentIo, which holds the
        // sender's request: a refused packet that kept it would keep both.
        io->packet->SetCompletionHandler(nullptr);
        return STATUS_INVALID_DEVICE_STATE;
    }
    // Armed before the submit, and also for a packet that is parked, so the time limit runs while
    // it waits for a start and can end it there.
    if (deadline) {
        ArmTimer(io, *deadline);
    }
    if (submit) {
        Submit(io);
    }
    return STATUS_SUCCESS;
}

void FxIoTarget::Submit(const std::shared_ptr<SentIo>& io)
{
    IoDevice* device = nullptr;
    {
        // The open and the stack size are filled in at this late point, so a parked packet gets
        // the values in force when it really leaves. The lock is released before the device is
        // called, because the device may complete the packet at once and OnPacketDone takes the
        // lock.
        std::lock_guard lock(mutex_);
        device = ioDevice_;
        io->packet->file = file_;
        io->packet->irp.StackCount = targetDevice_ != nullptr ? targetDevice_->StackSize : 1;
        io->packet->irp.CurrentLocation = io->packet->irp.StackCount;
    }
    device->Submit(io->packet);
}

void FxIoTarget::ArmTimer(const std::shared_ptr<SentIo>& io, Ticks deadline)
{
    // Weak references, so a pending timer keeps neither the target nor the packet alive.
    std::weak_ptr<FxIoTarget> self = std::static_pointer_cast<FxIoTarget>(Keep());
    std::weak_ptr<SentIo> weakIo = io;
    // The timer runs at DISPATCH_LEVEL on the timer thread; so does the
    // device's cancel handler it reaches, and the completion that follows.
    ULONGLONG timer = Clock().AddTimer(deadline, [self, weakIo] {
        auto target = self.lock();
        auto io = weakIo.lock();
        if (target != nullptr && io != nullptr && !io->done.load()) {
            // Set before the cancel, which may complete the packet at once; AwaitSynchronousSend
            // reads this flag to tell a time limit from an ordinary cancel.
            io->timedOut.store(true);
            target->Cancel(io);
        }
    });
    // The packet may already have completed by now, in which case nothing cancels the timer; it
    // then finds done set, or the packet gone, and does nothing.
    std::lock_guard lock(mutex_);
    io->timer_ = timer;
}

// The place decides who completes the packet. A parked one is taken off the list under the lock,
// so a start cannot send it as well, and is completed here; for one that was passed on, the device
// is asked and completes it in its own time.
void FxIoTarget::Cancel(const std::shared_ptr<SentIo>& io)
{
    bool notYetSent = false;
    {
        std::lock_guard lock(mutex_);
        if (io->place_ == SentIo::Place::Waiting) {
            waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), io), waiting_.end());
            io->place_ = SentIo::Place::Nowhere;
            notYetSent = true;
        }
    }
    if (notYetSent) {
        io->packet->Complete(STATUS_CANCELLED, 0);
    } else {
        io->packet->RequestCancel();
    }
}

// Works on the caller's copy of the list, since a cancelled packet may complete at once and
// OnPacketDone then erases it from atDevice_.
void FxIoTarget::CancelAtDevice(const std::vector<std::shared_ptr<SentIo>>& ios)
{
    for (const auto& io : ios) {
        io->packet->RequestCancel();
    }
}

void FxIoTarget::OnPacketDone(const std::shared_ptr<SentIo>& io)
{
    std::optional<ULONGLONG> timer;
    bool counted = false;
    {
        std::lock_guard lock(mutex_);
        // Remembers whether this packet was part of the count before the place is reset. Dropped,
        // parked and untracked packets were not, and lowering the count for them would wrap it
        // below zero.
        counted = io->place_ == SentIo::Place::AtDevice;
        if (counted) {
            if (auto it = std::find(atDevice_.begin(), atDevice_.end(), io); it != atDevice_.end()) {
                if (it == atDevice_.begin()) {
                    atDevice_.pop_front();
                } else {
                    atDevice_.erase(it);
                }
            }
        }
        io->place_ = SentIo::Place::Nowhere;
        // Taken out under the lock and cancelled after it, as the scheduler must not be called
        // with the lock held.
        timer.swap(io->timer_);
    }
    if (timer) {
        Clock().CancelTimer(*timer);
    }
    // The order matters: done is set before the sender is told, so its callback sees a finished
    // packet, and the count falls after the callback has returned.
    const bool senderWaits = !io->ReturnsToSender();
    io->done.store(true);
    io->Return();
    // Sent I/O counts until the sender has it back: a stop or close that
    // waits for it returns after the completion routine ran.
    if (counted) {
        --atDeviceCount_;
    }
    // Only a synchronous sender or a stop or close waits for this; whatever
    // the completion routine did wakes its own waiters. The count falls
    // before the watchers are read, and a watcher counts itself before its
    // wait first reads the count, so no wake is lost.
    if (senderWaits || sentIoWatchers_.load() != 0) {
        Clock().Notify();
    }
}

void FxIoTarget::WaitForSentIo(const char* why, const CallSite& site)
{
    if (atDeviceCount_.load() == 0) {
        return;
    }
    ++sentIoWatchers_;
    WaitOrReportHang([this] { return atDeviceCount_.load() == 0; },
                     std::string("the I/O sent to ") + Text() + " to complete (" + why + ")", "Hang", Text(), site);
    --sentIoWatchers_;
}

// ---------------------------------------------------------------- removal notices
NTSTATUS FxIoTarget::QueryRemove()
{
    constexpr CallSite site = CallSite::current();
    ObjectPtr keep = Keep();
    PFN_WDF_IO_TARGET_QUERY_REMOVE callback;
    {
        std::lock_guard lock(mutex_);
        callback = openParams_.EvtIoTargetQueryRemove;
    }
    if (keep == nullptr) {
        return STATUS_SUCCESS;
    }
    if (callback == nullptr) {
        CloseForQueryRemove(site);
        return STATUS_SUCCESS;
    }
    // A close or delete has already begun on this target, so the driver is not asked and the
    // removal is not held up.
    if (!BeginRemovalCallback()) {
        return STATUS_SUCCESS;
    }
    Machine::Current().Checks().OnCallbackEnter();
    NTSTATUS status = callback(HandleAs<WDFIOTARGET>());
    EndRemovalCallback();
    Machine::Current().Checks().OnCallbackReturn("EvtIoTargetQueryRemove", site);
    TargetState state = State();
    // A driver that agrees must have closed the target by the time it returns. If it is still
    // started or stopped, that is reported and the close is done for it, since the open would
    // otherwise stand in the way of the removal it agreed to.
    if (NT_SUCCESS(status) && (state == TargetState::Started || state == TargetState::Stopped)) {
        ReportBreach("QueryRemoveProtocol", Text(), CreatedAt(),
                     "EvtIoTargetQueryRemove agreed to the removal without closing the target for query-remove");
        CloseForQueryRemove(site);
    }
    return status;
}

void FxIoTarget::RemoveCancelled()
{
    constexpr CallSite site = CallSite::current();
    ObjectPtr keep = Keep();
    PFN_WDF_IO_TARGET_REMOVE_CANCELED callback;
    {
        std::lock_guard lock(mutex_);
        callback = openParams_.EvtIoTargetRemoveCanceled;
    }
    if (keep == nullptr) {
        return;
    }
    if (callback == nullptr) {
        // Only a target that was closed for the query is opened again; one that the driver closed
        // or that was never closed is left alone. The result of the reopen is not passed on, as
        // the notice returns nothing.
        if (State() == TargetState::ClosedForQueryRemove) {
            WDF_IO_TARGET_OPEN_PARAMS reopen;
            WDF_IO_TARGET_OPEN_PARAMS_INIT_REOPEN(&reopen);
            Open(reopen, site);
        }
        return;
    }
    if (!BeginRemovalCallback()) {
        return;
    }
    Machine::Current().Checks().OnCallbackEnter();
    callback(HandleAs<WDFIOTARGET>());
    EndRemovalCallback();
    Machine::Current().Checks().OnCallbackReturn("EvtIoTargetRemoveCanceled", site);
    if (State() == TargetState::ClosedForQueryRemove) {
        ReportBreach("QueryRemoveProtocol", Text(), CreatedAt(),
                     "EvtIoTargetRemoveCanceled neither reopened the target nor closed it");
    }
}

void FxIoTarget::RemoveComplete()
{
    constexpr CallSite site = CallSite::current();
    ObjectPtr keep = Keep();
    PFN_WDF_IO_TARGET_REMOVE_COMPLETE callback;
    {
        std::lock_guard lock(mutex_);
        callback = openParams_.EvtIoTargetRemoveComplete;
    }
    if (keep == nullptr) {
        return;
    }
    if (callback != nullptr) {
        if (BeginRemovalCallback()) {
            Machine::Current().Checks().OnCallbackEnter();
            callback(HandleAs<WDFIOTARGET>());
            EndRemovalCallback();
            Machine::Current().Checks().OnCallbackReturn("EvtIoTargetRemoveComplete", site);
            TargetState state = State();
            if (state != TargetState::Closed && state != TargetState::Deleted) {
                ReportBreach("QueryRemoveProtocol", Text(), CreatedAt(),
                             "EvtIoTargetRemoveComplete left the target open; it must close or delete it");
            }
        }
    }
    // Runs whether or not there was a callback. If the callback closed or deleted the target, the
    // table answers Stay and this does nothing.
    Close(site);
    // The device is gone: nothing reaches it from here on.
    Unwatch();
    std::lock_guard lock(mutex_);
    // Set after the close, which still had to return the open to the device. From now on Send
    // refuses until an open by name clears the flag.
    deviceGone_ = true;
}

bool FxIoTarget::BeginRemovalCallback()
{
    std::lock_guard lock(mutex_);
    if (noticesStopped_) {
        return false;  // being closed or deleted: the driver hears nothing more
    }
    // The thread is recorded so that a close or delete made from inside the callback can recognise
    // itself and not wait for its own return.
    removalCallbackThread_ = &CurrentThread();
    removalCallbacks_.fetch_add(1);
    return true;
}

void FxIoTarget::EndRemovalCallback()
{
    {
        std::lock_guard lock(mutex_);
        removalCallbackThread_ = nullptr;
        removalCallbacks_.fetch_sub(1);
    }
    // Wakes a close or delete that waits for the callback to return; the count is already lowered,
    // so the waiter sees the new value.
    Clock().Notify();
}

void FxIoTarget::WaitForRemovalCallback(const char* why, const CallSite& site)
{
    {
        std::lock_guard lock(mutex_);
        // Set under the same lock that BeginRemovalCallback takes: a callback either started
        // earlier and is counted below, or finds this flag and does not start. None can slip in
        // after the wait.
        noticesStopped_ = true;
        // The callback itself may close or delete its target.
        if (removalCallbacks_.load() == 0 || removalCallbackThread_ == &CurrentThread()) {
            return;
        }
    }
    WaitOrReportHang([this] { return removalCallbacks_.load() == 0; },
                     std::string("the removal callback of ") + Text() + " to return (" + why + ")", "Deadlock", Text(),
                     site);
}

// ---------------------------------------------------------------- helpers
std::shared_ptr<FxIoTarget> FindTarget(WDFIOTARGET handle, const char* call, const CallSite& site)
{
    return Objects().Get<FxIoTarget>(handle, call, site);
}

// The limit itself is allowed: with a limit of 2, a call at 2 passes and one at 3 is reported.
bool CheckTargetIrql(const char* call, KIRQL maxIrql, const CallSite& site)
{
    KIRQL irql = CurrentThread().irql;
    if (irql <= maxIrql) {
        return true;
    }
    ReportBreach("TargetIrql", call, site,
                 std::string(call) + " was called at IRQL " + std::to_string(irql) + "; its limit is " +
                     std::to_string(maxIrql));
    return false;
}

bool SpinLockHeldByCurrentThread()
{
    return CurrentThread().irql >= DISPATCH_LEVEL && Machine::Current().Checks().CurrentThreadHoldsAnyLock();
}

bool CheckSynchronousSend(const WDF_REQUEST_SEND_OPTIONS* options, const std::string& object, const CallSite& site)
{
    // Tested before the IRQL, because a thread holding a spin lock is at DISPATCH_LEVEL and would
    // fail that test too; this order names the lock as the cause.
    if (SpinLockHeldByCurrentThread()) {
        ReportBreach("ReqSendWhileSpinlock", object, site, "a synchronous send was made while a spin lock is held");
        return false;
    }
    if (CurrentThread().irql > PASSIVE_LEVEL) {
        ReportBreach("SyncReqSend", object, site,
                     "a synchronous send was made at IRQL " + std::to_string(CurrentThread().irql) +
                         "; it blocks, so it needs PASSIVE_LEVEL");
        return false;
    }
    if (options == nullptr || (options->Flags & WDF_REQUEST_SEND_OPTION_TIMEOUT) == 0 || options->Timeout == 0) {
        ReportBreach("SyncReqSend", object, site, "a synchronous send carries a nonzero time limit");
        return false;
    }
    return true;
}

std::optional<Ticks> SendDeadline(const WDF_REQUEST_SEND_OPTIONS* options)
{
    if (options == nullptr || (options->Flags & WDF_REQUEST_SEND_OPTION_TIMEOUT) == 0 || options->Timeout == 0) {
        return std::nullopt;
    }
    // A relative limit is negative, so subtracting it adds: at time 1000 a Timeout of -50 gives
    // 1050. A positive value is taken as the deadline itself. Zero was treated above as no limit.
    return options->Timeout < 0 ? Clock().Now() - options->Timeout : options->Timeout;
}

bool IgnoresTargetState(const WDF_REQUEST_SEND_OPTIONS* options)
{
    return options != nullptr && (options->Flags & WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE) != 0;
}

NTSTATUS AwaitSynchronousSend(const std::shared_ptr<SentIo>& io, const std::string& object, const CallSite& site,
                              ULONG_PTR* information)
{
    *information = 0;
    // If the wait is given up, the packet may still be unfinished, so its result is not read and
    // the byte count stays 0.
    if (!WaitOrReportHang([io] { return io->done.load(); }, "the synchronous send of " + io->What(), "Hang", object,
                          site)) {
        return STATUS_IO_TIMEOUT;
    }
    const IO_STATUS_BLOCK result = io->packet->Result();
    NTSTATUS status = result.Status;
    *information = result.Information;
    // The time limit cancelled it: the send reports the limit.
    if (io->timedOut.load() && status == STATUS_CANCELLED) {
        // Both conditions are needed: a packet that finished with another status just as its time
        // ran out keeps that status, and one cancelled by a stop or close stays STATUS_CANCELLED.
        status = STATUS_IO_TIMEOUT;
    }
    return status;
}

bool WaitOrReportHang(const std::function<bool()>& ready, const std::string& what, const char* rule,
                      const std::string& object, const CallSite& site)
{
    // There is no deadline here; the wait ends when ready() holds or when the scheduler gives
    // another result, which is reported as a breach under the given rule. Callers that ignore the
    // false result carry on as if the wait had ended.
    WaitResult result = Clock().WaitUntil(ready, std::nullopt, what, true);
    if (result == WaitResult::Signaled) {
        return true;
    }
    ReportBreach(rule, object, site, "the machine went quiet while waiting for " + what);
    return false;
}

}  // namespace vxa::fx
