/*
 * Tests the helpers that fill and edit the simulated registry: installing a fresh machine's keys,
 * turning key names into full paths, parsing typed value data, and adding, deleting or denying
 * entries. They work on a plain RegistryStore and a default Board, with no driver or machine
 * behind them. Resolving, parsing and deleting return something that tests false on success and
 * true on an error, so EXPECT_FALSE marks the cases that must work.
 */
#include <gtest/gtest.h>

#include "platform/ntkernel.h"
#include "sim/registry_setup.h"

namespace vxa::sim {
namespace {

TEST(RegistrySetup, AFreshMachineHoldsTheReceiversKeysAndNoRadioKey)
{
    RegistryStore registry;
    const Board board;
    InstallRegistry(registry, board);
    EXPECT_EQ(board.receiver.hardwareKeyPath,
              "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\ACPI\\VXA6180\\0\\Device Parameters");
    EXPECT_TRUE(registry.KeyExists(board.receiver.hardwareKeyPath));
    EXPECT_TRUE(registry.KeyExists(kServiceKeyPath));
    EXPECT_TRUE(registry.KeyExists(kParametersKeyPath));
    EXPECT_FALSE(registry.KeyExists(kRadioKeyPath));
    EXPECT_EQ(registry.CheckOpen(kParametersKeyPath), STATUS_SUCCESS);
    // No configuration value is preset; a test that wants one writes it itself.
    EXPECT_FALSE(registry.GetValue(board.receiver.hardwareKeyPath, "ResourceConfig"));
}

TEST(RegistrySetup, KeysAreFullPathsOrAliases)
{
    const Board board;
    struct Case {
        const char* key;
        const char* path;
    };
    // Aliases match in any letter case and may be followed by a subkey, which is appended to the
    // alias's path. The HKLM forms and full paths need no board.
    const Case cases[] = {
        {"DEVICE", "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\ACPI\\VXA6180\\0\\Device Parameters"},
        {"device", "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\ACPI\\VXA6180\\0\\Device Parameters"},
        {"PARAMETERS", "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\vxagnss\\Parameters"},
        {"RADIO",
         "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\RadioManagement\\Misc\\VxaGnssRadioManager\\Location\\HAL"},
        {"RADIO\\Extra",
         "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\RadioManagement\\Misc\\VxaGnssRadioManager\\Location\\HAL\\Extra"},
        {"HKLM\\SYSTEM\\X", "\\Registry\\Machine\\SYSTEM\\X"},
        {"HKEY_LOCAL_MACHINE\\SYSTEM\\X", "\\Registry\\Machine\\SYSTEM\\X"},
        {"\\Registry\\Machine\\SYSTEM\\X", "\\Registry\\Machine\\SYSTEM\\X"},
    };
    for (const Case& c : cases) {
        std::string path;
        EXPECT_FALSE(ResolveKey(c.key, board, &path)) << c.key;
        // Both sides are normalized, so the test does not depend on the exact spelling that
        // ResolveKey returns.
        EXPECT_EQ(RegistryStore::Normalize(path), RegistryStore::Normalize(c.path)) << c.key;
    }
    // "DEVICES" and "\Registry\MachineX" begin like valid names but run on without a backslash, so
    // a bare prefix match would wrongly take them. The others have an unsupported root, no root,
    // or no text at all.
    for (const char* bad : {"HKCU\\Software", "DEVICES", "\\Registry\\MachineX", "SYSTEM\\X", ""}) {
        std::string path;
        EXPECT_TRUE(ResolveKey(bad, board, &path)) << bad;
    }
}

TEST(RegistrySetup, ValueDataFollowsTheRegAddSyntax)
{
    struct Case {
        const char* type;
        const char* data;
        RegistryValue value;
    };
    // In the multi-string the separator is a backslash and exactly one zero, so
    // "115200\09600\0921600" gives 115200, 9600 and 921600. Binary data is read as pairs of hex
    // digits, and the quadword is stored lowest byte first, so 0x0102030405060708 begins with 8.
    const Case cases[] = {
        {"REG_SZ", "com3", RegistryStore::String(u"com3")},
        {"REG_SZ", "", RegistryStore::String(u"")},
        {"reg_expand_sz", "%x%", RegistryStore::String(u"%x%", REG_EXPAND_SZ)},
        {"REG_MULTI_SZ", "115200\\09600\\0921600", RegistryStore::MultiString({u"115200", u"9600", u"921600"})},
        {"REG_MULTI_SZ", "", RegistryStore::MultiString({})},
        {"REG_DWORD", "10000", RegistryStore::Dword(10000)},
        {"REG_DWORD", "0xFFFFFFFF", RegistryStore::Dword(0xFFFFFFFF)},
        {"REG_BINARY", "000201", RegistryStore::Binary({0x00, 0x02, 0x01})},
        {"REG_BINARY", "", RegistryStore::Binary({})},
        {"REG_NONE", "ff", RegistryValue{REG_NONE, {0xFF}}},
        {"REG_QWORD", "0x0102030405060708", RegistryValue{REG_QWORD, {8, 7, 6, 5, 4, 3, 2, 1}}},
    };
    for (const Case& c : cases) {
        RegistryValue value;
        ASSERT_FALSE(ParseRegData(c.type, c.data, &value)) << c.type << " " << c.data;
        EXPECT_EQ(value.type, c.value.type) << c.type << " " << c.data;
        EXPECT_EQ(value.data, c.value.data) << c.type << " " << c.data;
    }
    // A NUL inside the data separates items as "\0" does.
    RegistryValue split;
    // The length is given because a plain C string would end at the NUL and lose the "b".
    ASSERT_FALSE(ParseRegData("REG_MULTI_SZ", std::string_view("a\0b", 3), &split));
    EXPECT_EQ(split.data, RegistryStore::MultiString({u"a", u"b"}).data);

    // 4294967296 is 2 to the 32nd, one more than a DWORD holds, and a lone "0" is half a byte.
    // Empty data is an error for a number, though the strings and binary above accept it.
    for (auto [type, data] : {std::pair{"REG_DWORD", "-1"}, {"REG_DWORD", "4294967296"}, {"REG_DWORD", ""},
                              {"REG_BINARY", "0"}, {"REG_BINARY", "zz"}, {"REG_QWORD", "x"}, {"REG_FOO", "1"}}) {
        RegistryValue value;
        EXPECT_TRUE(ParseRegData(type, data, &value)) << type << " " << data;
    }
}

TEST(RegistrySetup, AddDeleteAndDenyWorkOnTheStore)
{
    RegistryStore registry;
    const std::string radio = kRadioKeyPath;
    // The store starts empty, so adding one value must also create its key and the keys above it.
    RegAdd(registry, radio, "DelayComClose", RegistryStore::Dword(10));
    EXPECT_TRUE(registry.KeyExists(radio));
    EXPECT_TRUE(registry.KeyExists("\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\RadioManagement"));
    ASSERT_TRUE(registry.GetValue(radio, "DelayComClose"));
    EXPECT_EQ(registry.GetValue(radio, "DelayComClose")->data, RegistryStore::Dword(10).data);

    // A value added without data still exists, with the type REG_SZ.
    RegAdd(registry, radio, "Empty", std::nullopt);
    EXPECT_EQ(registry.GetValue(radio, "Empty")->type, static_cast<ULONG>(REG_SZ));

    EXPECT_FALSE(RegDelete(registry, radio, std::string("DelayComClose")));
    EXPECT_FALSE(registry.GetValue(radio, "DelayComClose"));
    EXPECT_EQ(RegDelete(registry, radio, std::string("DelayComClose")), "no value 'DelayComClose' under " + radio);
    // Without a value name the whole key is deleted, even though "Empty" is still in it. A second
    // delete finds no key and reports an error.
    EXPECT_FALSE(RegDelete(registry, radio, std::nullopt));
    EXPECT_FALSE(registry.KeyExists(radio));
    EXPECT_TRUE(RegDelete(registry, radio, std::nullopt));

    // Nothing created this key before, so denying it also brings it into being: it exists, but
    // opening it fails.
    RegDeny(registry, kParametersKeyPath);
    EXPECT_TRUE(registry.KeyExists(kParametersKeyPath));
    EXPECT_EQ(registry.CheckOpen(kParametersKeyPath), STATUS_ACCESS_DENIED);
}

}  // namespace
}  // namespace vxa::sim
