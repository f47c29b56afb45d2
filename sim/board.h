// The board the driver runs on: the receiver's device node as the firmware
// describes it (enumerator, hardware IDs, connection resources) and the
// registry a freshly installed machine holds for it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/host/framework.h"

namespace vxa::sim {

inline constexpr char16_t kReceiverInstancePath[] = u"ACPI\\VXA6180\\0";
inline constexpr char16_t kReceiverEnumerator[] = u"ACPI";
inline constexpr char16_t kReceiverHardwareId[] = u"ACPI\\VEN_VXA&DEV_6180&REV_0001";
inline constexpr char16_t kReceiverCompatibleHardwareId[] = u"ACPI\\VXA6180";

// The stack the firmware bus driver builds below the receiver's node: the
// node's physical device object sits directly on the ACPI bus.
inline constexpr CCHAR kReceiverStackSize = 1;

// What one resource line of the firmware's description declares. Connection
// resources carry the 64-bit connection ID the Resource Hub resolves.
enum class ResourceKind { Uart, I2c, Spi, Gpio, Interrupt, Memory };

struct ResourceSpec {
    ResourceKind kind;
    ULONGLONG connectionId = 0;  // connection kinds only
};

// uart 0x1, gpio 0x2 (RESET), gpio 0x3 (REGPU/nSTANDBY), one interrupt.
std::vector<ResourceSpec> DefaultReceiverResources();

// Rewrites the node's raw and translated descriptor lists from the resource descriptions, in order.
void SetResources(PhysicalDevice& node, const std::vector<ResourceSpec>& resources);

// "\Registry\Machine\System\CurrentControlSet\Enum\<instance>\Device Parameters"
std::string HardwareKeyPath(std::u16string_view instancePath);

PhysicalDevice DefaultReceiverNode();

// Everything the machine's firmware and installation provide.
struct Board {
    PhysicalDevice receiver = DefaultReceiverNode();
};

}  // namespace vxa::sim
