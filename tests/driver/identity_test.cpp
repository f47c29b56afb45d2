// The child identity built from the node's enumerator and hardware IDs, as
// device add stores it in the function device's record.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/driver/driver_test.h"

namespace vxa::test {
namespace {

// Drives device add with made-up ACPI hardware IDs and reads back the name that the driver leaves
// in the device's record. A parameterized test sets the node's IDs and enumerator and the OS
// version, calls Add(), then compares InstanceName with this prefix plus the row's suffix. Device
// add must succeed even where no identity can be built. A further test makes a memory allocation
// fail partway through the ID list and checks that parsing goes on with the next ID.
const std::u16string kPrefix = u"Sensors\\VxaGNSSLocationSensor";

struct IdentityCase {
    const char* name;
    // No value stands for a property that cannot be read, while an empty list is a property that
    // reads but holds no IDs. Both must end without an identity.
    std::optional<std::vector<std::u16string>> hardwareIds;
    ULONG major;
    ULONG minor;
    std::u16string expectedSuffix;  // empty: no identity
    // Kept last so that rows can leave it out and get ACPI; no value means that the enumerator
    // cannot be read.
    std::optional<std::u16string> enumerator = u"ACPI";
};

class IdentityTest : public DriverTest, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(IdentityTest, BuildsPrefixVendorDeviceRevision)
{
    const IdentityCase& c = GetParam();
    node_.hardwareIds = c.hardwareIds;
    node_.enumeratorName = c.enumerator;
    machine().System().majorVersion = c.major;
    machine().System().minorVersion = c.minor;

    // The version and the node are set before this call because Add() loads the driver and builds
    // the identity in one go.
    ASSERT_EQ(Add(), STATUS_SUCCESS);
    ExpectNoTransientObjects();

    const PFDO_EXTENSION fdo = Fdo();
    if (c.expectedSuffix.empty()) {
        EXPECT_FALSE(fdo->InstanceNameValid);
        // Walks the whole array, not just up to a terminator, so a half-built name left behind
        // would fail the row too.
        for (WCHAR ch : fdo->InstanceName) {
            ASSERT_EQ(ch, 0);
        }
    } else {
        EXPECT_TRUE(fdo->InstanceNameValid);
        EXPECT_EQ(Text(fdo->InstanceName), kPrefix + c.expectedSuffix);
    }
}

using Ids = std::vector<std::u16string>;
using IdentityCallTest = DriverTest;

// The fields may come from different IDs: in LaterIdSuppliesDevice the first ID's device part is
// rejected, yet its revision 0001 is kept and the second ID adds 6180. With no usable revision the
// suffix ends in 0000, except for VXA 6180 on versions 6.2 and 6.3, where it is 0001.
INSTANTIATE_TEST_SUITE_P(
    HardwareIds, IdentityTest,
    ::testing::Values(
        IdentityCase{"FirstIdComplete", Ids{u"ACPI\\VEN_VXA&DEV_6180&REV_0001", u"ACPI\\VEN_VXA&DEV_6180"}, 10, 0,
                     u"_VXA_6180_0001"},
        IdentityCase{"LowerCase", Ids{u"acpi\\ven_vxa&dev_6180&rev_0003"}, 10, 0, u"_VXA_6180_0003"},
        IdentityCase{"NoRevisionOn63", Ids{u"ACPI\\VEN_VXA&DEV_6180"}, 6, 3, u"_VXA_6180_0001"},
        IdentityCase{"NoRevisionOn62", Ids{u"ACPI\\VEN_VXA&DEV_6180"}, 6, 2, u"_VXA_6180_0001"},
        IdentityCase{"NoRevisionOn61", Ids{u"ACPI\\VEN_VXA&DEV_6180"}, 6, 1, u"_VXA_6180_0000"},
        IdentityCase{"NoRevisionOn10", Ids{u"ACPI\\VEN_VXA&DEV_6180"}, 10, 0, u"_VXA_6180_0000"},
        IdentityCase{"OtherChipNoDefault", Ids{u"ACPI\\VEN_ABCD&DEV_1234"}, 6, 3, u"_ABCD_1234_0000"},
        IdentityCase{"VendorTooLong", Ids{u"ACPI\\VEN_ABCDE&DEV_1234"}, 10, 0, u""},
        IdentityCase{"DeviceRunsToSeparatorBeforeRev", Ids{u"ACPI\\VEN_VXA&DEV_6180&SUBSYS_00000000&REV_0001"}, 10,
                     0, u""},
        IdentityCase{"LaterIdSuppliesDevice",
                     Ids{u"ACPI\\VEN_VXA&DEV_6180&SUBSYS_00000000&REV_0001", u"ACPI\\VEN_VXA&DEV_6180"}, 10, 0,
                     u"_VXA_6180_0001"},
        IdentityCase{"LaterIdSuppliesRevision", Ids{u"ACPI\\VEN_VXA&DEV_6180", u"ACPI\\VEN_VXA&DEV_6180&REV_0002"}, 10,
                     0, u"_VXA_6180_0002"},
        IdentityCase{"RevisionTooLong", Ids{u"ACPI\\VEN_VXA&DEV_6180&REV_00012"}, 10, 0, u"_VXA_6180_0000"},
        IdentityCase{"OtherFormsSkipped", Ids{u"ROOT\\VEN_ABCD&DEV_1234", u"ACPI\\VXA6180", u"ACPI\\VEN_VXA&DEV_6180&REV_0005"},
                     10, 0, u"_VXA_6180_0005"},
        IdentityCase{"NoAcpiVendorForm", Ids{u"ACPI\\VXA6180", u"*VXA6180"}, 10, 0, u""},
        IdentityCase{"EmptyVendor", Ids{u"ACPI\\VEN_&DEV_6180&REV_0001"}, 10, 0, u""},
        IdentityCase{"HardwareIdsEmpty", Ids{}, 10, 0, u""},
        IdentityCase{"HardwareIdsUnreadable", std::nullopt, 10, 0, u""},
        IdentityCase{"EnumeratorNotAcpi", Ids{u"ACPI\\VEN_VXA&DEV_6180&REV_0001"}, 10, 0, u"", u"ROOT"},
        IdentityCase{"EnumeratorLowerCase", Ids{u"ACPI\\VEN_VXA&DEV_6180&REV_0001"}, 10, 0, u"_VXA_6180_0001",
                     u"acpi"},
        IdentityCase{"EnumeratorUnreadable", Ids{u"ACPI\\VEN_VXA&DEV_6180&REV_0001"}, 10, 0, u"_VXA_6180_0001",
                     std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// An ID whose upper-cased copy cannot be made is skipped; the next one
// supplies the fields, and every copy is released.
TEST_F(IdentityCallTest, IdentitySkipsIdWithoutCopy)
{
    node_.hardwareIds = Ids{u"ACPI\\VEN_VXA&DEV_6180&REV_0001", u"ACPI\\VEN_ABCD&DEV_1234&REV_0009"};
    // Loading first keeps the failure below for device add; Add() then finds the driver loaded and
    // does not load it again.
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    // With no position or count given, the rule fails just the first matching call after it is
    // added, here the copy of the first ID.
    machine().Faults().AddRule(FaultRule{"WdfMemoryCreate", STATUS_INSUFFICIENT_RESOURCES});
    ASSERT_EQ(Add(), STATUS_SUCCESS);
    EXPECT_EQ(Text(Fdo()->InstanceName), kPrefix + u"_ABCD_1234_0009");
    EXPECT_TRUE(Traced(TRACE_LEVEL_ERROR, "ID skipped"));
    ExpectNoTransientObjects();
}

}  // namespace
}  // namespace vxa::test
