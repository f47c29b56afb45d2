/*
 * Checks the device node that describes the receiver and the way resource specs become its
 * resource lists. DefaultReceiverNode supplies a filled-in node, and SetResources rewrites the
 * lists of a node it is given. Raw and translated lists run in parallel, so one index means the
 * same resource in both.
 */
#include <gtest/gtest.h>

#include "sim/board.h"

namespace vxa::sim {
namespace {

TEST(Board, TheReceiverNodeIsTheFirmwaresDefault)
{
    const PhysicalDevice node = DefaultReceiverNode();
    EXPECT_EQ(node.instancePath, u"ACPI\\VXA6180\\0");
    EXPECT_EQ(node.enumeratorName, u"ACPI");
    ASSERT_TRUE(node.hardwareIds);
    EXPECT_EQ(*node.hardwareIds, (std::vector<std::u16string>{u"ACPI\\VEN_VXA&DEV_6180&REV_0001", u"ACPI\\VXA6180"}));
    EXPECT_EQ(node.hardwareKeyPath,
              "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\ACPI\\VXA6180\\0\\Device Parameters");

    // uart 0x1, gpio 0x2, gpio 0x3, then the interrupt.
    ASSERT_EQ(node.rawResources.size(), 4u);
    // Both sizes are asserted, not just expected, because the code below indexes the lists without
    // a further check.
    ASSERT_EQ(node.translatedResources.size(), 4u);
    const struct {
        UCHAR connectionClass;
        UCHAR connectionType;
        ULONG id;
    } connections[] = {
        {CM_RESOURCE_CONNECTION_CLASS_SERIAL, CM_RESOURCE_CONNECTION_TYPE_SERIAL_UART, 1},
        {CM_RESOURCE_CONNECTION_CLASS_GPIO, CM_RESOURCE_CONNECTION_TYPE_GPIO_IO, 2},
        {CM_RESOURCE_CONNECTION_CLASS_GPIO, CM_RESOURCE_CONNECTION_TYPE_GPIO_IO, 3},
    };
    // Connection entries must agree in both lists; only the interrupt at index 3 differs between
    // raw and translated.
    for (size_t i = 0; i < 3; ++i) {
        for (const auto& list : {node.rawResources, node.translatedResources}) {
            EXPECT_EQ(list[i].Type, CmResourceTypeConnection) << i;
            EXPECT_EQ(list[i].u.Connection.Class, connections[i].connectionClass) << i;
            EXPECT_EQ(list[i].u.Connection.Type, connections[i].connectionType) << i;
            EXPECT_EQ(list[i].u.Connection.IdLowPart, connections[i].id) << i;
            EXPECT_EQ(list[i].u.Connection.IdHighPart, 0u) << i;
        }
    }
    EXPECT_EQ(node.rawResources[3].Type, CmResourceTypeInterrupt);
    EXPECT_EQ(node.translatedResources[3].Type, CmResourceTypeInterrupt);
    // Equal vectors would mean the raw value had merely been copied, and code reading the wrong
    // list would go unnoticed.
    EXPECT_NE(node.rawResources[3].u.Interrupt.Vector, node.translatedResources[3].u.Interrupt.Vector);
}

TEST(Board, ResourceListsFollowTheSpecsInOrder)
{
    PhysicalDevice node = DefaultReceiverNode();
    // The 64-bit connection id is split into two 32-bit halves: 0x1234567890 gives low part
    // 0x34567890 and high part 0x12. The default four entries are replaced, not extended, hence a
    // size of 3.
    SetResources(node, {{ResourceKind::Memory}, {ResourceKind::I2c, 0x1234567890ull}, {ResourceKind::Spi, 7}});
    ASSERT_EQ(node.rawResources.size(), 3u);
    EXPECT_EQ(node.rawResources[0].Type, CmResourceTypeMemory);
    EXPECT_EQ(node.rawResources[1].u.Connection.Type, CM_RESOURCE_CONNECTION_TYPE_SERIAL_I2C);
    EXPECT_EQ(node.rawResources[1].u.Connection.IdLowPart, 0x34567890u);
    EXPECT_EQ(node.rawResources[1].u.Connection.IdHighPart, 0x12u);
    EXPECT_EQ(node.translatedResources[2].u.Connection.Type, CM_RESOURCE_CONNECTION_TYPE_SERIAL_SPI);
    // An empty spec list is valid and clears what the previous call set.
    SetResources(node, {});
    EXPECT_TRUE(node.rawResources.empty());
}

}  // namespace
}  // namespace vxa::sim
