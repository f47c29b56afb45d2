// The Resource Hub: "\Device\RESOURCE_HUB" in the namespace. Opening it with
// the remaining path "\" and 16 hexadecimal digits resolves that connection
// ID to the controller behind it and opens the controller there: the serial
// controller of a UART connection, the GPIO controller's pins of a GPIO
// connection. The open belongs to the controller from then on (its file
// object names the controller's device); requests the opener still sends to
// the hub are passed on to it.
//
// Thread-safety: every member may be called from any registered thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/host/io.h"
#include "platform/host/names.h"

namespace vxa::sim::hw {

class SerialController;
class GpioController;

struct HubOpenRecord {
    ULONGLONG connectionId;
    ACCESS_MASK desiredAccess;
    ULONG shareAccess;
    NTSTATUS status;
};

class ResourceHub final : public IoDevice {
public:
    static constexpr char16_t kDeviceName[] = u"\\Device\\RESOURCE_HUB";

    explicit ResourceHub(ObjectNamespace& names);
    ~ResourceHub() override;
    ResourceHub(const ResourceHub&) = delete;
    ResourceHub& operator=(const ResourceHub&) = delete;

    // The connection table, as the firmware's resources describe it.
    void ConnectUart(ULONGLONG id, SerialController& controller);
    void ConnectGpio(ULONGLONG id, GpioController& controller, std::vector<ULONG> pins);
    void Disconnect(ULONGLONG id);
    void DisconnectAll();
    // Opening that connection with exactly that desired access is refused
    // with STATUS_ACCESS_DENIED (scenario `hub deny`).
    void Deny(ULONGLONG id, ACCESS_MASK access);

    std::vector<HubOpenRecord> Opens() const;
    // Opens of the connection not yet closed.
    ULONG OpenCount(ULONGLONG id) const;

    // ---- IoDevice
    std::string Describe() const override;
    NTSTATUS Open(const IoOpenParameters& parameters, std::shared_ptr<IoFile>* file) override;
    void Close(const std::shared_ptr<IoFile>& file) override;
    void Submit(const std::shared_ptr<IoPacket>& packet) override;

    // "\" + 16 hexadecimal digits (either case) to the connection ID.
    static bool ParseConnectionPath(const std::u16string& path, ULONGLONG* id);

private:
    struct Connection {
        SerialController* uart = nullptr;
        GpioController* gpio = nullptr;
        std::vector<ULONG> pins;
    };
    struct OpenConnection {
        ULONGLONG id;
        ULONG shareAccess;
        IoDevice* controller;
        // An opener that closed through the controller itself and let go
        // of the file no longer holds the connection.
        std::weak_ptr<IoFile> file;
    };

    void PruneLocked() const;

    ObjectNamespace& names_;
    IoDeviceObject deviceObject_{};
    mutable std::mutex mutex_;
    std::map<ULONGLONG, Connection> connections_;
    std::set<std::pair<ULONGLONG, ACCESS_MASK>> denied_;
    mutable std::map<const IoFile*, OpenConnection> open_;  // pruned by readers too
    std::vector<HubOpenRecord> log_;
};

}  // namespace vxa::sim::hw
