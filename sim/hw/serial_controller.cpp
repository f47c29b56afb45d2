#include "sim/hw/serial_controller.h"

#include <algorithm>
#include <cstring>

#include "platform/host/names.h"
#include "platform/host/text.h"

namespace vxa::sim::hw {
namespace {

constexpr ULONG MAXULONG = 0xFFFFFFFF;

// Wait-mask events.
constexpr ULONG SERIAL_EV_RXCHAR = 0x0001;
constexpr ULONG SERIAL_EV_RXFLAG = 0x0002;
constexpr ULONG SERIAL_EV_TXEMPTY = 0x0004;
constexpr ULONG SERIAL_EV_ERR = 0x0080;
constexpr ULONG SERIAL_EV_RX80FULL = 0x0400;
constexpr ULONG SERIAL_EV_VALID = 0x1FFF;

// Modem status register.
constexpr ULONG SERIAL_MSR_CTS = 0x10;
constexpr ULONG SERIAL_MSR_DSR = 0x20;
constexpr ULONG SERIAL_MSR_DCD = 0x80;

// Modem control register.
constexpr ULONG SERIAL_MCR_DTR = 0x01;
constexpr ULONG SERIAL_MCR_RTS = 0x02;
constexpr ULONG SERIAL_MCR_LOOP = 0x10;

constexpr ULONG SERIAL_DTR_STATE = 0x01;
constexpr ULONG SERIAL_RTS_STATE = 0x02;

constexpr ULONG SERIAL_DTR_MASK = 0x03;
constexpr ULONG SERIAL_RTS_MASK = 0xC0;
constexpr ULONG SERIAL_TRANSMIT_TOGGLE = 0xC0;
constexpr ULONG SERIAL_CONTROL_INVALID = 0x7FFFFF84;
constexpr ULONG SERIAL_FLOW_INVALID = 0x7FFFFF20;

// Hold reasons of SERIAL_STATUS.
constexpr ULONG SERIAL_TX_WAITING_FOR_XON = 0x08;
constexpr ULONG SERIAL_TX_WAITING_XOFF_SENT = 0x10;
constexpr ULONG SERIAL_TX_WAITING_ON_BREAK = 0x20;

// Line status escapes of IOCTL_SERIAL_LSRMST_INSERT.
constexpr UCHAR SERIAL_LSRMST_ESCAPE = 0x00;
constexpr UCHAR SERIAL_LSRMST_LSR_DATA = 0x01;
constexpr UCHAR SERIAL_LSR_FE = 0x08;

// Completion statuses of IOCTL_SERIAL_XOFF_COUNTER.
constexpr NTSTATUS STATUS_SERIAL_MORE_WRITES = MakeStatus(0x40000008);
constexpr NTSTATUS STATUS_SERIAL_COUNTER_TIMEOUT = MakeStatus(0x4000000C);

constexpr UCHAR SPACE_PARITY = 4;

struct SERIAL_XOFF_COUNTER {
    ULONG Timeout;
    LONG Counter;
    UCHAR XoffChar;
};
static_assert(sizeof(SERIAL_XOFF_COUNTER) == 12);

struct SERIAL_COMMPROP {
    USHORT PacketLength;
    USHORT PacketVersion;
    ULONG ServiceMask;
    ULONG Reserved1;
    ULONG MaxTxQueue;
    ULONG MaxRxQueue;
    ULONG MaxBaud;
    ULONG ProvSubType;
    ULONG ProvCapabilities;
    ULONG SettableParams;
    ULONG SettableBaud;
    USHORT SettableData;
    USHORT SettableStopParity;
    ULONG CurrentTxQueue;
    ULONG CurrentRxQueue;
    ULONG ProvSpec1;
    ULONG ProvSpec2;
    WCHAR ProvChar[1];
};
static_assert(sizeof(SERIAL_COMMPROP) == 64);
static_assert(sizeof(SERIALPERF_STATS) == 24);

// Standard rates and their SettableBaud bits.
struct StandardRate {
    ULONG rate;
    ULONG bit;
};
constexpr StandardRate kStandardRates[] = {
    {75, 0x1},      {110, 0x2},      {150, 0x8},      {300, 0x10},     {600, 0x20},    {1200, 0x40},
    {1800, 0x80},   {2400, 0x100},   {4800, 0x200},   {7200, 0x400},   {9600, 0x800},  {14400, 0x1000},
    {19200, 0x2000}, {38400, 0x4000}, {56000, 0x8000}, {57600, 0x40000}, {115200, 0x20000}, {128000, 0x10000},
};
constexpr ULONG SERIAL_BAUD_USER = 0x10000000;

template <typename Record>
bool ReadInput(const IoPacket& packet, Record* record)
{
    if (packet.inputBuffer == nullptr || packet.inputLength < sizeof(Record)) {
        return false;
    }
    std::memcpy(record, packet.inputBuffer, sizeof(Record));
    return true;
}

bool OutputFits(const IoPacket& packet, size_t size)
{
    return packet.outputBuffer != nullptr && packet.outputLength >= size;
}

template <typename Record>
ULONG_PTR WriteOutput(IoPacket& packet, const Record& record)
{
    std::memcpy(packet.outputBuffer, &record, sizeof(Record));
    return sizeof(Record);
}

Ticks Milliseconds(ULONGLONG milliseconds)
{
    // Clamp so a MAXULONG multiplier cannot overflow the clock.
    constexpr ULONGLONG kLimit = 1ULL << 40;
    return static_cast<Ticks>(std::min(milliseconds, kLimit)) * kTicksPerMillisecond;
}

SERIAL_HANDFLOW DefaultHandflow(ULONG queueSize)
{
    return SERIAL_HANDFLOW{SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, static_cast<LONG>(queueSize / 2),
                           static_cast<LONG>(queueSize / 8)};
}

}  // namespace

class SerialController::File final : public IoFile {};

SerialController::SerialController(Scheduler& clock, ObjectNamespace& names, std::u16string deviceName)
    : deviceName_(std::move(deviceName)),
      names_(names),
      thread_(clock, "serial " + ToUtf8(deviceName_)),
      handflow_(DefaultHandflow(kDefaultQueueSize)),
      transmitter_(
          thread_, [this](const std::vector<UCHAR>& characters) { TransmitLine(characters); },
          [this] { return ClearToSend(); })
{
    deviceObject_.object.StackSize = 2;
    deviceObject_.object.DeviceType = FILE_DEVICE_SERIAL_PORT;
    deviceObject_.object.PlatformData = static_cast<IoDevice*>(this);
    deviceObject_.device = this;
    transmitter_.SetCharacterTime(frame_.CharacterTime());
    names_.InsertDevice(deviceName_, &deviceObject_.object);
}

SerialController::~SerialController()
{
    thread_.Stop();
    Disconnect(*this);
    Outbox out;
    bool inNamespace;
    {
        std::lock_guard lock(mutex_);
        FailEverythingLocked(STATUS_CANCELLED, out);
        inNamespace = !removed_;
    }
    // The thread is gone: complete here.
    for (Completion& completion : out.completions) {
        completion.packet->Complete(completion.status, completion.information);
    }
    if (inNamespace) {
        names_.RemoveDevice(deviceName_);
    }
}

// ---------------------------------------------------------------- configuration

void SerialController::SetAcceptedRates(std::vector<ULONG> rates)
{
    std::lock_guard lock(mutex_);
    acceptedRates_ = std::move(rates);
}

void SerialController::SetBaudRate(ULONG rate)
{
    std::lock_guard lock(mutex_);
    defaultRate_ = rate;
    frame_.baudRate = rate;
    FrameChangedLocked();
}

void SerialController::FailCode(ULONG code, NTSTATUS status)
{
    std::lock_guard lock(mutex_);
    failures_[code] = status;
}

void SerialController::HangCode(ULONG code)
{
    std::lock_guard lock(mutex_);
    hangs_.insert(code);
}

void SerialController::ClearCodeFaults()
{
    std::lock_guard lock(mutex_);
    failures_.clear();
    hangs_.clear();
}

void SerialController::ReportInQueue(std::optional<ULONG> amount)
{
    std::lock_guard lock(mutex_);
    reportedInQueue_ = amount;
}

void SerialController::SetPhysicalDevice(PDEVICE_OBJECT physicalDevice)
{
    std::lock_guard lock(mutex_);
    physicalDevice_ = physicalDevice;
}

void SerialController::MarkRemoved()
{
    Outbox out;
    {
        std::lock_guard lock(mutex_);
        if (removed_) {
            return;
        }
        removed_ = true;
        FailEverythingLocked(STATUS_DELETE_PENDING, out);
    }
    names_.RemoveDevice(deviceName_);
    Deliver(out);
}

// ---------------------------------------------------------------- observers

ULONG SerialController::BaudRate() const
{
    std::lock_guard lock(mutex_);
    return frame_.baudRate;
}

UartFrame SerialController::Frame() const
{
    std::lock_guard lock(mutex_);
    return frame_;
}

SERIAL_HANDFLOW SerialController::Handflow() const
{
    std::lock_guard lock(mutex_);
    return handflow_;
}

SERIAL_TIMEOUTS SerialController::Timeouts() const
{
    std::lock_guard lock(mutex_);
    return timeouts_;
}

SERIAL_QUEUE_SIZE SerialController::QueueSize() const
{
    std::lock_guard lock(mutex_);
    return queueSize_;
}

SERIAL_CHARS SerialController::Chars() const
{
    std::lock_guard lock(mutex_);
    return chars_;
}

SERIALPERF_STATS SerialController::Stats() const
{
    std::lock_guard lock(mutex_);
    return stats_;
}

ULONG SerialController::CodeCount(ULONG code) const
{
    std::lock_guard lock(mutex_);
    auto found = codeCounts_.find(code);
    return found == codeCounts_.end() ? 0 : found->second;
}

std::vector<SerialControlRecord> SerialController::ControlLog() const
{
    std::lock_guard lock(mutex_);
    return log_;
}

ULONG SerialController::ReadCount() const
{
    std::lock_guard lock(mutex_);
    return readCount_;
}

ULONG SerialController::WriteCount() const
{
    std::lock_guard lock(mutex_);
    return writeCount_;
}

ULONG SerialController::InQueue() const
{
    std::lock_guard lock(mutex_);
    return static_cast<ULONG>(received_.size());
}

ULONG SerialController::OpenCount() const
{
    std::lock_guard lock(mutex_);
    return static_cast<ULONG>(files_.size());
}

bool SerialController::DataTerminalReady() const
{
    std::lock_guard lock(mutex_);
    return dtr_ && !files_.empty();
}

ULONG SerialController::PendingErrors() const
{
    std::lock_guard lock(mutex_);
    return errors_;
}

// ---------------------------------------------------------------- IoDevice

std::string SerialController::Describe() const
{
    return "serial controller " + ToUtf8(deviceName_);
}

NTSTATUS SerialController::Open(const IoOpenParameters& parameters, std::shared_ptr<IoFile>* file)
{
    Outbox out;
    NTSTATUS status = STATUS_SUCCESS;
    {
        std::lock_guard lock(mutex_);
        if (removed_) {
            status = STATUS_DELETE_PENDING;
        } else if (!parameters.remainingPath.empty()) {
            status = STATUS_OBJECT_NAME_NOT_FOUND;
        } else if (!files_.empty()) {
            // A serial port serves one open at a time.
            status = STATUS_ACCESS_DENIED;
        } else {
            auto opened = std::make_shared<File>();
            opened->fileObject.DeviceObject = &deviceObject_.object;
            opened->fileObject.FsContext = this;
            files_.push_back(opened.get());
            *file = opened;
            // Opening raises the lines that are under manual control.
            dtr_ = dtr_ || (handflow_.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_CONTROL;
            rts_ = rts_ || (handflow_.FlowReplace & SERIAL_RTS_MASK) == SERIAL_RTS_CONTROL;
            UpdateFlowControlLocked(out);
        }
    }
    Deliver(out);
    return status;
}

void SerialController::Close(const std::shared_ptr<IoFile>& file)
{
    Outbox out;
    {
        std::lock_guard lock(mutex_);
        auto found = std::find(files_.begin(), files_.end(), file.get());
        if (found == files_.end()) {
            return;
        }
        const File* closing = *found;
        files_.erase(found);
        CancelAllLocked(closing, STATUS_CANCELLED, out);
        if (files_.empty()) {
            dtr_ = false;
            rts_ = false;
            ResetReceiverLocked(out);
        }
    }
    Deliver(out);
}

void SerialController::Submit(const std::shared_ptr<IoPacket>& packet)
{
    Outbox out;
    {
        std::lock_guard lock(mutex_);
        const bool known = std::find(files_.begin(), files_.end(), packet->file.get()) != files_.end();
        if (removed_) {
            out.completions.push_back({packet, STATUS_DELETE_PENDING, 0});
        } else if (!known) {
            out.completions.push_back({packet, STATUS_INVALID_HANDLE, 0});
        } else {
            switch (packet->major) {
            case IoMajor::Read:
                StartReadLocked(packet, out);
                break;
            case IoMajor::Write:
                StartWriteLocked(packet, out);
                break;
            case IoMajor::DeviceControl:
                Control(packet, out);
                break;
            case IoMajor::Create:
            case IoMajor::Close:
            case IoMajor::Cleanup:
            case IoMajor::InternalDeviceControl:
                out.completions.push_back({packet, STATUS_INVALID_DEVICE_REQUEST, 0});
                break;
            }
        }
    }
    Deliver(out);
}

PDEVICE_OBJECT SerialController::PhysicalDeviceObject() const
{
    std::lock_guard lock(mutex_);
    return physicalDevice_;
}

// ---------------------------------------------------------------- control codes

void SerialController::Control(const std::shared_ptr<IoPacket>& packet, Outbox& out)
{
    const ULONG code = packet->ioControlCode;
    ++codeCounts_[code];
    SerialControlRecord record{thread_.Now(), code, {}};
    if (packet->inputBuffer != nullptr) {
        const auto* bytes = static_cast<const UCHAR*>(packet->inputBuffer);
        record.input.assign(bytes, bytes + std::min<ULONG>(packet->inputLength, 64));
    }
    log_.push_back(std::move(record));

    if (hangs_.count(code) != 0) {
        hung_.push_back(packet);
        if (!MakeCancelableLocked(packet)) {
            hung_.pop_back();
            out.completions.push_back({packet, STATUS_CANCELLED, 0});
        }
        return;
    }
    if (auto failure = failures_.find(code); failure != failures_.end()) {
        out.completions.push_back({packet, failure->second, 0});
        return;
    }

    IoPacket& p = *packet;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    switch (code) {
    case IOCTL_SERIAL_SET_BAUD_RATE:
        status = SetBaudRateLocked(p);
        break;
    case IOCTL_SERIAL_GET_BAUD_RATE:
        if (!OutputFits(p, sizeof(SERIAL_BAUD_RATE))) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            information = WriteOutput(p, SERIAL_BAUD_RATE{frame_.baudRate});
        }
        break;
    case IOCTL_SERIAL_SET_QUEUE_SIZE:
        status = SetQueueSizeLocked(p);
        break;
    case IOCTL_SERIAL_SET_LINE_CONTROL:
        status = SetLineControlLocked(p);
        break;
    case IOCTL_SERIAL_GET_LINE_CONTROL:
        if (!OutputFits(p, sizeof(SERIAL_LINE_CONTROL))) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            information = WriteOutput(p, SERIAL_LINE_CONTROL{frame_.stopBits, frame_.parity, frame_.wordLength});
        }
        break;
    case IOCTL_SERIAL_SET_BREAK_ON:
    case IOCTL_SERIAL_SET_BREAK_OFF:
        breakOn_ = code == IOCTL_SERIAL_SET_BREAK_ON;
        transmitter_.SetHeld(breakOn_ || xoffHeld_);
        break;
    case IOCTL_SERIAL_IMMEDIATE_CHAR:
        if (ImmediateCharLocked(packet, &status)) {
            return;
        }
        break;
    case IOCTL_SERIAL_SET_TIMEOUTS:
        status = SetTimeoutsLocked(p);
        break;
    case IOCTL_SERIAL_GET_TIMEOUTS:
        if (!OutputFits(p, sizeof(SERIAL_TIMEOUTS))) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            information = WriteOutput(p, timeouts_);
        }
        break;
    case IOCTL_SERIAL_SET_DTR:
    case IOCTL_SERIAL_CLR_DTR:
        status = SetDtrLocked(code == IOCTL_SERIAL_SET_DTR);
        break;
    case IOCTL_SERIAL_RESET_DEVICE:
        break;
    case IOCTL_SERIAL_SET_RTS:
    case IOCTL_SERIAL_CLR_RTS:
        status = SetRtsLocked(code == IOCTL_SERIAL_SET_RTS, out);
        break;
    case IOCTL_SERIAL_SET_XOFF:
    case IOCTL_SERIAL_SET_XON:
        xoffHeld_ = code == IOCTL_SERIAL_SET_XOFF;
        transmitter_.SetHeld(breakOn_ || xoffHeld_);
        break;
    case IOCTL_SERIAL_GET_WAIT_MASK:
        if (!OutputFits(p, sizeof(ULONG))) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            information = WriteOutput(p, waitMask_);
        }
        break;
    case IOCTL_SERIAL_SET_WAIT_MASK:
        status = SetWaitMaskLocked(p, out);
        break;
    case IOCTL_SERIAL_WAIT_ON_MASK:
        if (WaitOnMaskLocked(packet, &status)) {
            return;
        }
        information = NT_SUCCESS(status) ? sizeof(ULONG) : 0;
        break;
    case IOCTL_SERIAL_PURGE:
        status = PurgeLocked(p, out);
        break;
    case IOCTL_SERIAL_GET_CHARS:
        if (!OutputFits(p, sizeof(SERIAL_CHARS))) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            information = WriteOutput(p, chars_);
        }
        break;
    case IOCTL_SERIAL_SET_CHARS:
        status = SetCharsLocked(p);
        break;
    case IOCTL_SERIAL_GET_HANDFLOW:
        if (!OutputFits(p, sizeof(SERIAL_HANDFLOW))) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            information = WriteOutput(p, handflow_);
        }
        break;
    case IOCTL_SERIAL_SET_HANDFLOW:
        status = SetHandflowLocked(p, out);
        break;
    case IOCTL_SERIAL_GET_MODEMSTATUS:
        if (!OutputFits(p, sizeof(ULONG))) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            UartPort* peer = peer_.load();
            ULONG modem = 0;
            if (peer != nullptr) {
                modem |= SERIAL_MSR_DSR | SERIAL_MSR_DCD;
                if (peer->RequestToSend()) {
                    modem |= SERIAL_MSR_CTS;
                }
            }
            information = WriteOutput(p, modem);
        }
        break;
    case IOCTL_SERIAL_GET_COMMSTATUS:
        if (!OutputFits(p, sizeof(SERIAL_STATUS))) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            information = FillCommStatusLocked(p);
        }
        break;
    case IOCTL_SERIAL_XOFF_COUNTER:
        if (XoffCounterLocked(packet, out, &status)) {
            return;
        }
        break;
    case IOCTL_SERIAL_GET_PROPERTIES:
        if (!OutputFits(p, sizeof(SERIAL_COMMPROP))) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            information = FillPropertiesLocked(p);
        }
        break;
    case IOCTL_SERIAL_GET_DTRRTS:
        if (!OutputFits(p, sizeof(ULONG))) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            const ULONG lines = (dtr_ ? SERIAL_DTR_STATE : 0) | (rtsOut_.load() ? SERIAL_RTS_STATE : 0);
            information = WriteOutput(p, lines);
        }
        break;
    case IOCTL_SERIAL_LSRMST_INSERT: {
        UCHAR escape = 0;
        if (!ReadInput(p, &escape)) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else if (escape != 0 && (handflow_.FlowReplace & (SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE)) != 0 &&
                   (escape == chars_.XonChar || escape == chars_.XoffChar)) {
            status = STATUS_INVALID_PARAMETER;
        } else {
            escapeChar_ = escape;
        }
        break;
    }
    case IOCTL_SERIAL_CONFIG_SIZE:
        // No provider-specific configuration: size 0.
        if (!OutputFits(p, sizeof(ULONG))) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            information = WriteOutput(p, ULONG{0});
        }
        break;
    case IOCTL_SERIAL_GET_COMMCONFIG:
    case IOCTL_SERIAL_SET_COMMCONFIG:
        // CONFIG_SIZE reports no configuration block, so there is none to get or set.
        status = STATUS_INVALID_PARAMETER;
        break;
    case IOCTL_SERIAL_GET_STATS:
        if (!OutputFits(p, sizeof(SERIALPERF_STATS))) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            information = WriteOutput(p, stats_);
        }
        break;
    case IOCTL_SERIAL_CLEAR_STATS:
        stats_ = SERIALPERF_STATS{};
        break;
    case IOCTL_SERIAL_GET_MODEM_CONTROL:
        if (!OutputFits(p, sizeof(ULONG))) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            const ULONG mcr = (dtr_ ? SERIAL_MCR_DTR : 0) | (rtsOut_.load() ? SERIAL_MCR_RTS : 0) |
                              (loopback_ ? SERIAL_MCR_LOOP : 0);
            information = WriteOutput(p, mcr);
        }
        break;
    case IOCTL_SERIAL_SET_MODEM_CONTROL:
        status = ModemControlLocked(p, out);
        break;
    case IOCTL_SERIAL_SET_FIFO_CONTROL:
        status = FifoControlLocked(p, out);
        break;
    case IOCTL_SERIAL_APPLY_DEFAULT_CONFIGURATION:
        ApplyDefaultConfigurationLocked(out);
        break;
    default:
        // What a serial port's driver answers to a code it does not know
        // (the serial enumerator's codes included: no enumerator sits above).
        status = STATUS_INVALID_PARAMETER;
        break;
    }
    out.completions.push_back({packet, status, information});
}

bool SerialController::RateAcceptedLocked(ULONG rate) const
{
    if (acceptedRates_.empty()) {
        return rate >= kMinimumBaudRate && rate <= kMaximumBaudRate;
    }
    return std::find(acceptedRates_.begin(), acceptedRates_.end(), rate) != acceptedRates_.end();
}

NTSTATUS SerialController::SetBaudRateLocked(const IoPacket& packet)
{
    SERIAL_BAUD_RATE rate{};
    if (!ReadInput(packet, &rate)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (!RateAcceptedLocked(rate.BaudRate)) {
        return STATUS_INVALID_PARAMETER;
    }
    frame_.baudRate = rate.BaudRate;
    FrameChangedLocked();
    return STATUS_SUCCESS;
}

NTSTATUS SerialController::SetLineControlLocked(const IoPacket& packet)
{
    SERIAL_LINE_CONTROL line{};
    if (!ReadInput(packet, &line)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    const bool wordValid = line.WordLength >= 5 && line.WordLength <= 8;
    const bool parityValid = line.Parity <= SPACE_PARITY;
    // One and a half stop bits go only with five data bits, two never do.
    const bool stopValid = line.StopBits == STOP_BIT_1 || (line.StopBits == STOP_BITS_1_5 && line.WordLength == 5) ||
                           (line.StopBits == STOP_BITS_2 && line.WordLength != 5);
    if (!wordValid || !parityValid || !stopValid) {
        return STATUS_INVALID_PARAMETER;
    }
    frame_.wordLength = line.WordLength;
    frame_.parity = line.Parity;
    frame_.stopBits = line.StopBits;
    FrameChangedLocked();
    return STATUS_SUCCESS;
}

NTSTATUS SerialController::SetHandflowLocked(const IoPacket& packet, Outbox& out)
{
    SERIAL_HANDFLOW handflow{};
    if (!ReadInput(packet, &handflow)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    const bool softwareFlow = (handflow.FlowReplace & (SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE)) != 0;
    if ((handflow.ControlHandShake & SERIAL_CONTROL_INVALID) != 0 ||
        (handflow.FlowReplace & SERIAL_FLOW_INVALID) != 0 ||
        (handflow.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_MASK || handflow.XonLimit < 0 ||
        static_cast<ULONG>(handflow.XonLimit) > queueSize_.InSize || handflow.XoffLimit < 0 ||
        static_cast<ULONG>(handflow.XoffLimit) > queueSize_.InSize ||
        (softwareFlow && chars_.XonChar == chars_.XoffChar)) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG oldDtr = handflow_.ControlHandShake & SERIAL_DTR_MASK;
    const ULONG oldRts = handflow_.FlowReplace & SERIAL_RTS_MASK;
    handflow_ = handflow;
    // Switching a line to manual control turns it on, switching it off turns it off.
    const ULONG newDtr = handflow.ControlHandShake & SERIAL_DTR_MASK;
    if (newDtr != oldDtr && newDtr != SERIAL_DTR_HANDSHAKE) {
        dtr_ = newDtr == SERIAL_DTR_CONTROL;
    }
    const ULONG newRts = handflow.FlowReplace & SERIAL_RTS_MASK;
    if (newRts != oldRts && newRts == SERIAL_RTS_CONTROL) {
        rts_ = true;
    } else if (newRts != oldRts && newRts == 0) {
        rts_ = false;
    }
    if ((handflow.FlowReplace & SERIAL_AUTO_TRANSMIT) == 0 && xoffHeld_) {
        xoffHeld_ = false;
        transmitter_.SetHeld(breakOn_);
    }
    ctsHandshake_ = (handflow.ControlHandShake & SERIAL_CTS_HANDSHAKE) != 0;
    flowHeld_ = false;
    UpdateFlowControlLocked(out);
    transmitter_.Resume();
    return STATUS_SUCCESS;
}

NTSTATUS SerialController::SetCharsLocked(const IoPacket& packet)
{
    SERIAL_CHARS chars{};
    if (!ReadInput(packet, &chars)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    const bool softwareFlow = (handflow_.FlowReplace & (SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE)) != 0;
    if (softwareFlow && chars.XonChar == chars.XoffChar) {
        return STATUS_INVALID_PARAMETER;
    }
    chars_ = chars;
    return STATUS_SUCCESS;
}

NTSTATUS SerialController::SetTimeoutsLocked(const IoPacket& packet)
{
    SERIAL_TIMEOUTS timeouts{};
    if (!ReadInput(packet, &timeouts)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (timeouts.ReadIntervalTimeout == MAXULONG && timeouts.ReadTotalTimeoutMultiplier == MAXULONG &&
        timeouts.ReadTotalTimeoutConstant == MAXULONG) {
        return STATUS_INVALID_PARAMETER;
    }
    timeouts_ = timeouts;
    return STATUS_SUCCESS;
}

NTSTATUS SerialController::SetQueueSizeLocked(const IoPacket& packet)
{
    SERIAL_QUEUE_SIZE size{};
    if (!ReadInput(packet, &size)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // The receive buffer only grows: a smaller request keeps the larger one.
    queueSize_.InSize = std::max(queueSize_.InSize, size.InSize);
    queueSize_.OutSize = size.OutSize;
    return STATUS_SUCCESS;
}

NTSTATUS SerialController::SetWaitMaskLocked(const IoPacket& packet, Outbox& out)
{
    ULONG mask = 0;
    if (!ReadInput(packet, &mask)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if ((mask & ~SERIAL_EV_VALID) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // A new mask ends the wait under way with no event.
    if (waitOnMask_) {
        std::shared_ptr<IoPacket> wait = std::move(waitOnMask_);
        waitOnMask_.reset();
        const ULONG none = 0;
        std::memcpy(wait->outputBuffer, &none, sizeof none);
        out.completions.push_back({wait, STATUS_SUCCESS, sizeof(ULONG)});
    }
    waitMask_ = mask;
    history_ = 0;
    return STATUS_SUCCESS;
}

bool SerialController::WaitOnMaskLocked(const std::shared_ptr<IoPacket>& packet, NTSTATUS* status)
{
    if (!OutputFits(*packet, sizeof(ULONG))) {
        *status = STATUS_BUFFER_TOO_SMALL;
        return false;
    }
    if (waitMask_ == 0 || waitOnMask_) {
        *status = STATUS_INVALID_PARAMETER;
        return false;
    }
    if ((history_ & waitMask_) != 0) {
        const ULONG events = history_ & waitMask_;
        history_ = 0;
        WriteOutput(*packet, events);
        *status = STATUS_SUCCESS;
        return false;
    }
    waitOnMask_ = packet;
    if (!MakeCancelableLocked(packet)) {
        waitOnMask_.reset();
        *status = STATUS_CANCELLED;
        return false;
    }
    return true;
}

bool SerialController::ImmediateCharLocked(const std::shared_ptr<IoPacket>& packet, NTSTATUS* status)
{
    UCHAR character = 0;
    if (!ReadInput(*packet, &character)) {
        *status = STATUS_BUFFER_TOO_SMALL;
        return false;
    }
    if (immediate_) {
        *status = STATUS_INVALID_PARAMETER;
        return false;
    }
    immediate_ = packet;
    transmitter_.Send({character}, [this](UartTransmitter::JobId) { OnImmediateDone(); }, true);
    return true;
}

void SerialController::OnImmediateDone()
{
    Outbox out;
    {
        std::lock_guard lock(mutex_);
        if (immediate_) {
            immediate_->ClearCancelHandler();
            out.completions.push_back({std::move(immediate_), STATUS_SUCCESS, 0});
            immediate_.reset();
        }
    }
    Deliver(out);
}

bool SerialController::XoffCounterLocked(const std::shared_ptr<IoPacket>& packet, Outbox& out, NTSTATUS* status)
{
    SERIAL_XOFF_COUNTER counter{};
    if (!ReadInput(*packet, &counter)) {
        *status = STATUS_BUFFER_TOO_SMALL;
        return false;
    }
    if (counter.Counter <= 0) {
        *status = STATUS_INVALID_PARAMETER;
        return false;
    }
    if (xoffCounter_) {
        // A newer counter supersedes the one under way.
        EndXoffCounterLocked(STATUS_SERIAL_MORE_WRITES, out);
    }
    transmitter_.Send({counter.XoffChar});
    xoffCounter_ = PendingXoffCounter{packet, counter.Counter, std::nullopt};
    if (counter.Timeout != 0) {
        std::weak_ptr<IoPacket> weak = packet;
        xoffCounter_->timer = thread_.At(thread_.Now() + Milliseconds(counter.Timeout), [this, weak] {
            Outbox out;
            {
                std::lock_guard lock(mutex_);
                auto pending = weak.lock();
                if (!xoffCounter_ || xoffCounter_->packet != pending) {
                    return;
                }
                xoffCounter_->timer.reset();
                EndXoffCounterLocked(STATUS_SERIAL_COUNTER_TIMEOUT, out);
            }
            Deliver(out);
        });
    }
    if (!MakeCancelableLocked(packet)) {
        if (xoffCounter_->timer) {
            thread_.Cancel(*xoffCounter_->timer);
        }
        xoffCounter_.reset();
        *status = STATUS_CANCELLED;
        return false;
    }
    return true;
}

void SerialController::EndXoffCounterLocked(NTSTATUS status, Outbox& out)
{
    if (xoffCounter_->timer) {
        thread_.Cancel(*xoffCounter_->timer);
    }
    xoffCounter_->packet->ClearCancelHandler();
    out.completions.push_back({std::move(xoffCounter_->packet), status, 0});
    xoffCounter_.reset();
}

NTSTATUS SerialController::PurgeLocked(const IoPacket& packet, Outbox& out)
{
    ULONG mask = 0;
    if (!ReadInput(packet, &mask)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    constexpr ULONG kAll = SERIAL_PURGE_TXABORT | SERIAL_PURGE_RXABORT | SERIAL_PURGE_TXCLEAR | SERIAL_PURGE_RXCLEAR;
    if (mask == 0 || (mask & ~kAll) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if ((mask & SERIAL_PURGE_TXABORT) != 0) {
        while (!writes_.empty()) {
            PendingWrite& write = writes_.front();
            ULONG sent = 0;
            if (write.job) {
                sent = transmitter_.Abort(*write.job).value_or(write.packet->inputLength);
            }
            FinishHeadWriteLocked(STATUS_CANCELLED, sent, out);
        }
    }
    if ((mask & SERIAL_PURGE_RXABORT) != 0) {
        while (!reads_.empty()) {
            PendingRead& read = reads_.front();
            CancelReadTimersLocked(read);
            read.packet->ClearCancelHandler();
            out.completions.push_back({read.packet, STATUS_CANCELLED, read.transferred});
            reads_.pop_front();
        }
    }
    if ((mask & SERIAL_PURGE_TXCLEAR) != 0) {
        transmitter_.DropFifo();
    }
    if ((mask & SERIAL_PURGE_RXCLEAR) != 0) {
        received_.clear();
        UpdateFlowControlLocked(out);
    }
    return STATUS_SUCCESS;
}

NTSTATUS SerialController::FifoControlLocked(const IoPacket& packet, Outbox& out)
{
    ULONG control = 0;
    if (!ReadInput(packet, &control)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    fifoControl_ = control;
    if ((control & SERIAL_FCR_RCVR_RESET) != 0) {
        received_.clear();
        UpdateFlowControlLocked(out);
    }
    if ((control & SERIAL_FCR_TXMT_RESET) != 0) {
        transmitter_.DropFifo();
    }
    return STATUS_SUCCESS;
}

NTSTATUS SerialController::ModemControlLocked(const IoPacket& packet, Outbox& out)
{
    ULONG mcr = 0;
    if (!ReadInput(packet, &mcr)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // The register is written as it is, flow control or not.
    dtr_ = (mcr & SERIAL_MCR_DTR) != 0;
    rts_ = (mcr & SERIAL_MCR_RTS) != 0;
    loopback_ = (mcr & SERIAL_MCR_LOOP) != 0;
    const bool was = rtsOut_.load();
    rtsOut_ = rts_ && !files_.empty();
    out.notifyPeer = out.notifyPeer || was != rtsOut_.load();
    return STATUS_SUCCESS;
}

NTSTATUS SerialController::SetDtrLocked(bool on)
{
    if ((handflow_.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_HANDSHAKE) {
        return STATUS_INVALID_PARAMETER;
    }
    dtr_ = on;
    return STATUS_SUCCESS;
}

NTSTATUS SerialController::SetRtsLocked(bool on, Outbox& out)
{
    const ULONG mode = handflow_.FlowReplace & SERIAL_RTS_MASK;
    if (mode == SERIAL_RTS_HANDSHAKE || mode == SERIAL_TRANSMIT_TOGGLE) {
        return STATUS_INVALID_PARAMETER;
    }
    rts_ = on;
    UpdateFlowControlLocked(out);
    return STATUS_SUCCESS;
}

void SerialController::ApplyDefaultConfigurationLocked(Outbox& out)
{
    // The connection's own settings: rate, 8 data bits, no parity, one stop
    // bit, lines on and no flow control.
    frame_ = UartFrame{defaultRate_, 8, NO_PARITY, STOP_BIT_1};
    handflow_ = DefaultHandflow(queueSize_.InSize);
    dtr_ = true;
    rts_ = true;
    ctsHandshake_ = false;
    flowHeld_ = false;
    xoffHeld_ = false;
    transmitter_.SetHeld(breakOn_);
    FrameChangedLocked();
    UpdateFlowControlLocked(out);
    transmitter_.Resume();
}

ULONG_PTR SerialController::FillCommStatusLocked(IoPacket& packet)
{
    SERIAL_STATUS status{};
    status.Errors = errors_;
    errors_ = 0;  // reading the status clears the errors
    if (xoffHeld_) {
        status.HoldReasons |= SERIAL_TX_WAITING_FOR_XON;
    }
    if (xoffSent_) {
        status.HoldReasons |= SERIAL_TX_WAITING_XOFF_SENT;
    }
    if (breakOn_) {
        status.HoldReasons |= SERIAL_TX_WAITING_ON_BREAK;
    }
    if (transmitter_.WaitingForGate()) {
        status.HoldReasons |= SERIAL_TX_WAITING_FOR_CTS;
    }
    status.AmountInInQueue = reportedInQueue_.value_or(static_cast<ULONG>(received_.size()));
    status.AmountInOutQueue = BufferedOutLocked();
    status.EofReceived = FALSE;
    status.WaitForImmediate = immediate_ ? TRUE : FALSE;
    return WriteOutput(packet, status);
}

ULONG_PTR SerialController::FillPropertiesLocked(IoPacket& packet) const
{
    SERIAL_COMMPROP properties{};
    properties.PacketLength = sizeof(SERIAL_COMMPROP);
    properties.PacketVersion = 2;
    properties.ServiceMask = 1;  // serial communications
    properties.MaxBaud = SERIAL_BAUD_USER;
    properties.ProvSubType = 1;  // RS-232
    properties.ProvCapabilities = 0xFF;  // DTR/DSR, RTS/CTS, RLSD, parity check, XON/XOFF, settable XON/XOFF, timeouts
    properties.SettableParams = 0x7F;
    properties.SettableBaud = SERIAL_BAUD_USER;
    for (const StandardRate& standard : kStandardRates) {
        if (RateAcceptedLocked(standard.rate)) {
            properties.SettableBaud |= standard.bit;
        }
    }
    properties.SettableData = 0x0F;         // 5 to 8 data bits
    properties.SettableStopParity = 0x1F07;  // 1, 1.5, 2 stop bits; none, odd, even, mark, space
    properties.CurrentRxQueue = queueSize_.InSize;
    return WriteOutput(packet, properties);
}

// ---------------------------------------------------------------- reads

void SerialController::StartReadLocked(const std::shared_ptr<IoPacket>& packet, Outbox& out)
{
    ++readCount_;
    if (packet->outputLength == 0) {
        out.completions.push_back({packet, STATUS_SUCCESS, 0});
        return;
    }
    if (packet->outputBuffer == nullptr) {
        out.completions.push_back({packet, STATUS_INVALID_PARAMETER, 0});
        return;
    }
    reads_.push_back(PendingRead{packet});
    if (!MakeCancelableLocked(packet)) {
        reads_.pop_back();
        out.completions.push_back({packet, STATUS_CANCELLED, 0});
        return;
    }
    ActivateHeadReadLocked(out);
}

void SerialController::ActivateHeadReadLocked(Outbox& out)
{
    if (reads_.empty() || reads_.front().active) {
        return;
    }
    PendingRead& read = reads_.front();
    read.active = true;
    const SERIAL_TIMEOUTS& t = timeouts_;
    const ULONG length = read.packet->outputLength;
    std::optional<Ticks> total;
    if (t.ReadIntervalTimeout == MAXULONG && t.ReadTotalTimeoutMultiplier == MAXULONG &&
        t.ReadTotalTimeoutConstant != 0) {
        // Return as soon as one character is there, or after the constant.
        read.returnOnFirstCharacter = true;
        total = Milliseconds(t.ReadTotalTimeoutConstant);
    } else if (t.ReadTotalTimeoutMultiplier != 0 || t.ReadTotalTimeoutConstant != 0) {
        total = Milliseconds(static_cast<ULONGLONG>(t.ReadTotalTimeoutMultiplier) * length +
                             t.ReadTotalTimeoutConstant);
    }
    if (total) {
        std::weak_ptr<IoPacket> weak = read.packet;
        read.totalTimer = thread_.At(thread_.Now() + *total, [this, weak] {
            if (auto packet = weak.lock()) {
                OnReadTimer(packet, true);
            }
        });
    }
    ServiceHeadReadLocked(false, out);
}

void SerialController::ServiceHeadReadLocked(bool charactersArrived, Outbox& out)
{
    if (reads_.empty() || !reads_.front().active) {
        return;
    }
    PendingRead& read = reads_.front();
    const ULONG length = read.packet->outputLength;
    const ULONG take = std::min<ULONG>(length - read.transferred, static_cast<ULONG>(received_.size()));
    auto* buffer = static_cast<UCHAR*>(read.packet->outputBuffer);
    for (ULONG i = 0; i < take; ++i) {
        buffer[read.transferred + i] = received_.front();
        received_.pop_front();
    }
    read.transferred += take;
    charactersArrived = charactersArrived || take != 0;
    if (take != 0) {
        UpdateFlowControlLocked(out);
    }

    const SERIAL_TIMEOUTS& t = timeouts_;
    const bool immediate = t.ReadIntervalTimeout == MAXULONG && t.ReadTotalTimeoutMultiplier == 0 &&
                           t.ReadTotalTimeoutConstant == 0;
    if (read.transferred == length || immediate || (read.returnOnFirstCharacter && read.transferred != 0)) {
        FinishHeadReadLocked(STATUS_SUCCESS, out);
        return;
    }
    const bool interval = t.ReadIntervalTimeout != 0 && t.ReadIntervalTimeout != MAXULONG;
    if (interval && charactersArrived && read.transferred != 0) {
        if (read.intervalTimer) {
            thread_.Cancel(*read.intervalTimer);
        }
        std::weak_ptr<IoPacket> weak = read.packet;
        read.intervalTimer = thread_.At(thread_.Now() + Milliseconds(t.ReadIntervalTimeout), [this, weak] {
            if (auto packet = weak.lock()) {
                OnReadTimer(packet, false);
            }
        });
    }
}

void SerialController::CancelReadTimersLocked(PendingRead& read)
{
    if (read.totalTimer) {
        thread_.Cancel(*read.totalTimer);
        read.totalTimer.reset();
    }
    if (read.intervalTimer) {
        thread_.Cancel(*read.intervalTimer);
        read.intervalTimer.reset();
    }
}

void SerialController::FinishHeadReadLocked(NTSTATUS status, Outbox& out)
{
    PendingRead& read = reads_.front();
    CancelReadTimersLocked(read);
    read.packet->ClearCancelHandler();
    out.completions.push_back({read.packet, status, read.transferred});
    reads_.pop_front();
    ActivateHeadReadLocked(out);
}

void SerialController::OnReadTimer(const std::shared_ptr<IoPacket>& packet, bool total)
{
    Outbox out;
    {
        std::lock_guard lock(mutex_);
        if (reads_.empty() || reads_.front().packet != packet) {
            return;
        }
        (total ? reads_.front().totalTimer : reads_.front().intervalTimer).reset();
        FinishHeadReadLocked(STATUS_TIMEOUT, out);
    }
    Deliver(out);
}

// ---------------------------------------------------------------- writes

void SerialController::StartWriteLocked(const std::shared_ptr<IoPacket>& packet, Outbox& out)
{
    ++writeCount_;
    if (xoffCounter_) {
        // A write ends the XOFF counter under way.
        EndXoffCounterLocked(STATUS_SERIAL_MORE_WRITES, out);
    }
    if (packet->inputLength == 0) {
        out.completions.push_back({packet, STATUS_SUCCESS, 0});
        return;
    }
    if (packet->inputBuffer == nullptr) {
        out.completions.push_back({packet, STATUS_INVALID_PARAMETER, 0});
        return;
    }
    writes_.push_back(PendingWrite{packet});
    if (!MakeCancelableLocked(packet)) {
        writes_.pop_back();
        out.completions.push_back({packet, STATUS_CANCELLED, 0});
        return;
    }
    if (writes_.size() == 1) {
        ActivateHeadWriteLocked();
    }
}

void SerialController::ActivateHeadWriteLocked()
{
    PendingWrite& write = writes_.front();
    const auto* bytes = static_cast<const UCHAR*>(write.packet->inputBuffer);
    const ULONG length = write.packet->inputLength;
    write.job = transmitter_.Send(std::vector<UCHAR>(bytes, bytes + length),
                                  [this](UartTransmitter::JobId job) { OnWriteDone(job); });
    const SERIAL_TIMEOUTS& t = timeouts_;
    if (t.WriteTotalTimeoutMultiplier != 0 || t.WriteTotalTimeoutConstant != 0) {
        const Ticks limit =
            Milliseconds(static_cast<ULONGLONG>(t.WriteTotalTimeoutMultiplier) * length + t.WriteTotalTimeoutConstant);
        std::weak_ptr<IoPacket> weak = write.packet;
        write.totalTimer = thread_.At(thread_.Now() + limit, [this, weak] {
            if (auto packet = weak.lock()) {
                OnWriteTimer(packet);
            }
        });
    }
}

void SerialController::OnWriteDone(UartTransmitter::JobId job)
{
    Outbox out;
    {
        std::lock_guard lock(mutex_);
        if (writes_.empty() || writes_.front().job != job) {
            return;
        }
        FinishHeadWriteLocked(STATUS_SUCCESS, writes_.front().packet->inputLength, out);
    }
    Deliver(out);
}

void SerialController::OnWriteTimer(const std::shared_ptr<IoPacket>& packet)
{
    Outbox out;
    {
        std::lock_guard lock(mutex_);
        if (writes_.empty() || writes_.front().packet != packet) {
            return;
        }
        PendingWrite& write = writes_.front();
        write.totalTimer.reset();
        // Nothing to abort: the last burst went out as the time ran out.
        const std::optional<ULONG> sent = transmitter_.Abort(*write.job);
        FinishHeadWriteLocked(sent ? STATUS_TIMEOUT : STATUS_SUCCESS, sent.value_or(packet->inputLength), out);
    }
    Deliver(out);
}

void SerialController::FinishHeadWriteLocked(NTSTATUS status, ULONG sent, Outbox& out)
{
    PendingWrite& write = writes_.front();
    if (write.totalTimer) {
        thread_.Cancel(*write.totalTimer);
    }
    write.packet->ClearCancelHandler();
    out.completions.push_back({write.packet, status, sent});
    writes_.pop_front();
    if (!writes_.empty()) {
        ActivateHeadWriteLocked();
    } else if (NT_SUCCESS(status) && !transmitter_.Busy()) {
        RaiseEventsLocked(SERIAL_EV_TXEMPTY, out);
    }
}

ULONG SerialController::BufferedOutLocked() const
{
    ULONG amount = 0;
    for (const PendingWrite& write : writes_) {
        if (!write.job) {
            amount += write.packet->inputLength;
        }
    }
    return amount + transmitter_.Queued();
}

// ---------------------------------------------------------------- the line

void SerialController::TransmitLine(const std::vector<UCHAR>& characters)
{
    UartFrame frame;
    bool loopback;
    {
        std::lock_guard lock(mutex_);
        stats_.TransmittedCount += static_cast<ULONG>(characters.size());
        frame = frame_;
        loopback = loopback_;
    }
    if (loopback) {
        Receive(characters, frame);
        return;
    }
    if (UartPort* peer = peer_.load()) {
        peer->Receive(characters, frame);
    }
}

bool SerialController::ClearToSend() const
{
    if (!ctsHandshake_.load()) {
        return true;
    }
    UartPort* peer = peer_.load();
    return peer != nullptr && peer->RequestToSend();
}

void SerialController::Receive(const std::vector<UCHAR>& characters, const UartFrame& sentWith)
{
    Outbox out;
    {
        std::lock_guard lock(mutex_);
        ReceiveLocked(characters, sentWith, out);
    }
    Deliver(out);
}

void SerialController::ReceiveLocked(std::vector<UCHAR> characters, const UartFrame& sentWith, Outbox& out)
{
    // The receiver is off while nobody has the port open.
    if (files_.empty() || removed_) {
        return;
    }
    const bool garbled = sentWith != frame_;
    const bool autoTransmit = (handflow_.FlowReplace & SERIAL_AUTO_TRANSMIT) != 0;
    ULONG events = 0;
    for (UCHAR character : characters) {
        if (garbled) {
            character = Garble(character, sentWith, frame_);
            errors_ |= SERIAL_ERROR_FRAMING;
            ++stats_.FrameErrorCount;
            events |= SERIAL_EV_ERR;
        }
        ++stats_.ReceivedCount;
        if (xoffCounter_ && --xoffCounter_->remaining <= 0) {
            EndXoffCounterLocked(STATUS_SUCCESS, out);
        }
        if (autoTransmit && !garbled && (character == chars_.XoffChar || character == chars_.XonChar)) {
            xoffHeld_ = character == chars_.XoffChar;
            transmitter_.SetHeld(breakOn_ || xoffHeld_);
            continue;
        }
        if (escapeChar_ != 0 && garbled) {
            StoreLocked(escapeChar_);
            StoreLocked(SERIAL_LSRMST_LSR_DATA);
            StoreLocked(SERIAL_LSR_FE);
        } else if (escapeChar_ != 0 && character == escapeChar_) {
            StoreLocked(escapeChar_);
            StoreLocked(SERIAL_LSRMST_ESCAPE);
            continue;
        }
        if (chars_.EventChar != 0 && character == chars_.EventChar) {
            events |= SERIAL_EV_RXFLAG;
        }
        StoreLocked(character);
        events |= SERIAL_EV_RXCHAR;
    }
    if ((errors_ & SERIAL_ERROR_QUEUEOVERRUN) != 0) {
        events |= SERIAL_EV_ERR;
    }
    if (static_cast<ULONGLONG>(received_.size()) * 5 >= static_cast<ULONGLONG>(queueSize_.InSize) * 4) {
        events |= SERIAL_EV_RX80FULL;
    }
    ServiceHeadReadLocked(true, out);
    UpdateFlowControlLocked(out);
    RaiseEventsLocked(events, out);
}

void SerialController::StoreLocked(UCHAR character)
{
    // Straight into the read under way when nothing is queued before it.
    if (received_.empty() && !reads_.empty() && reads_.front().active) {
        PendingRead& read = reads_.front();
        if (read.transferred < read.packet->outputLength) {
            static_cast<UCHAR*>(read.packet->outputBuffer)[read.transferred++] = character;
            return;
        }
    }
    if (received_.size() >= queueSize_.InSize) {
        errors_ |= SERIAL_ERROR_QUEUEOVERRUN;
        ++stats_.BufferOverrunErrorCount;
        return;
    }
    received_.push_back(character);
}

void SerialController::UpdateFlowControlLocked(Outbox& out)
{
    const ULONG used = static_cast<ULONG>(received_.size());
    const ULONG size = queueSize_.InSize;
    const ULONG freeSpace = size > used ? size - used : 0;
    const bool rtsFlow = (handflow_.FlowReplace & SERIAL_RTS_MASK) == SERIAL_RTS_HANDSHAKE;
    const bool dtrFlow = (handflow_.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_HANDSHAKE;
    const bool autoReceive = (handflow_.FlowReplace & SERIAL_AUTO_RECEIVE) != 0;
    if (rtsFlow || dtrFlow || autoReceive) {
        // Stop the sender when fewer than XoffLimit bytes are free; let it
        // go on once no more than XonLimit are queued.
        if (!flowHeld_ && freeSpace < static_cast<ULONG>(handflow_.XoffLimit)) {
            flowHeld_ = true;
        } else if (flowHeld_ && used <= static_cast<ULONG>(handflow_.XonLimit)) {
            flowHeld_ = false;
        }
    } else {
        flowHeld_ = false;
    }
    if (dtrFlow) {
        dtr_ = !flowHeld_;
    }
    if (autoReceive && flowHeld_ != xoffSent_ && !files_.empty()) {
        xoffSent_ = flowHeld_;
        transmitter_.Send({flowHeld_ ? chars_.XoffChar : chars_.XonChar}, {}, true);
    }
    bool line = false;
    switch (handflow_.FlowReplace & SERIAL_RTS_MASK) {
    case 0:
        line = false;
        break;
    case SERIAL_RTS_CONTROL:
        line = rts_;
        break;
    case SERIAL_RTS_HANDSHAKE:
        line = !flowHeld_;
        break;
    case SERIAL_TRANSMIT_TOGGLE:
        line = transmitter_.Busy();
        break;
    }
    const bool asserted = line && !files_.empty() && !removed_;
    if (asserted != rtsOut_.load()) {
        rtsOut_ = asserted;
        out.notifyPeer = true;
    }
}

void SerialController::RaiseEventsLocked(ULONG events, Outbox& out)
{
    const ULONG seen = events & waitMask_;
    if (seen == 0) {
        return;
    }
    if (waitOnMask_) {
        waitOnMask_->ClearCancelHandler();
        std::memcpy(waitOnMask_->outputBuffer, &seen, sizeof seen);
        out.completions.push_back({std::move(waitOnMask_), STATUS_SUCCESS, sizeof(ULONG)});
        waitOnMask_.reset();
        return;
    }
    history_ |= seen;
}

bool SerialController::RequestToSend() const
{
    return rtsOut_.load();
}

void SerialController::ClearToSendChanged()
{
    transmitter_.Resume();
}

void SerialController::AttachPeer(UartPort* peer)
{
    peer_ = peer;
    transmitter_.Resume();
}

UartPort* SerialController::Peer() const
{
    return peer_.load();
}

void SerialController::FrameChangedLocked()
{
    transmitter_.SetCharacterTime(frame_.CharacterTime());
}

// ---------------------------------------------------------------- pending requests

bool SerialController::MakeCancelableLocked(const std::shared_ptr<IoPacket>& packet)
{
    std::weak_ptr<IoPacket> weak = packet;
    return packet->SetCancelHandler([this, weak](IoPacket&) {
        if (auto cancelled = weak.lock()) {
            OnCancel(cancelled);
        }
    });
}

void SerialController::OnCancel(const std::shared_ptr<IoPacket>& packet)
{
    Outbox out;
    {
        std::lock_guard lock(mutex_);
        CancelListedLocked(packet, out);
    }
    Deliver(out);
}

void SerialController::CancelListedLocked(const std::shared_ptr<IoPacket>& packet, Outbox& out)
{
    // Whoever takes a packet off its list completes it; a packet no longer
    // listed is already on its way back.
    auto read = std::find_if(reads_.begin(), reads_.end(), [&](const PendingRead& r) { return r.packet == packet; });
    if (read != reads_.end()) {
        const bool wasHead = read == reads_.begin();
        CancelReadTimersLocked(*read);
        out.completions.push_back({packet, STATUS_CANCELLED, read->transferred});
        reads_.erase(read);
        if (wasHead) {
            ActivateHeadReadLocked(out);
        }
        return;
    }
    auto write =
        std::find_if(writes_.begin(), writes_.end(), [&](const PendingWrite& w) { return w.packet == packet; });
    if (write == writes_.begin() && write != writes_.end()) {
        const ULONG sent = write->job ? transmitter_.Abort(*write->job).value_or(packet->inputLength) : 0;
        FinishHeadWriteLocked(STATUS_CANCELLED, sent, out);
        return;
    }
    if (write != writes_.end()) {
        out.completions.push_back({packet, STATUS_CANCELLED, 0});
        writes_.erase(write);
        return;
    }
    if (waitOnMask_ == packet) {
        out.completions.push_back({packet, STATUS_CANCELLED, 0});
        waitOnMask_.reset();
    } else if (immediate_ == packet) {
        out.completions.push_back({packet, STATUS_CANCELLED, 0});
        immediate_.reset();
    } else if (xoffCounter_ && xoffCounter_->packet == packet) {
        EndXoffCounterLocked(STATUS_CANCELLED, out);
    } else if (auto hung = std::find(hung_.begin(), hung_.end(), packet); hung != hung_.end()) {
        out.completions.push_back({packet, STATUS_CANCELLED, 0});
        hung_.erase(hung);
    }
}

void SerialController::CancelAllLocked(const File* file, NTSTATUS status, Outbox& out)
{
    auto mine = [file](const std::shared_ptr<IoPacket>& packet) {
        return file == nullptr || packet->file.get() == static_cast<const IoFile*>(file);
    };
    auto finish = [&out, status](std::shared_ptr<IoPacket> packet, ULONG_PTR information) {
        packet->ClearCancelHandler();
        out.completions.push_back({std::move(packet), status, information});
    };
    for (auto read = reads_.begin(); read != reads_.end();) {
        if (mine(read->packet)) {
            CancelReadTimersLocked(*read);
            finish(read->packet, read->transferred);
            read = reads_.erase(read);
        } else {
            ++read;
        }
    }
    for (auto write = writes_.begin(); write != writes_.end();) {
        if (mine(write->packet)) {
            ULONG sent = 0;
            if (write->job) {
                sent = transmitter_.Abort(*write->job).value_or(write->packet->inputLength);
            }
            if (write->totalTimer) {
                thread_.Cancel(*write->totalTimer);
            }
            finish(write->packet, sent);
            write = writes_.erase(write);
        } else {
            ++write;
        }
    }
    if (!writes_.empty() && !writes_.front().job) {
        ActivateHeadWriteLocked();
    }
    if (waitOnMask_ && mine(waitOnMask_)) {
        finish(std::move(waitOnMask_), 0);
        waitOnMask_.reset();
    }
    if (immediate_ && mine(immediate_)) {
        finish(std::move(immediate_), 0);
        immediate_.reset();
    }
    if (xoffCounter_ && mine(xoffCounter_->packet)) {
        EndXoffCounterLocked(status, out);
    }
    for (auto hung = hung_.begin(); hung != hung_.end();) {
        if (mine(*hung)) {
            finish(*hung, 0);
            hung = hung_.erase(hung);
        } else {
            ++hung;
        }
    }
    ActivateHeadReadLocked(out);
}

void SerialController::FailEverythingLocked(NTSTATUS status, Outbox& out)
{
    CancelAllLocked(nullptr, status, out);
    UpdateFlowControlLocked(out);
}

void SerialController::ResetReceiverLocked(Outbox& out)
{
    received_.clear();
    errors_ = 0;
    history_ = 0;
    flowHeld_ = false;
    xoffSent_ = false;
    UpdateFlowControlLocked(out);
}

void SerialController::Deliver(Outbox& out)
{
    if (!out.completions.empty()) {
        thread_.Post([completions = std::move(out.completions)] {
            for (const Completion& completion : completions) {
                completion.packet->Complete(completion.status, completion.information);
            }
        });
    }
    if (out.notifyPeer) {
        if (UartPort* peer = peer_.load()) {
            peer->ClearToSendChanged();
        }
    }
}

}  // namespace vxa::sim::hw
