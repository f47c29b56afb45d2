// The registry store, .reg import, and the kernel's registry queries.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/host/framework.h"
#include "platform/host/registry.h"
#include "platform/host/text.h"
#include "platform/ntkernel.h"
#include "tests/support/fixture.h"

namespace vxa::test {
namespace {

// Exercises the registry store on its own, through .reg import, and through the kernel query
// routines that read it. The fixture tests create or change keys with machine().Registry(), run a
// query table or a handle query, and then compare the status and the buffers that were filled. The
// store tests build their own RegistryStore, so they need no machine and share nothing. Query
// tables are arrays whose zeroed last entry marks the end, so each is declared one entry longer
// than what it asks for.
const std::string kRadio =
    "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\RadioManagement\\Misc\\VxaGnssRadioManager\\Location\\HAL";
const std::u16string kRadioPath = ToUtf16(kRadio);
// Preloaded into the output variables. It differs from the 10000 and 1 that the tests store, so a
// variable still holding it was not filled from the registry.
constexpr ULONG kSentinel = 0x0FFFFFFF;

class RegistryQueryTest : public MachineTest {
protected:
    // The base set-up has to come first because the next line already uses machine(). Each test
    // here starts with the key present but without values, so a test that needs the key missing
    // must delete it.
    void SetUp() override
    {
        MachineTest::SetUp();
        machine().Registry().CreateKey(kRadio);
    }

    // The driver's three-DWORD query: direct, type-checked, each default
    // being the variable itself.
    NTSTATUS QueryDwords(ULONG relativeTo = RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL)
    {
        // Three entries are filled below, and the zeroed fourth ends the table. Without it the
        // query would read past the array.
        RTL_QUERY_REGISTRY_TABLE table[4] = {};
        const char16_t* names[] = {u"DelayGpioWrite", u"DelayComClose", u"FlushUARTOnOpen"};
        for (int i = 0; i < 3; ++i) {
            // Refilled on every call, so a second query in one test cannot pass on what the first
            // one left behind.
            values_[i] = kSentinel;
            table[i].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK;
            table[i].Name = const_cast<PWSTR>(names[i]);
            table[i].EntryContext = &values_[i];
            // Two types share this field: the type the stored value must have sits in the top
            // byte, and the type of the default in the low bits. With REG_DWORD being 4 and the
            // shift 24, the result is 0x04000004.
            table[i].DefaultType = (REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) | REG_DWORD;
            // The same address as EntryContext, so a missing value copies the variable onto itself
            // and the sentinel survives.
            table[i].DefaultData = &values_[i];
            table[i].DefaultLength = sizeof(ULONG);
        }
        return RtlQueryRegistryValuesEx(relativeTo, kRadioPath.c_str(), table, nullptr, nullptr);
    }

    // Indexed in the order of the names in QueryDwords: 0 is DelayGpioWrite, 1 is DelayComClose, 2
    // is FlushUARTOnOpen.
    ULONG values_[3] = {};
};

TEST_F(RegistryQueryTest, DirectDwordsWithTheirOwnDefaults)
{
    // DelayGpioWrite is left unset on purpose, so a single query covers both a missing value and
    // present ones.
    machine().Registry().SetValue(kRadio, "DelayComClose", RegistryStore::Dword(10000));
    machine().Registry().SetValue(kRadio, "flushuartonopen", RegistryStore::Dword(1));  // names ignore case
    EXPECT_EQ(QueryDwords(), STATUS_SUCCESS);
    EXPECT_EQ(values_[0], kSentinel) << "absent: the default is the variable itself";
    EXPECT_EQ(values_[1], 10000u);
    EXPECT_EQ(values_[2], 1u);
}

TEST_F(RegistryQueryTest, TypeCheckRefusesAnotherType)
{
    machine().Registry().SetValue(kRadio, "DelayComClose", RegistryStore::String(u"10"));
    EXPECT_EQ(QueryDwords(), STATUS_OBJECT_TYPE_MISMATCH);
    // Four bytes, just as long as a DWORD. The refusal therefore comes from the type and not from
    // the size.
    machine().Registry().SetValue(kRadio, "DelayComClose", RegistryStore::Binary({1, 0, 0, 0}));
    EXPECT_EQ(QueryDwords(), STATUS_OBJECT_TYPE_MISMATCH);
}

TEST_F(RegistryQueryTest, OptionalMissingKeySucceedsAndTouchesNothing)
{
    // Removes the key that SetUp made. The same missing key then gives success or an error
    // depending on RTL_REGISTRY_OPTIONAL alone.
    machine().Registry().DeleteKey(kRadio);
    EXPECT_EQ(QueryDwords(), STATUS_SUCCESS);
    EXPECT_EQ(values_[1], kSentinel);
    EXPECT_EQ(QueryDwords(RTL_REGISTRY_ABSOLUTE), STATUS_OBJECT_NAME_NOT_FOUND) << "not optional";
}

// The optional flag forgives only a key that is missing. A key that exists but may not be opened
// still has to fail, so a caller never mistakes a denial for defaults.
TEST_F(RegistryQueryTest, DeniedKeyFailsEvenWhenOptional)
{
    machine().Registry().Deny(kRadio);
    EXPECT_EQ(QueryDwords(), STATUS_ACCESS_DENIED);
}

TEST_F(RegistryQueryTest, BothRoutinesAreFaultPointsByRelativeTo)
{
    // The rule compares the whole relativeTo value, flag included. The first query below passes
    // RTL_REGISTRY_ABSOLUTE alone, so it goes through and does not use up the rule; its values are
    // all absent and take their defaults. The second passes both bits and gets the injected
    // status.
    machine().Faults().AddRule({"RtlQueryRegistryValuesEx", STATUS_INSUFFICIENT_RESOURCES, 1, 1,
                                std::make_pair("relativeTo", RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL)});
    EXPECT_EQ(QueryDwords(RTL_REGISTRY_ABSOLUTE), STATUS_SUCCESS) << "another relativeTo is not matched";
    EXPECT_EQ(QueryDwords(), STATUS_INSUFFICIENT_RESOURCES);
}

// The key exists and only the value is missing. RTL_QUERY_REGISTRY_REQUIRED turns that absence
// into an error, where the entries of QueryDwords fall back to a default.
TEST_F(RegistryQueryTest, RequiredValueMustBeThere)
{
    ULONG value = 0;
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED;
    table[0].Name = const_cast<PWSTR>(u"AsicBaudRate");
    table[0].EntryContext = &value;
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kRadioPath.c_str(), table, nullptr, nullptr),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(RegistryQueryTest, DirectStringsFillACountedStringOrGetABuffer)
{
    machine().Registry().SetValue(kRadio, "Port", RegistryStore::String(u"COM3"));
    WCHAR buffer[8];
    // MaximumLength is in bytes: 16 here, while "COM3" takes 8, so a terminator fits at index 4.
    UNICODE_STRING existing = {0, sizeof(buffer), buffer};
    // A null Buffer asks the query to allocate one, which the caller then owns and must free.
    UNICODE_STRING allocated = {0, 0, nullptr};
    WCHAR tiny[2];
    // Only 4 bytes, too few for the 8 of "COM3".
    UNICODE_STRING small = {0, sizeof(tiny), tiny};
    RTL_QUERY_REGISTRY_TABLE table[3] = {};
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
    table[0].Name = const_cast<PWSTR>(u"Port");
    table[0].EntryContext = &existing;
    table[1].Flags = RTL_QUERY_REGISTRY_DIRECT;
    table[1].Name = const_cast<PWSTR>(u"Port");
    table[1].EntryContext = &allocated;
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kRadioPath.c_str(), table, nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(FromCounted(existing), u"COM3");
    EXPECT_EQ(buffer[4], 0) << "terminated when there is room";
    EXPECT_EQ(FromCounted(allocated), u"COM3");
    // Has to come before the pool check, which would otherwise find the allocated buffer still
    // live.
    RtlFreeUnicodeString(&allocated);
    EXPECT_TRUE(machine().Pool().Live().empty());

    table[0].EntryContext = &small;
    // Turns the second entry into the end of the table, so only the small string is queried and
    // nothing new is allocated.
    table[1] = {};
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kRadioPath.c_str(), table, nullptr, nullptr),
              STATUS_BUFFER_TOO_SMALL);
}

TEST_F(RegistryQueryTest, RoutinesSeeEachStringOfAMultiStringAndTheTableEndsAtAnEmptyEntry)
{
    machine().Registry().SetValue(kRadio, "AsicBaudRate", RegistryStore::MultiString({u"115200", u"921600"}));
    // Present in the store so that a walk running past the end of the table would find it, call
    // the routine, and fail the name check.
    machine().Registry().SetValue(kRadio, "Later", RegistryStore::Dword(1));
    std::vector<std::u16string> seen;
    // The lambda captures nothing, which lets it convert to a plain function pointer. It reaches
    // the result vector through the context argument instead.
    auto routine = [](PWSTR name, ULONG type, PVOID data, ULONG length, PVOID context, PVOID) -> NTSTATUS {
        auto* out = static_cast<std::vector<std::u16string>*>(context);
        // The stored type is REG_MULTI_SZ, but the routine is called once per string and sees each
        // one as REG_SZ.
        EXPECT_EQ(type, REG_SZ);
        EXPECT_EQ(std::u16string(name), u"AsicBaudRate");
        // The length is in bytes and includes the terminator: "115200" arrives as 14, and 14 / 2 -
        // 1 gives its 6 characters.
        out->emplace_back(static_cast<const char16_t*>(data), length / sizeof(WCHAR) - 1);
        return STATUS_SUCCESS;
    };
    RTL_QUERY_REGISTRY_TABLE table[3] = {};
    table[0].QueryRoutine = routine;
    table[0].Name = const_cast<PWSTR>(u"AsicBaudRate");
    // table[1] ends the table; table[2] is never looked at.
    table[2].QueryRoutine = routine;
    table[2].Name = const_cast<PWSTR>(u"Later");
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kRadioPath.c_str(), table, &seen, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(seen, (std::vector<std::u16string>{u"115200", u"921600"}));
}

TEST_F(RegistryQueryTest, RelativeKeysAndSubkeys)
{
    const std::string service = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\vxagnss\\Parameters";
    machine().Registry().SetValue(service, "ResourceConfig", RegistryStore::Dword(3));
    ULONG value = 0;
    RTL_QUERY_REGISTRY_TABLE table[3] = {};
    // A subkey entry reads no value itself. It moves the entries after it to Parameters below the
    // starting key, so the order of these two entries matters.
    table[0].Flags = RTL_QUERY_REGISTRY_SUBKEY;
    table[0].Name = const_cast<PWSTR>(u"Parameters");
    table[1].Flags = RTL_QUERY_REGISTRY_DIRECT;
    table[1].Name = const_cast<PWSTR>(u"ResourceConfig");
    table[1].EntryContext = &value;
    // The path is relative to the Services key, so u"vxagnss" plus the subkey entry leads to the
    // full path stored above.
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"vxagnss", table, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(value, 3u);
}

TEST_F(MachineTest, ValueQueriesByHandleAndTheDeviceKey)
{
    const std::string hardwareKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\ACPI\\PNP0501\\1\\Device Parameters";
    machine().Registry().SetValue(hardwareKey, "PortName", RegistryStore::String(u"COM3"));
    PhysicalDevice node;
    node.hardwareKeyPath = hardwareKey;
    DEVICE_OBJECT pdo = {};
    // The device object points at node rather than holding a copy, so the later changes to
    // node.hardwareKeyPath take effect at the next open.
    pdo.PlatformData = &node;

    HANDLE key = nullptr;
    ASSERT_EQ(IoOpenDeviceRegistryKey(&pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key), STATUS_SUCCESS);
    std::u16string nameText = u"PortName";
    // Both lengths are bytes without the terminator: 8 characters make 16.
    UNICODE_STRING name = {static_cast<USHORT>(nameText.size() * 2), static_cast<USHORT>(nameText.size() * 2),
                           nameText.data()};
    // Full information: name, then the data at the next ULONG boundary.
    alignas(8) UCHAR record[64];
    ULONG needed = 0;
    ASSERT_EQ(ZwQueryValueKey(key, &name, KeyValueFullInformation, record, sizeof(record), &needed), STATUS_SUCCESS);
    const auto* full = reinterpret_cast<const KEY_VALUE_FULL_INFORMATION*>(record);
    EXPECT_EQ(full->Type, REG_SZ);
    // The fixed part is five ULONGs, 20 bytes. The 16-byte name ends at 36, already a ULONG
    // boundary, so the data starts there. "COM3" with its terminator is 10 bytes, and 36 + 10
    // gives the 46 in needed.
    EXPECT_EQ(full->NameLength, 16u);
    EXPECT_EQ(full->DataOffset, 36u);
    EXPECT_EQ(full->DataLength, 10u);
    EXPECT_EQ(needed, 46u);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(record + full->DataOffset)), u"COM3");

    // 40 bytes hold the fixed part and the name but not all of the data, so this is an overflow
    // with the fixed part filled in. The 8 bytes tried next cannot hold even the fixed part, which
    // is a different status, yet needed is still reported.
    EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValueFullInformation, record, 40, &needed), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(full->DataLength, 10u) << "the fixed part tells what is needed";
    EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValueFullInformation, record, 8, &needed), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(needed, 46u);
    ASSERT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, record, sizeof(record), &needed),
              STATUS_SUCCESS);
    // The partial form carries no name, so its size is the header and the 10 data bytes alone.
    EXPECT_EQ(needed, KEY_VALUE_PARTIAL_INFORMATION_HEADER + 10);

    std::u16string missingText = u"DosDeviceName";
    UNICODE_STRING missing = {static_cast<USHORT>(missingText.size() * 2), static_cast<USHORT>(missingText.size() * 2),
                              missingText.data()};
    EXPECT_EQ(ZwQueryValueKey(key, &missing, KeyValuePartialInformation, record, sizeof(record), &needed),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    // The second close is deliberate: a closed handle must be dead for closing and for queries
    // alike.
    EXPECT_EQ(ZwClose(key), STATUS_INVALID_HANDLE);
    EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, record, sizeof(record), &needed),
              STATUS_INVALID_HANDLE);

    machine().Registry().Deny(hardwareKey);
    EXPECT_EQ(IoOpenDeviceRegistryKey(&pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key), STATUS_ACCESS_DENIED);
    // An empty path means the device has no hardware key, which is reported as not found rather
    // than as the denial set just above.
    node.hardwareKeyPath.clear();
    EXPECT_EQ(IoOpenDeviceRegistryKey(&pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key), STATUS_OBJECT_NAME_NOT_FOUND);
    // Zeroed, so its PlatformData is null and it does not count as a physical device.
    DEVICE_OBJECT notPhysical = {};
    EXPECT_EQ(IoOpenDeviceRegistryKey(&notPhysical, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key),
              STATUS_INVALID_DEVICE_REQUEST);
    machine().Faults().AddRule({"IoOpenDeviceRegistryKey", 0, 1, 1, std::make_pair("access", KEY_READ)});
    // This key exists as a parent of the one created at the start, and it is not the denied one.
    // The not-found status can therefore come only from the fault rule, which names status 0 and
    // leaves the failure to the routine.
    node.hardwareKeyPath = "\\Registry\\Machine\\System";
    EXPECT_EQ(IoOpenDeviceRegistryKey(&pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key), STATUS_OBJECT_NAME_NOT_FOUND);
    // None of the failed opens may leave a handle behind, and the one that succeeded was closed
    // above.
    EXPECT_TRUE(machine().KeyHandles().OpenKeys().empty());
}

TEST(RegistryStoreTest, KeysIgnoreCaseAndComeWithTheirParents)
{
    RegistryStore store;
    // Setting a value creates its key and all the parents on the way, which the checks below rely
    // on.
    store.SetValue("HKLM\\SYSTEM\\CurrentControlSet\\Services\\vxagnss\\Parameters", "ResSeqEnforceCriteria",
                   RegistryStore::Binary({1}));
    EXPECT_TRUE(store.KeyExists("\\registry\\machine\\system\\currentcontrolset\\services\\VXAGNSS"));
    EXPECT_TRUE(store.KeyExists("HKEY_LOCAL_MACHINE\\SYSTEM"));
    // Lists direct children only, so Parameters does not appear, and the name keeps the case it
    // was created with.
    EXPECT_EQ(store.SubKeys("HKLM\\SYSTEM\\CurrentControlSet\\Services"), std::vector<std::string>{"vxagnss"});
    EXPECT_EQ(RegistryStore::Normalize("HKLM\\\\A\\B\\"), "\\Registry\\Machine\\A\\B");

    // A sibling sharing its leading text with the key about to be deleted. Deletion has to stop at
    // a backslash boundary, not at a matching prefix.
    store.CreateKey("HKLM\\SYSTEM\\CurrentControlSet\\Services\\vxagnss extra");
    store.DeleteKey("HKLM\\SYSTEM\\CurrentControlSet\\Services\\vxagnss");
    EXPECT_FALSE(store.KeyExists("HKLM\\SYSTEM\\CurrentControlSet\\Services\\vxagnss\\Parameters"));
    EXPECT_TRUE(store.KeyExists("HKLM\\SYSTEM\\CurrentControlSet\\Services\\vxagnss extra"))
        << "a key that only starts with the same text stays";
    EXPECT_EQ(store.CheckOpen("HKLM\\SYSTEM\\Nowhere"), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST(RegistryStoreTest, ImportsRegFiles)
{
    RegistryStore store;
    // Beyond plain values, the text has a hex list continued on the next line by a backslash, a
    // value set and then removed with a minus sign, and a subkey created by one header and deleted
    // by the next.
    const std::string text = "Windows Registry Editor Version 5.00\r\n"
                             "\r\n"
                             "; the receiver's configuration\r\n"
                             "[HKEY_LOCAL_MACHINE\\SYSTEM\\Test]\r\n"
                             "@=\"default\"\r\n"
                             "\"Path\"=\"C:\\\\gps \\\"quoted\\\"\"\r\n"
                             "\"Delay\"=dword:00002710\r\n"
                             "\"Config\"=hex:00,02,\\\r\n"
                             "  01\r\n"
                             "\"Rates\"=hex(7):31,00,00,00,32,00,00,00,00,00\r\n"
                             "\"Expand\"=hex(2):25,00,00,00\r\n"
                             "\"Big\"=hex(b):01,00,00,00,00,00,00,00\r\n"
                             "\"Gone\"=\"soon\"\r\n"
                             "\"Gone\"=-\r\n"
                             "[HKEY_LOCAL_MACHINE\\SYSTEM\\Test\\Sub]\r\n"
                             "[-HKEY_LOCAL_MACHINE\\SYSTEM\\Test\\Sub]\r\n";
    ASSERT_EQ(store.ImportRegText(text), std::nullopt);
    const std::string key = "HKLM\\SYSTEM\\Test";
    // The @ entry is the key's default value, stored under an empty name.
    EXPECT_EQ(store.GetValue(key, "")->data, RegistryStore::String(u"default").data);
    EXPECT_EQ(store.GetValue(key, "Path")->data, RegistryStore::String(u"C:\\gps \"quoted\"").data);
    // The digits after dword: are hexadecimal, and 0x2710 is 10000.
    EXPECT_EQ(store.GetValue(key, "Delay")->data, RegistryStore::Dword(10000).data);
    EXPECT_EQ(store.GetValue(key, "Config")->type, REG_BINARY);
    EXPECT_EQ(store.GetValue(key, "Config")->data, (std::vector<UCHAR>{0, 2, 1}));
    EXPECT_EQ(store.GetValue(key, "Rates")->type, REG_MULTI_SZ);
    // The ten bytes are "1" and its terminator, "2" and its terminator, then one more 16-bit zero
    // to end the list. The number in hex(n) is the value type, itself hexadecimal: 7 here, and b
    // for REG_QWORD.
    EXPECT_EQ(store.GetValue(key, "Rates")->data, RegistryStore::MultiString({u"1", u"2"}).data);
    EXPECT_EQ(store.GetValue(key, "Expand")->type, REG_EXPAND_SZ);
    EXPECT_EQ(store.GetValue(key, "Big")->type, REG_QWORD);
    EXPECT_FALSE(store.GetValue(key, "Gone").has_value());
    EXPECT_FALSE(store.KeyExists(key + "\\Sub"));

    // The old format keeps its multi-strings as 8-bit text.
    ASSERT_EQ(store.ImportRegText("REGEDIT4\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Old]\n\"Rates\"=hex(7):31,00,32,00,00\n"),
              std::nullopt);
    EXPECT_EQ(store.GetValue("HKLM\\SYSTEM\\Old", "Rates")->data, RegistryStore::MultiString({u"1", u"2"}).data);

    // UTF-16 files, as the registry editor writes them.
    const std::u16string wide = u"\uFEFFWindows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Wide]\r\n"
                                u"\"Name\"=\"\u00E9\"\r\n";
    std::string bytes;
    for (const char16_t c : wide) {
        // Low byte first, so the leading U+FEFF becomes the bytes FF FE by which the importer can
        // recognise UTF-16.
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    ASSERT_EQ(store.ImportRegText(bytes), std::nullopt);
    EXPECT_EQ(store.GetValue("HKLM\\SYSTEM\\Wide", "Name")->data, RegistryStore::String(u"\u00E9").data);
}

struct BadReg {
    const char* text;
    // Only the beginning of the expected message, so the wording after it is free to change.
    const char* error;
};

class BadRegTest : public ::testing::TestWithParam<BadReg> {};

TEST_P(BadRegTest, NamesTheLineAndChangesNothing)
{
    RegistryStore store;
    const auto error = store.ImportRegText(GetParam().text);
    ASSERT_TRUE(error.has_value());
    // rfind with position 0 can match only at the very start, which makes this a "starts with"
    // test.
    EXPECT_EQ(error->rfind(GetParam().error, 0), 0u) << *error;
    // In several cases a good header for this key comes before the bad line. The key must still be
    // missing, so an import applies either completely or not at all.
    EXPECT_FALSE(store.KeyExists("HKLM\\SYSTEM\\T"));
}

INSTANTIATE_TEST_SUITE_P(
    Errors, BadRegTest,
    ::testing::Values(BadReg{"[HKEY_LOCAL_MACHINE\\SYSTEM\\T]\n", "line 1: expected"},
                      BadReg{"REGEDIT4\n[HKEY_LOCAL_MACHINE\\SYSTEM\\T]\n\"A\"=dword:123456789\n", "line 3: dword:"},
                      BadReg{"REGEDIT4\n[HKEY_LOCAL_MACHINE\\SYSTEM\\T]\n\"A\"=hex:0g\n", "line 3: \"0g\""},
                      BadReg{"REGEDIT4\n[HKEY_LOCAL_MACHINE\\SYSTEM\\T]\n\"A\"=\"open\n", "line 3: unterminated"},
                      BadReg{"REGEDIT4\n[HKEY_LOCAL_MACHINE\\SYSTEM\\T]\n\"A\"=\"C:\\x\"\n", "line 3: a backslash"},
                      BadReg{"REGEDIT4\n\n\"A\"=\"x\"\n", "line 3: a value outside any key"},
                      BadReg{"REGEDIT4\n[HKEY_CURRENT_USER\\T]\n", "line 2: unknown root key"},
                      BadReg{"REGEDIT4\n[HKEY_LOCAL_MACHINE\\SYSTEM\\T]\n\"A\"=number\n", "line 3: unknown value data"},
                      BadReg{"REGEDIT4\n[HKEY_LOCAL_MACHINE\\SYSTEM\\T]\n\"A\"=hex:01,\\\n02,,03\n",
                             "line 3: \"\" is not a byte"}));

}  // namespace
}  // namespace vxa::test
