// The object namespace: device objects by name, symbolic links (\DosDevices
// and \?? are one directory), and device interfaces with their links.
// The double reaches hardware models and other drivers only through it.
// Thread-safety: all members lock the namespace.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ntkernel.h"

namespace vxa {

struct DeviceInterface {
    GUID classGuid;
    std::u16string symbolicLink;  // "\??\<instance path>#{guid}[\ref]"
    PDEVICE_OBJECT physicalDevice = nullptr;
    std::u16string referenceString;
    bool enabled = false;
};

// What a name leads to: the device, the name it has in the namespace (or the
// interface link that named it) and the rest of the path after that name,
// e.g. "\0000000000000001" for a Resource Hub connection.
struct NameMatch {
    PDEVICE_OBJECT device = nullptr;
    std::u16string deviceName;
    std::u16string remainingPath;
};

class ObjectNamespace {
public:
    // Names are case-insensitive and start with a backslash; "\DosDevices\"
    // and "\GLOBAL??\" are other names of "\??\".
    NTSTATUS InsertDevice(const std::u16string& name, PDEVICE_OBJECT device);
    void RemoveDevice(const std::u16string& name);
    NTSTATUS CreateSymbolicLink(const std::u16string& link, const std::u16string& target);
    void DeleteSymbolicLink(const std::u16string& link);
    // Follows symbolic links to a device name; nothing if it names nothing.
    // A name may go on past a device's or link's name ("\??\X\rest").
    std::optional<std::u16string> Resolve(const std::u16string& name) const;
    // The device the name resolves to exactly, or NULL.
    PDEVICE_OBJECT Lookup(const std::u16string& name) const;
    // The device a name leads to, with the rest of the path; enabled
    // interface links lead to their physical device.
    std::optional<NameMatch> Find(const std::u16string& name) const;
    std::vector<std::u16string> SymbolicLinks() const;

    // instancePath: the node's instance path, e.g. "ACPI\VXA6180\0".
    std::u16string RegisterInterface(const GUID& classGuid, PDEVICE_OBJECT physicalDevice,
                                     const std::u16string& instancePath, const std::u16string& referenceString);
    void SetInterfaceState(const std::u16string& symbolicLink, bool enabled);
    void RemoveInterfacesOf(PDEVICE_OBJECT physicalDevice);
    // Told of every interface that becomes enabled (true) or stops being
    // enabled (false), after the change and without the namespace lock held.
    using InterfaceObserver = std::function<void(const DeviceInterface& entry, bool enabled)>;
    void SetInterfaceObserver(InterfaceObserver observer);
    std::vector<DeviceInterface> Interfaces(const GUID& classGuid, bool includeDisabled) const;

    static constexpr int kMaxLinkDepth = 32;

private:
    static std::u16string Key(const std::u16string& name);
    // One step of resolution: the name with its longest link prefix replaced.
    std::optional<std::u16string> ExpandLinkLocked(const std::u16string& name) const;
    std::optional<NameMatch> FindLocked(const std::u16string& name) const;
    struct NamedDevice {
        std::u16string name;  // as inserted
        PDEVICE_OBJECT device;
    };
    struct Link {
        std::u16string name;
        std::u16string target;
    };
    mutable std::mutex mutex_;
    std::map<std::u16string, NamedDevice> devices_;  // by Key()
    std::map<std::u16string, Link> links_;           // by Key()
    std::vector<DeviceInterface> interfaces_;
    InterfaceObserver observer_;
};

}  // namespace vxa
