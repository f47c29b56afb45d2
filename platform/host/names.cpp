// The object namespace: device names, symbolic links and device interfaces.
#include "platform/host/names.h"

#include <algorithm>

#include "platform/host/text.h"

namespace vxa {

namespace {

// Other spellings of the DOS devices directory.
constexpr std::u16string_view kDosDirectory = u"\\??";
// Written in lower case and without a trailing backslash, because Canonical compares them with a
// lowered name and checks the separator itself.
constexpr std::u16string_view kDosAliases[] = {u"\\dosdevices", u"\\global??"};

bool ValidName(const std::u16string& name) { return !name.empty() && name[0] == u'\\'; }

// Lengths of the prefixes of key that end at a separator or at its end,
// longest first.
std::vector<size_t> PrefixLengths(const std::u16string& key)
{
    std::vector<size_t> lengths{key.size()};
    for (size_t i = key.size(); i-- > 1;) {
        if (key[i] == u'\\') {
            lengths.push_back(i);
        }
    }
    return lengths;
}

// The name with the DOS directory spelt "\??", the rest as written.
std::u16string Canonical(const std::u16string& name)
{
    const std::u16string lower = Lower(name);
    for (const std::u16string_view alias : kDosAliases) {
        if (lower.compare(0, alias.size(), alias) == 0 && (lower.size() == alias.size() || lower[alias.size()] == u'\\')) {
            return std::u16string(kDosDirectory) + name.substr(alias.size());
        }
    }
    return name;
}

}  // namespace

std::u16string ObjectNamespace::Key(const std::u16string& name) { return Lower(Canonical(name)); }

NTSTATUS ObjectNamespace::InsertDevice(const std::u16string& name, PDEVICE_OBJECT device)
{
    if (!ValidName(name)) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    if (device == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard lock(mutex_);
    const std::u16string key = Key(name);
    // Devices and links share one set of names, so a prefix can never match both in FindLocked.
    // Interface links are not part of this check.
    if (devices_.count(key) != 0 || links_.count(key) != 0) {
        return STATUS_OBJECT_NAME_COLLISION;
    }
    // The key is for lookup only; the name as inserted is what Resolve and Find give back.
    devices_.emplace(key, NamedDevice{name, device});
    return STATUS_SUCCESS;
}

void ObjectNamespace::RemoveDevice(const std::u16string& name)
{
    // Removing a name that is not there does nothing.
    std::lock_guard lock(mutex_);
    devices_.erase(Key(name));
}

NTSTATUS ObjectNamespace::CreateSymbolicLink(const std::u16string& link, const std::u16string& target)
{
    if (!ValidName(link) || !ValidName(target)) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    // The target is not looked up here, so a link may be made before its target exists; FindLocked
    // follows it afresh on each lookup.
    std::lock_guard lock(mutex_);
    const std::u16string key = Key(link);
    if (devices_.count(key) != 0 || links_.count(key) != 0) {
        return STATUS_OBJECT_NAME_COLLISION;
    }
    links_.emplace(key, Link{link, target});
    return STATUS_SUCCESS;
}

void ObjectNamespace::DeleteSymbolicLink(const std::u16string& link)
{
    std::lock_guard lock(mutex_);
    links_.erase(Key(link));
}

// Needs mutex_ held by the caller. Each pass looks for the longest known prefix of the name: a
// device or an enabled interface ends the search, while a link replaces the prefix by its target
// and starts another pass.
std::optional<NameMatch> ObjectNamespace::FindLocked(const std::u16string& name) const
{
    std::u16string current = name;
    // Links may point at links; a loop ends after a bounded number of steps.
    for (int depth = 0; depth <= kMaxLinkDepth; ++depth) {
        current = Canonical(current);
        const std::u16string key = Lower(current);
        std::optional<std::u16string> expanded;
        // Longest first, so a device "\Device\A\B" wins over "\Device\A" for a name that starts
        // with both.
        for (const size_t length : PrefixLengths(key)) {
            const std::u16string prefix = key.substr(0, length);
            const std::u16string rest = current.substr(length);
            if (const auto device = devices_.find(prefix); device != devices_.end()) {
                return NameMatch{device->second.device, device->second.name, rest};
            }
            if (const auto link = links_.find(prefix); link != links_.end()) {
                expanded = link->second.target + rest;
                break;
            }
            // Disabled interfaces are passed over, so their links lead nowhere until they are
            // enabled.
            const auto interface = std::find_if(interfaces_.begin(), interfaces_.end(), [&](const DeviceInterface& entry) {
                return entry.enabled && Key(entry.symbolicLink) == prefix;
            });
            if (interface != interfaces_.end()) {
                return NameMatch{interface->physicalDevice, interface->symbolicLink, rest};
            }
        }
        if (!expanded) {
            return std::nullopt;
        }
        current = *expanded;
    }
    return std::nullopt;
}

std::optional<std::u16string> ObjectNamespace::Resolve(const std::u16string& name) const
{
    std::lock_guard lock(mutex_);
    const std::optional<NameMatch> match = FindLocked(name);
    if (!match) {
        return std::nullopt;
    }
    // The device's name comes back as it was inserted, not as the caller spelt it; for an
    // interface it is the interface's link.
    return match->deviceName + match->remainingPath;
}

PDEVICE_OBJECT ObjectNamespace::Lookup(const std::u16string& name) const
{
    std::lock_guard lock(mutex_);
    const std::optional<NameMatch> match = FindLocked(name);
    // A name that goes on past the device does not count: "\Device\A\x" gives null even if
    // "\Device\A" exists.
    return match && match->remainingPath.empty() ? match->device : nullptr;
}

std::optional<NameMatch> ObjectNamespace::Find(const std::u16string& name) const
{
    std::lock_guard lock(mutex_);
    return FindLocked(name);
}

std::vector<std::u16string> ObjectNamespace::SymbolicLinks() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::u16string> names;
    // Ordered by lowered key; interface links are kept elsewhere and are not listed.
    for (const auto& [key, link] : links_) {
        names.push_back(link.name);
    }
    return names;
}

std::u16string ObjectNamespace::RegisterInterface(const GUID& classGuid, PDEVICE_OBJECT physicalDevice,
                                                  const std::u16string& instancePath,
                                                  const std::u16string& referenceString)
{
    std::u16string link = u"\\??\\" + instancePath;
    std::replace(link.begin() + 4, link.end(), u'\\', u'#');
    link += u"#" + ToUtf16(GuidText(classGuid));
    if (!referenceString.empty()) {
        link += u"\\" + referenceString;
    }
    std::lock_guard lock(mutex_);
    // Registering the same interface again gives the same link.
    const std::u16string key = Key(link);
    for (const DeviceInterface& entry : interfaces_) {
        if (Key(entry.symbolicLink) == key) {
            // The existing entry is left alone, with its first physical device and its current
            // enabled state.
            return entry.symbolicLink;
        }
    }
    // A new interface starts disabled; SetInterfaceState makes it visible and announces it.
    interfaces_.push_back(DeviceInterface{classGuid, link, physicalDevice, referenceString, false});
    return link;
}

void ObjectNamespace::SetInterfaceState(const std::u16string& symbolicLink, bool enabled)
{
    std::vector<DeviceInterface> changed;
    InterfaceObserver observer;
    {
        std::lock_guard lock(mutex_);
        const std::u16string key = Key(symbolicLink);
        for (DeviceInterface& entry : interfaces_) {
            // Setting the state an interface already has changes nothing and is not announced.
            if (Key(entry.symbolicLink) == key && entry.enabled != enabled) {
                entry.enabled = enabled;
                changed.push_back(entry);
            }
        }
        // Copied under the lock and called after it, since mutex_ is not recursive and an observer
        // that calls back into the namespace would otherwise deadlock.
        observer = observer_;
    }
    for (const DeviceInterface& entry : changed) {
        if (observer) {
            observer(entry, enabled);
        }
    }
}

void ObjectNamespace::RemoveInterfacesOf(PDEVICE_OBJECT physicalDevice)
{
    std::vector<DeviceInterface> removed;
    InterfaceObserver observer;
    {
        std::lock_guard lock(mutex_);
        for (const DeviceInterface& entry : interfaces_) {
            // Only enabled interfaces are announced as gone; disabled ones are erased silently.
            // The copies must be taken before the erase below.
            if (entry.physicalDevice == physicalDevice && entry.enabled) {
                removed.push_back(entry);
            }
        }
        std::erase_if(interfaces_,
                      [physicalDevice](const DeviceInterface& entry) { return entry.physicalDevice == physicalDevice; });
        observer = observer_;
    }
    for (const DeviceInterface& entry : removed) {
        if (observer) {
            observer(entry, false);
        }
    }
}

void ObjectNamespace::SetInterfaceObserver(InterfaceObserver observer)
{
    // An empty observer turns announcements off, but a call that has already taken its copy may
    // still reach the old one.
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

std::vector<DeviceInterface> ObjectNamespace::Interfaces(const GUID& classGuid, bool includeDisabled) const
{
    std::lock_guard lock(mutex_);
    std::vector<DeviceInterface> found;
    for (const DeviceInterface& entry : interfaces_) {
        if (entry.classGuid == classGuid && (entry.enabled || includeDisabled)) {
            found.push_back(entry);
        }
    }
    return found;
}

}  // namespace vxa
