// The object namespace: device objects by name, symbolic links (\DosDevices
// and \?? are one directory), and device interfaces with their links.
// The double reaches hardware models and other drivers only through it.
// Thread-safety: all members lock the namespace.
#pragma once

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

class ObjectNamespace {
public:
    NTSTATUS InsertDevice(const std::u16string& name, PDEVICE_OBJECT device);
    void RemoveDevice(const std::u16string& name);
    NTSTATUS CreateSymbolicLink(const std::u16string& link, const std::u16string& target);
    void DeleteSymbolicLink(const std::u16string& link);
    // Follows symbolic links to a device name; nothing if it names nothing.
    std::optional<std::u16string> Resolve(const std::u16string& name) const;
    PDEVICE_OBJECT Lookup(const std::u16string& name) const;
    std::vector<std::u16string> SymbolicLinks() const;

    // instancePath: the node's instance path, e.g. "ACPI\VXA6180\0".
    std::u16string RegisterInterface(const GUID& classGuid, PDEVICE_OBJECT physicalDevice,
                                     const std::u16string& instancePath, const std::u16string& referenceString);
    void SetInterfaceState(const std::u16string& symbolicLink, bool enabled);
    void RemoveInterfacesOf(PDEVICE_OBJECT physicalDevice);
    std::vector<DeviceInterface> Interfaces(const GUID& classGuid, bool includeDisabled) const;

private:
    static std::u16string Key(const std::u16string& name);
    mutable std::mutex mutex_;
    std::map<std::u16string, PDEVICE_OBJECT> devices_;
    std::map<std::u16string, std::u16string> links_;
    std::vector<DeviceInterface> interfaces_;
};

}  // namespace vxa
