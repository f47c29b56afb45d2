// Registry-key objects: opening keys (absolute, relative, the device's
// hardware key, denied, injected failures by access) and the value queries.
#include <cstring>

#include "platform/host/text.h"
#include "tests/platform/framework_fixture.h"

namespace vxa::test {
namespace {

// Seeds the test machine's registry with one key of known values, then queries it through a
// framework handle that stays open for the test. Set-up writes the values first, loads the driver
// and opens the handle through Open, which checks the status of each open against the one the
// caller expects. The handle is shared state: tear-down closes it unless it is null, so a test
// that closes it early must also clear it. The last test works from inside the device-add callback
// instead, where the hardware key can be opened before and after the device exists.
constexpr const char16_t* kKey = u"\\Registry\\Machine\\SOFTWARE\\Tiny";

class FrameworkRegistry : public FrameworkTest {
protected:
    void SetUp() override
    {
        FrameworkTest::SetUp();
        auto& registry = machine().Registry();
        // The store takes UTF-8 names while the framework calls take UTF-16, so one constant
        // serves both through this conversion.
        std::string key = ToUtf8(kKey);
        registry.CreateKey(key);
        registry.SetValue(key, "Sequence", RegistryStore::Binary({0, 2, 1}));
        registry.SetValue(key, "Name", RegistryStore::String(u"com3"));
        registry.SetValue(key, "Rates", RegistryStore::MultiString({u"115200", u"921600"}));
        registry.SetValue(key, "Delay", RegistryStore::Dword(250));
        registry.CreateKey(key + "\\Sub");
        Load();
        key_ = Open(nullptr, kKey);
        // A fatal failure in set-up skips the test body, but tear-down still runs, which is why it
        // checks for null.
        ASSERT_NE(key_, nullptr);
    }

    void TearDown() override
    {
        if (key_ != nullptr) {
            WdfRegistryClose(key_);
        }
        FrameworkTest::TearDown();
    }

    // The handle starts as null, so a test for a failing open can check both the status and that
    // no handle came back. Access defaults to reading and the expected status to success, which
    // keeps the ordinary call short.
    WDFKEY Open(WDFKEY parent, const char16_t* name, ACCESS_MASK access = KEY_READ,
                NTSTATUS expected = STATUS_SUCCESS, PWDF_OBJECT_ATTRIBUTES attributes = nullptr)
    {
        UNICODE_STRING counted = Counted(name);
        WDFKEY key = nullptr;
        EXPECT_EQ(WdfRegistryOpenKey(parent, &counted, access, attributes, &key), expected);
        return key;
    }

    WDFKEY key_ = nullptr;
};

TEST_F(FrameworkRegistry, QueryValueCopiesWhatFitsAndSaysWhatIsNeeded)
{
    UNICODE_STRING name = Counted(u"Sequence");
    // The nines are markers. The value has three bytes, so the fourth must still be 9 after a copy
    // into this four-byte buffer.
    UCHAR bytes[4] = {9, 9, 9, 9};
    ULONG length = 0;
    ULONG type = 0;
    ASSERT_EQ(WdfRegistryQueryValue(key_, &name, 4, bytes, &length, &type), STATUS_SUCCESS);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(type, static_cast<ULONG>(REG_BINARY));
    EXPECT_EQ(std::vector<UCHAR>(bytes, bytes + 4), (std::vector<UCHAR>{0, 2, 1, 9}));

    UCHAR small[2] = {7, 7};
    // Cleared so that the 3 checked below has to come from the failing call, which reports the
    // needed size even though it copies nothing.
    length = 0;
    EXPECT_EQ(WdfRegistryQueryValue(key_, &name, 2, small, &length, &type), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(small[0], 7);  // nothing copied

    UNICODE_STRING missing = Counted(u"Missing");
    EXPECT_EQ(WdfRegistryQueryValue(key_, &missing, 4, bytes, &length, &type), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(FrameworkRegistry, QueryUnicodeString)
{
    UNICODE_STRING name = Counted(u"Name");
    USHORT length = 0;
    // A null output string asks for the size alone and counts as success.
    ASSERT_EQ(WdfRegistryQueryUnicodeString(key_, &name, &length, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(length, 10u);  // four characters and the stored terminator

    WCHAR buffer[8] = {};
    // Room for 8 bytes holds the four characters but not the terminator. The stored value needs
    // 10, so the query overflows instead of returning unterminated text.
    UNICODE_STRING value{0, 8, buffer};
    EXPECT_EQ(WdfRegistryQueryUnicodeString(key_, &name, &length, &value), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(length, 10u);

    // Eight characters of two bytes give 16, enough for the 10 needed. The resulting length is 8
    // because a counted string leaves its terminator out.
    value.MaximumLength = sizeof(buffer);
    ASSERT_EQ(WdfRegistryQueryUnicodeString(key_, &name, &length, &value), STATUS_SUCCESS);
    EXPECT_EQ(value.Length, 8u);
    EXPECT_EQ(FromCounted(value), u"com3");

    UNICODE_STRING dword = Counted(u"Delay");
    EXPECT_EQ(WdfRegistryQueryUnicodeString(key_, &dword, &length, &value), STATUS_OBJECT_TYPE_MISMATCH);
    UNICODE_STRING missing = Counted(u"Missing");
    EXPECT_EQ(WdfRegistryQueryUnicodeString(key_, &missing, &length, nullptr), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(length, 0u);
}

TEST_F(FrameworkRegistry, QueryULong)
{
    UNICODE_STRING name = Counted(u"Delay");
    ULONG value = 0;
    ASSERT_EQ(WdfRegistryQueryULong(key_, &name, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 250u);
    // A stored value of another type is refused, not converted: these three bytes must not be read
    // as a number.
    UNICODE_STRING binary = Counted(u"Sequence");
    EXPECT_EQ(WdfRegistryQueryULong(key_, &binary, &value), STATUS_OBJECT_TYPE_MISMATCH);
}

TEST_F(FrameworkRegistry, MultiStringItemsBecomeStringsOfTheCollection)
{
    UNICODE_STRING name = Counted(u"Rates");
    WDFCOLLECTION collection = nullptr;
    ASSERT_EQ(WdfCollectionCreate(nullptr, &collection), STATUS_SUCCESS);
    // With null attributes the collection becomes the parent of the new strings, so deleting it
    // deletes them too.
    ASSERT_EQ(WdfRegistryQueryMultiString(key_, &name, nullptr, collection), STATUS_SUCCESS);
    ASSERT_EQ(WdfCollectionGetCount(collection), 2u);
    std::vector<std::u16string> texts;
    for (ULONG i = 0; i < 2; ++i) {
        UNICODE_STRING text{};
        // The collection hands back untyped object handles. The cast is valid because this query
        // adds nothing but strings.
        WdfStringGetUnicodeString(reinterpret_cast<WDFSTRING>(WdfCollectionGetItem(collection, i)), &text);
        texts.push_back(FromCounted(text));
    }
    EXPECT_EQ(texts, (std::vector<std::u16string>{u"115200", u"921600"}));
    WdfObjectDelete(WdfObjectFromHandle(collection));
    EXPECT_EQ(LiveCount("WDFSTRING"), 0u);  // they belonged to the collection

    // Parented elsewhere, they outlive the collection.
    ASSERT_EQ(WdfCollectionCreate(nullptr, &collection), STATUS_SUCCESS);
    // The key is now the parent and the collection merely references the strings. Deleting the
    // collection drops those references, and closing the key is what ends the strings.
    WDF_OBJECT_ATTRIBUTES toKey = AttributesWithParent(WdfObjectFromHandle(key_));
    ASSERT_EQ(WdfRegistryQueryMultiString(key_, &name, &toKey, collection), STATUS_SUCCESS);
    WdfObjectDelete(WdfObjectFromHandle(collection));
    EXPECT_EQ(LiveCount("WDFSTRING"), 2u);
    WdfRegistryClose(key_);
    // Tear-down would otherwise close the same handle a second time.
    key_ = nullptr;
    EXPECT_EQ(LiveCount("WDFSTRING"), 0u);
}

TEST_F(FrameworkRegistry, MultiStringOfAnotherTypeAddsNothing)
{
    UNICODE_STRING name = Counted(u"Name");
    WDFCOLLECTION collection = nullptr;
    ASSERT_EQ(WdfCollectionCreate(nullptr, &collection), STATUS_SUCCESS);
    EXPECT_EQ(WdfRegistryQueryMultiString(key_, &name, nullptr, collection),
              STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(WdfCollectionGetCount(collection), 0u);
    WdfObjectDelete(WdfObjectFromHandle(collection));
}

TEST_F(FrameworkRegistry, OpeningKeys)
{
    WDFKEY sub = Open(key_, u"Sub");
    EXPECT_NE(sub, nullptr);
    WdfRegistryClose(sub);
    EXPECT_EQ(Open(key_, u"Absent", KEY_READ, STATUS_OBJECT_NAME_NOT_FOUND), nullptr);
    // Without a parent key the name has to be a full path from the registry root, so this relative
    // one is rejected as a bad name and not as a missing key.
    EXPECT_EQ(Open(nullptr, u"SOFTWARE\\Tiny", KEY_READ, STATUS_OBJECT_NAME_INVALID), nullptr);
    // The same subkey opened a moment ago, so the refusal below comes from this rule and not from
    // a missing key.
    machine().Registry().Deny(ToUtf8(kKey) + "\\Sub");
    EXPECT_EQ(Open(key_, u"Sub", KEY_READ, STATUS_ACCESS_DENIED), nullptr);
    // Failed opens must leave no key object behind; the one counted is the fixture's.
    EXPECT_EQ(LiveCount("WDFKEY"), 1u);
}

TEST_F(FrameworkRegistry, QueryThroughAClosedKeyIsUseAfterDelete)
{
    ExpectBreach("ObjectDelete");
    WDFKEY sub = Open(key_, u"Sub");
    WdfRegistryClose(sub);
    ULONG value = 0;
    UNICODE_STRING name = Counted(u"Delay");
    // Sub has no Delay value, but the closed handle is noticed before any lookup, so the status
    // speaks of the handle and not of the name.
    EXPECT_EQ(WdfRegistryQueryULong(sub, &name, &value), STATUS_INVALID_HANDLE);
}

TEST_F(FrameworkRegistry, InjectedOpenFailureByDesiredAccess)
{
    FaultRule rule{"WdfRegistryOpenKey", STATUS_ACCESS_DENIED};
    rule.times = 0;  // every matching open
    // Narrows the rule to opens that ask for KEY_READ. The later open with STANDARD_RIGHTS_ALL
    // does not match and goes through to the real key.
    rule.argument = std::make_pair(std::string("access"), ULONGLONG{KEY_READ});
    machine().Faults().AddRule(rule);
    EXPECT_EQ(Open(key_, u"Sub", KEY_READ, STATUS_ACCESS_DENIED), nullptr);
    EXPECT_EQ(Open(key_, u"Sub", KEY_READ, STATUS_ACCESS_DENIED), nullptr);
    WDFKEY sub = Open(key_, u"Sub", STANDARD_RIGHTS_ALL);
    EXPECT_NE(sub, nullptr);
    WdfRegistryClose(sub);
}

TEST_F(FrameworkRegistry, HardwareKeyOfTheNodeThroughInitAndDevice)
{
    auto& registry = machine().Registry();
    registry.CreateKey(kHardwareKey);
    registry.SetValue(kHardwareKey, "SymbolicName", RegistryStore::String(u"\\DosDevices\\GPS0"));
    // Starting from a failure status means a callback that never ran cannot pass for a successful
    // open.
    NTSTATUS initOpen = STATUS_UNSUCCESSFUL;
    NTSTATUS deviceOpen = STATUS_UNSUCCESSFUL;
    USHORT length = 0;
    // Captures the test's locals by reference, so it may run only while this function is active;
    // both Add calls are made from here.
    TinyDriver::deviceAdd = [&](WDFDRIVER, PWDFDEVICE_INIT init) {
        WDFKEY key = nullptr;
        // This has to come before the device is created, because a device init cannot be used once
        // a device has been made from it.
        initOpen = WdfFdoInitOpenRegistryKey(init, PLUGPLAY_REGKEY_DEVICE, STANDARD_RIGHTS_ALL,
                                             nullptr, &key);
        if (NT_SUCCESS(initOpen)) {
            UNICODE_STRING name = Counted(u"SymbolicName");
            WdfRegistryQueryUnicodeString(key, &name, &length, nullptr);
            WdfRegistryClose(key);
        }
        WDFDEVICE device = nullptr;
        NTSTATUS status = TinyDriver::CreatePlainDevice(init, &device);
        // Not closed: a key opened through the device goes with the device.
        deviceOpen = WdfDeviceOpenRegistryKey(device, PLUGPLAY_REGKEY_DEVICE, STANDARD_RIGHTS_ALL,
                                              nullptr, &key);
        return status;
    };
    WDFDEVICE device = Add();
    EXPECT_EQ(initOpen, STATUS_SUCCESS);
    // The path has 16 characters; with the terminator that is 17, at two bytes each.
    EXPECT_EQ(length, 34u);
    EXPECT_EQ(deviceOpen, STATUS_SUCCESS);
    EXPECT_EQ(LiveCount("WDFKEY"), 2u);  // the test's and the device's
    fx().RemoveDevice(device);
    EXPECT_EQ(LiveCount("WDFKEY"), 1u);

    registry.Deny(kHardwareKey);
    // The callback returns the status of the device creation and not of either open, so a denied
    // key does not by itself make adding the device fail.
    Add();
    EXPECT_EQ(initOpen, STATUS_ACCESS_DENIED);
    EXPECT_EQ(deviceOpen, STATUS_ACCESS_DENIED);
}

}  // namespace
}  // namespace vxa::test
