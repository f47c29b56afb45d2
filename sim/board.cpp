/*
 * Turns a short list of resource descriptions into paired raw and translated Windows resource
 * descriptors, and builds the receiver's default device node around them. SetResources passes each
 * description to Describe, which picks a builder by kind and returns both forms for the node's two
 * lists. DefaultReceiverNode fills in the identity, registry path and stack size before it calls
 * SetResources with the default list.
 */
#include "sim/board.h"

#include "platform/host/text.h"

namespace vxa::sim {
namespace {

// Connection resources are claimed by one device at a time.
constexpr UCHAR kShareDeviceExclusive = 1;

// The receiver's interrupt line as the firmware routes it, before and after
// translation by the interrupt controller.
constexpr ULONG kRawInterruptLine = 0x32;
constexpr ULONG kTranslatedInterruptVector = 0x81;
constexpr ULONGLONG kMemoryWindowStart = 0xFED40000;
constexpr ULONG kMemoryWindowLength = 0x1000;

CM_PARTIAL_RESOURCE_DESCRIPTOR Connection(UCHAR connectionClass, UCHAR connectionType, ULONGLONG id)
{
    CM_PARTIAL_RESOURCE_DESCRIPTOR descriptor{};
    descriptor.Type = CmResourceTypeConnection;
    descriptor.ShareDisposition = kShareDeviceExclusive;
    descriptor.u.Connection.Class = connectionClass;
    descriptor.u.Connection.Type = connectionType;
    // The descriptor holds the 64-bit ID as two 32-bit halves that a reader has to join again:
    // 0x100000002 is stored as low 0x2 and high 0x1.
    descriptor.u.Connection.IdLowPart = static_cast<ULONG>(id);
    descriptor.u.Connection.IdHighPart = static_cast<ULONG>(id >> 32);
    return descriptor;
}

CM_PARTIAL_RESOURCE_DESCRIPTOR Interrupt(ULONG level, ULONG vector)
{
    CM_PARTIAL_RESOURCE_DESCRIPTOR descriptor{};
    descriptor.Type = CmResourceTypeInterrupt;
    descriptor.ShareDisposition = kShareDeviceExclusive;
    descriptor.u.Interrupt.Level = level;
    descriptor.u.Interrupt.Vector = vector;
    // Affinity is a processor bit mask; 1 selects processor 0 only.
    descriptor.u.Interrupt.Affinity = 1;
    return descriptor;
}

CM_PARTIAL_RESOURCE_DESCRIPTOR Memory()
{
    CM_PARTIAL_RESOURCE_DESCRIPTOR descriptor{};
    descriptor.Type = CmResourceTypeMemory;
    descriptor.ShareDisposition = kShareDeviceExclusive;
    descriptor.u.Memory.Start.QuadPart = static_cast<LONGLONG>(kMemoryWindowStart);
    descriptor.u.Memory.Length = kMemoryWindowLength;
    return descriptor;
}

// Connection and memory descriptors read the same before and after
// translation; only the interrupt changes.
std::pair<CM_PARTIAL_RESOURCE_DESCRIPTOR, CM_PARTIAL_RESOURCE_DESCRIPTOR> Describe(const ResourceSpec& resource)
{
    switch (resource.kind) {
    case ResourceKind::Uart: {
        auto d = Connection(CM_RESOURCE_CONNECTION_CLASS_SERIAL, CM_RESOURCE_CONNECTION_TYPE_SERIAL_UART,
                            resource.connectionId);
        return {d, d};
    }
    case ResourceKind::I2c: {
        auto d = Connection(CM_RESOURCE_CONNECTION_CLASS_SERIAL, CM_RESOURCE_CONNECTION_TYPE_SERIAL_I2C,
                            resource.connectionId);
        return {d, d};
    }
    case ResourceKind::Spi: {
        auto d = Connection(CM_RESOURCE_CONNECTION_CLASS_SERIAL, CM_RESOURCE_CONNECTION_TYPE_SERIAL_SPI,
                            resource.connectionId);
        return {d, d};
    }
    case ResourceKind::Gpio: {
        auto d = Connection(CM_RESOURCE_CONNECTION_CLASS_GPIO, CM_RESOURCE_CONNECTION_TYPE_GPIO_IO, resource.connectionId);
        return {d, d};
    }
    case ResourceKind::Interrupt:
        // Level and vector carry the same number within each form: 0x32 for both in the raw
        // descriptor, 0x81 for both in the translated one.
        return {Interrupt(kRawInterruptLine, kRawInterruptLine),
                Interrupt(kTranslatedInterruptVector, kTranslatedInterruptVector)};
    case ResourceKind::Memory:
        return {Memory(), Memory()};
    }
    // Reached only by a kind value outside the enumeration. Both descriptors come back zeroed, and
    // SetResources still appends them, so the two lists stay equally long.
    return {};
}

}  // namespace

std::vector<ResourceSpec> DefaultReceiverResources()
{
    return {
        {ResourceKind::Uart, 0x1},
        {ResourceKind::Gpio, 0x2},
        {ResourceKind::Gpio, 0x3},
        {ResourceKind::Interrupt},
    };
}

void SetResources(PhysicalDevice& node, const std::vector<ResourceSpec>& resources)
{
    // Both lists are emptied first, so a repeated call replaces entries instead of adding to them.
    // Each description then pushes one entry to each list, which keeps equal indexes paired; the
    // default board yields four pairs.
    node.rawResources.clear();
    node.translatedResources.clear();
    for (const ResourceSpec& resource : resources) {
        auto [raw, translated] = Describe(resource);
        node.rawResources.push_back(raw);
        node.translatedResources.push_back(translated);
    }
}

std::string HardwareKeyPath(std::u16string_view instancePath)
{
    return "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" + ToUtf8(instancePath) + "\\Device Parameters";
}

PhysicalDevice DefaultReceiverNode()
{
    PhysicalDevice node;
    node.instancePath = kReceiverInstancePath;
    node.enumeratorName = std::u16string(kReceiverEnumerator);
    node.hardwareIds = std::vector<std::u16string>{kReceiverHardwareId, kReceiverCompatibleHardwareId};
    // Derived from the instance path, so that must be set first; the default gives a key ending in
    // Enum\ACPI\VXA6180\0\Device Parameters.
    node.hardwareKeyPath = HardwareKeyPath(node.instancePath);
    node.stackSize = kReceiverStackSize;
    SetResources(node, DefaultReceiverResources());
    return node;
}

}  // namespace vxa::sim
