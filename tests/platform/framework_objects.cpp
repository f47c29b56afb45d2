// The framework's object tree: delete order and callbacks, use after
// delete, references, typed contexts by name, and the memory, string and
// collection objects.
#include <cstring>

#include "tests/platform/framework_fixture.h"

namespace vxa::test {
namespace {

// Calls the framework through a loaded driver and judges the outcome by return statuses, live
// object counts, breach reports and one shared event log. Attributes built by Recorded point the
// cleanup and destroy callbacks at two recorders that append to the log in call order, so
// comparing it with an expected vector checks both which callbacks ran and when. The log outlives
// a test, so the fixture empties it during set-up. Tests that break a rule on purpose announce it
// with ExpectBreach before the offending call and can then inspect the report through LastBreach.
struct Event {
    std::string what;
    WDFOBJECT object;
    bool operator==(const Event&) const = default;
};
// The recorders are plain function pointers that receive nothing but a handle, so their output has
// to go to static storage. The vector is made on first use and shared by the tests of one process.
std::vector<Event>& Log()
{
    static std::vector<Event> log;
    return log;
}
VOID RecordCleanup(WDFOBJECT object) { Log().push_back({"cleanup", object}); }
VOID RecordDestroy(WDFOBJECT object) { Log().push_back({"destroy", object}); }

// Four bytes of value and twelve of bytes make a 16-byte record with no padding, which is the base
// size for the context size checks below.
struct THING {
    ULONG value;
    UCHAR bytes[12];
};
constexpr WDF_OBJECT_CONTEXT_TYPE_INFO kThingType = WdfContextTypeInfo<THING>("THING");
// Another registration of the same name, as a second translation unit would make.
constexpr WDF_OBJECT_CONTEXT_TYPE_INFO kThingTypeElsewhere = WdfContextTypeInfo<THING>("THING");
// Differs from kThingType in name, so a lookup with it must miss on an object that carries only a
// THING.
constexpr WDF_OBJECT_CONTEXT_TYPE_INFO kOtherType = WdfContextTypeInfo<ULONG>("OTHER");

class FrameworkObjects : public FrameworkTest {
protected:
    // The log is emptied before the driver loads, so events left by an earlier test cannot shift
    // the exact comparisons made later.
    void SetUp() override
    {
        FrameworkTest::SetUp();
        Log().clear();
        Load();
    }

    // Returned by value, so a test can add a context type or swap a callback without touching
    // other attributes. With the default null parent the new object ends up under the driver, as
    // the unload test shows.
    WDF_OBJECT_ATTRIBUTES Recorded(WDFOBJECT parent = nullptr)
    {
        WDF_OBJECT_ATTRIBUTES attributes = AttributesWithParent(parent);
        attributes.EvtCleanupCallback = RecordCleanup;
        attributes.EvtDestroyCallback = RecordDestroy;
        return attributes;
    }

    // Uses EXPECT because ASSERT cannot return from a function with a result. If the creation
    // fails, the test is marked failed and the caller gets whatever the call left in memory, null
    // to begin with.
    WDFMEMORY NewMemory(WDF_OBJECT_ATTRIBUTES* attributes, SIZE_T size = 16)
    {
        WDFMEMORY memory = nullptr;
        EXPECT_EQ(WdfMemoryCreate(attributes, NonPagedPool, 0, size, &memory, nullptr), STATUS_SUCCESS);
        return memory;
    }
};

TEST_F(FrameworkObjects, DeleteCleansUpChildrenBeforeTheirParentThenDestroys)
{
    WDF_OBJECT_ATTRIBUTES top = Recorded();
    WDFCOLLECTION collection = nullptr;
    ASSERT_EQ(WdfCollectionCreate(&top, &collection), STATUS_SUCCESS);
    WDF_OBJECT_ATTRIBUTES middle = Recorded(WdfObjectFromHandle(collection));
    WDFMEMORY memory = NewMemory(&middle);
    WDF_OBJECT_ATTRIBUTES bottom = Recorded(WdfObjectFromHandle(memory));
    WDFSTRING string = nullptr;
    ASSERT_EQ(WdfStringCreate(nullptr, &bottom, &string), STATUS_SUCCESS);
    // The lock becomes the collection's second child, made after the memory and its string, so the
    // tree has both depth and a sibling whose place in the order can be checked.
    WDF_OBJECT_ATTRIBUTES sibling = Recorded(WdfObjectFromHandle(collection));
    WDFWAITLOCK lock = nullptr;
    ASSERT_EQ(WdfWaitLockCreate(&sibling, &lock), STATUS_SUCCESS);

    // Deleting the root alone has to take all four objects with it.
    WdfObjectDelete(WdfObjectFromHandle(collection));

    // The newest child goes first; every cleanup comes before any destroy.
    auto c = WdfObjectFromHandle(collection);
    // From here on the deleted handles serve as values to compare; passing one to the framework
    // would be a use after delete.
    auto m = WdfObjectFromHandle(memory);
    auto s = WdfObjectFromHandle(string);
    auto l = WdfObjectFromHandle(lock);
    // The collection's children are the memory and then the lock. The lock goes first as the newer
    // one, then the memory's branch from its leaf upwards, string before memory, and the
    // collection last. The destroy pass repeats the same order.
    std::vector<Event> expected = {{"cleanup", l}, {"cleanup", s}, {"cleanup", m}, {"cleanup", c},
                                   {"destroy", l}, {"destroy", s}, {"destroy", m}, {"destroy", c}};
    EXPECT_EQ(Log(), expected);
    EXPECT_EQ(fx().LiveObjects().size(), 1u);  // the driver
}

TEST_F(FrameworkObjects, UseAfterDeleteIsReportedWithBothSites)
{
    ExpectBreach("ObjectDelete");
    WDFMEMORY memory = NewMemory(nullptr);
    WdfObjectDelete(WdfObjectFromHandle(memory));

    // Starts at a value the call would not produce, so the zero below proves that the failed call
    // wrote the size instead of leaving it alone.
    SIZE_T size = 99;
    EXPECT_EQ(WdfMemoryGetBuffer(memory, &size), nullptr);
    EXPECT_EQ(size, 0u);
    const Breach* breach = LastBreach();
    ASSERT_NE(breach, nullptr);
    EXPECT_EQ(breach->rule, "ObjectDelete");
    EXPECT_NE(breach->object.find("WDFMEMORY"), std::string::npos);
    // The report has to name the call that used the dead handle as well as the source file of the
    // recorded sites.
    EXPECT_NE(breach->detail.find("WdfMemoryGetBuffer"), std::string::npos);
    EXPECT_NE(breach->detail.find("framework_objects.cpp"), std::string::npos) << breach->detail;
}

// Only the latest deleted objects keep their sites; older handles are still
// known as made and deleted, of their type, while a handle the table never
// made stays unknown.
TEST_F(FrameworkObjects, UseOfAHandleDeletedLongAgoIsStillReported)
{
    ExpectBreach("ObjectDelete");
    ExpectBreach("InvalidHandle");
    WDFMEMORY first = NewMemory(nullptr);
    WdfObjectDelete(WdfObjectFromHandle(first));
    WDFMEMORY last = nullptr;
    // Each object is deleted before the next is made, so live objects do not pile up. 5000 later
    // deletions are enough to push the first one out of the records that keep their sites.
    for (int i = 0; i < 5000; ++i) {
        last = NewMemory(nullptr);
        WdfObjectDelete(WdfObjectFromHandle(last));
    }

    SIZE_T size = 99;
    EXPECT_EQ(WdfMemoryGetBuffer(first, &size), nullptr);
    // A fatal check, since the lines after it dereference the pointer.
    ASSERT_NE(LastBreach(), nullptr);
    EXPECT_EQ(LastBreach()->rule, "ObjectDelete");
    EXPECT_NE(LastBreach()->object.find("WDFMEMORY"), std::string::npos);
    EXPECT_NE(LastBreach()->detail.find("no longer kept"), std::string::npos) << LastBreach()->detail;

    EXPECT_EQ(WdfMemoryGetBuffer(last, &size), nullptr);
    EXPECT_NE(LastBreach()->detail.find("framework_objects.cpp"), std::string::npos) << "the latest keep their sites";

    // Past the last handle made.
    const auto made = reinterpret_cast<ULONG_PTR>(last);
    // The table never handed out this value, so the rule is InvalidHandle and not ObjectDelete.
    // The call still has to return null instead of following the handle.
    EXPECT_EQ(WdfMemoryGetBuffer(reinterpret_cast<WDFMEMORY>(made + 0x1000), &size), nullptr);
    EXPECT_EQ(LastBreach()->rule, "InvalidHandle");
}

TEST_F(FrameworkObjects, SecondDeleteIsReported)
{
    ExpectBreach("ObjectDelete");
    WDF_OBJECT_ATTRIBUTES attributes = Recorded();
    WDFMEMORY memory = NewMemory(&attributes);
    WdfObjectDelete(WdfObjectFromHandle(memory));
    WdfObjectDelete(WdfObjectFromHandle(memory));

    EXPECT_EQ(Log().size(), 2u);  // one cleanup, one destroy: the second delete did nothing
    ASSERT_NE(LastBreach(), nullptr);
    EXPECT_NE(LastBreach()->detail.find("deleted again"), std::string::npos);
}

TEST_F(FrameworkObjects, HandleOfAnotherTypeIsRefused)
{
    ExpectBreach("InvalidHandle");
    WDFMEMORY memory = NewMemory(nullptr);
    // Begins with text in it, so a length of zero afterwards shows that the refused call emptied
    // the output.
    UNICODE_STRING text = Counted(u"unchanged");
    // The handle types are distinct pointer types, so the compiler would reject this mix-up
    // without the cast; the check has to happen at run time.
    WdfStringGetUnicodeString(reinterpret_cast<WDFSTRING>(memory), &text);
    EXPECT_EQ(text.Length, 0u);
    EXPECT_NE(LastBreach()->detail.find("expects a WDFSTRING"), std::string::npos);
    // The refused call must leave the memory alive, so this is its first and only delete.
    WdfObjectDelete(WdfObjectFromHandle(memory));
}

TEST_F(FrameworkObjects, ReferenceKeepsTheContextUntilTheLastDereference)
{
    WDF_OBJECT_ATTRIBUTES attributes = Recorded();
    attributes.ContextTypeInfo = &kThingType;
    WDFMEMORY memory = NewMemory(&attributes);
    auto object = WdfObjectFromHandle(memory);
    auto* thing = static_cast<THING*>(WdfObjectGetTypedContextWorker(object, &kThingType));
    ASSERT_NE(thing, nullptr);
    thing->value = 7;

    // The object now has two references, the one from its creation and this one. Delete runs the
    // cleanup and gives up the first; destroy has to wait for the second.
    WdfObjectReference(object);
    WdfObjectDelete(object);
    EXPECT_EQ(Log(), (std::vector<Event>{{"cleanup", object}}));
    // Between cleanup and destroy the context must stay readable with its contents intact, because
    // whoever holds the reference may still use it.
    EXPECT_EQ(static_cast<THING*>(WdfObjectGetTypedContextWorker(object, &kThingType))->value, 7u);

    WdfObjectDereference(object);
    EXPECT_EQ(Log(), (std::vector<Event>{{"cleanup", object}, {"destroy", object}}));
    EXPECT_EQ(LiveCount("WDFMEMORY"), 0u);
}

TEST_F(FrameworkObjects, DereferencingTheCreationReferenceIsReported)
{
    ExpectBreach("ObjectDelete");
    WDFMEMORY memory = NewMemory(nullptr);
    WdfObjectDereference(WdfObjectFromHandle(memory));
    EXPECT_NE(WdfMemoryGetBuffer(memory, nullptr), nullptr);  // refused: the object is still there
    // Delete is what gives up the creation reference, so it must still work after the refused
    // dereference.
    WdfObjectDelete(WdfObjectFromHandle(memory));
}

TEST_F(FrameworkObjects, ContextsAreFoundByTypeNameAndZeroFilled)
{
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ContextTypeInfo = &kThingType;
    // 16 bytes of THING plus 64 make an 80-byte context. The zero check below covers all 80, so
    // the tail has to be cleared as well as the record.
    attributes.ContextSizeOverride = sizeof(THING) + 64;  // a record with a tail
    WDFSTRING string = nullptr;
    ASSERT_EQ(WdfStringCreate(nullptr, &attributes, &string), STATUS_SUCCESS);
    auto object = WdfObjectFromHandle(string);

    auto* bytes = static_cast<UCHAR*>(WdfObjectGetTypedContextWorker(object, &kThingType));
    ASSERT_NE(bytes, nullptr);
    // This type info has another address but the same name, and it has to lead to the same
    // context. Comparing addresses would fail here.
    EXPECT_EQ(WdfObjectGetTypedContextWorker(object, &kThingTypeElsewhere), bytes);
    EXPECT_EQ(WdfObjectGetTypedContextWorker(object, &kOtherType), nullptr);
    std::vector<UCHAR> zeros(sizeof(THING) + 64, 0);
    EXPECT_EQ(std::memcmp(bytes, zeros.data(), zeros.size()), 0);
    EXPECT_EQ(fx().FindContext(object, "THING"), bytes);

    WDF_OBJECT_ATTRIBUTES other;
    WDF_OBJECT_ATTRIBUTES_INIT(&other);
    other.ContextTypeInfo = &kOtherType;
    PVOID added = nullptr;
    ASSERT_EQ(WdfObjectAllocateContext(object, &other, &added), STATUS_SUCCESS);
    EXPECT_EQ(WdfObjectGetTypedContextWorker(object, &kOtherType), added);
    EXPECT_EQ(*static_cast<ULONG*>(added), 0u);
    // One object holds at most one context per type name. This status is informational, so
    // NT_SUCCESS accepts it and a caller has to compare the exact value to notice the duplicate.
    EXPECT_EQ(WdfObjectAllocateContext(object, &other, &added), STATUS_OBJECT_NAME_EXISTS);

    WDF_OBJECT_ATTRIBUTES shrunk;
    WDF_OBJECT_ATTRIBUTES_INIT(&shrunk);
    shrunk.ContextTypeInfo = &kThingType;
    // An override may enlarge a context but not cut it below its type: 2 is less than the 16 bytes
    // of THING, so the creation fails and yields no handle.
    shrunk.ContextSizeOverride = 2;  // smaller than the record
    WDFSTRING refused = nullptr;
    EXPECT_EQ(WdfStringCreate(nullptr, &shrunk, &refused), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(refused, nullptr);
    WdfObjectDelete(object);
}

TEST_F(FrameworkObjects, ContextCallbacksOfAnAddedContextRunToo)
{
    WDFMEMORY memory = NewMemory(nullptr);
    auto object = WdfObjectFromHandle(memory);
    // The memory was created without callbacks, so whatever reaches the log comes from the
    // attributes of the added context.
    WDF_OBJECT_ATTRIBUTES attributes = Recorded();
    attributes.ContextTypeInfo = &kOtherType;
    ASSERT_EQ(WdfObjectAllocateContext(object, &attributes, nullptr), STATUS_SUCCESS);
    WdfObjectDelete(object);
    EXPECT_EQ(Log(), (std::vector<Event>{{"cleanup", object}, {"destroy", object}}));
}

// Once an object's deletion has begun no context can be added to it, so no
// cleanup or destroy callback joins a deletion already under way.
TEST_F(FrameworkObjects, AContextAddedOnceItsObjectsDeletionBeganIsRefusedAndItsCallbacksNeverRun)
{
    // The callback has to convert to a plain function pointer and so cannot capture; a static
    // carries the status out. It keeps its value between runs, hence the assignment on the next
    // line.
    static NTSTATUS added;
    added = STATUS_SUCCESS;
    WDF_OBJECT_ATTRIBUTES attributes = AttributesWithParent(nullptr);
    // A cleanup callback runs inside the delete, which gives the test a point where deletion has
    // begun but the object can still be named. It logs nothing itself, so an empty log means that
    // neither late callback ran.
    attributes.EvtCleanupCallback = [](WDFOBJECT object) {
        WDF_OBJECT_ATTRIBUTES late;
        WDF_OBJECT_ATTRIBUTES_INIT(&late);
        late.ContextTypeInfo = &kOtherType;
        late.EvtCleanupCallback = RecordCleanup;
        late.EvtDestroyCallback = RecordDestroy;
        added = WdfObjectAllocateContext(object, &late, nullptr);
    };
    WdfObjectDelete(WdfObjectFromHandle(NewMemory(&attributes)));
    EXPECT_EQ(added, STATUS_DELETE_PENDING);
    EXPECT_TRUE(Log().empty()) << "the refused context's callbacks ran";
}

TEST_F(FrameworkObjects, AttributesOfTheWrongSizeFailTheCall)
{
    ExpectBreach("RecordSize");
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // Overwrites the size that the init call filled in, so the record no longer matches what the
    // framework expects. The call must fail before it makes an object.
    attributes.Size = 28;
    WDFMEMORY memory = nullptr;
    EXPECT_EQ(WdfMemoryCreate(&attributes, NonPagedPool, 0, 8, &memory, nullptr), STATUS_INFO_LENGTH_MISMATCH);
    EXPECT_EQ(memory, nullptr);
    EXPECT_EQ(LiveCount("WDFMEMORY"), 0u);
}

TEST_F(FrameworkObjects, ObjectsParentedToTheDriverGoAtUnloadBeforeTheDriverCleanup)
{
    WDF_OBJECT_ATTRIBUTES attributes = Recorded();
    WDFMEMORY memory = NewMemory(&attributes);
    // Minus one stands for a callback that never ran, which keeps that case apart from the
    // expected count of zero.
    int cleanupsAtMemoryCleanup = -1;
    static int* seen;
    seen = &cleanupsAtMemoryCleanup;
    // The memory already exists, so this change affects just the string made next. Its cleanup
    // samples the driver's cleanup count instead of logging.
    attributes.EvtCleanupCallback = [](WDFOBJECT) { *seen = TinyDriver::driverCleanups; };
    WDFSTRING string = nullptr;
    ASSERT_EQ(WdfStringCreate(nullptr, &attributes, &string), STATUS_SUCCESS);

    fx().UnloadDriver();

    EXPECT_EQ(cleanupsAtMemoryCleanup, 0);
    EXPECT_EQ(TinyDriver::driverCleanups, 1);
    // The string is newer and is cleaned up first, but its cleanup writes no event, so the
    // memory's cleanup is the first entry.
    EXPECT_EQ(Log().front(), (Event{"cleanup", WdfObjectFromHandle(memory)}));
    EXPECT_TRUE(fx().LiveObjects().empty());
}

TEST_F(FrameworkObjects, MemoryIsNotZeroedAndPreallocatedMemoryDescribesTheCallersBuffer)
{
    WDFMEMORY memory = nullptr;
    PVOID buffer = nullptr;
    ASSERT_EQ(WdfMemoryCreate(nullptr, PagedPool, 0, 24, &memory, &buffer), STATUS_SUCCESS);
    SIZE_T size = 0;
    EXPECT_EQ(WdfMemoryGetBuffer(memory, &size), buffer);
    EXPECT_EQ(size, 24u);
    EXPECT_NE(static_cast<UCHAR*>(buffer)[0], 0);  // fresh pool holds garbage

    UCHAR mine[5] = {1, 2, 3, 4, 5};
    WDFMEMORY described = nullptr;
    ASSERT_EQ(WdfMemoryCreatePreallocated(nullptr, mine, sizeof(mine), &described), STATUS_SUCCESS);
    EXPECT_EQ(WdfMemoryGetBuffer(described, &size), mine);
    EXPECT_EQ(size, sizeof(mine));

    EXPECT_EQ(WdfMemoryCreate(nullptr, NonPagedPool, 0, 0, &memory, nullptr), STATUS_INVALID_PARAMETER);
    // The object refers to the stack array and not to a copy, as the equal pointers above show, so
    // it is deleted while the array still exists.
    WdfObjectDelete(WdfObjectFromHandle(described));
}

TEST_F(FrameworkObjects, StringsCopyTheirText)
{
    std::u16string source = u"COM3";
    // Both fields count bytes: four characters give 8. The maximum equals the length, so the
    // source promises no terminator, yet the framework's copy must have one.
    UNICODE_STRING counted{static_cast<USHORT>(source.size() * 2), static_cast<USHORT>(source.size() * 2),
                           source.data()};
    WDFSTRING string = nullptr;
    ASSERT_EQ(WdfStringCreate(&counted, nullptr, &string), STATUS_SUCCESS);
    // Changing the source after creation exposes a string that merely points at the caller's
    // buffer: it would read COM9.
    source[3] = u'9';
    UNICODE_STRING view{};
    WdfStringGetUnicodeString(string, &view);
    EXPECT_EQ(std::u16string(view.Buffer, view.Length / 2), u"COM3");
    EXPECT_EQ(view.Buffer[view.Length / 2], u'\0');

    WDFSTRING empty = nullptr;
    ASSERT_EQ(WdfStringCreate(nullptr, nullptr, &empty), STATUS_SUCCESS);
    WdfStringGetUnicodeString(empty, &view);
    EXPECT_EQ(view.Length, 0u);
}

TEST_F(FrameworkObjects, CollectionsKeepOrderAndHoldTheirItems)
{
    WDFCOLLECTION collection = nullptr;
    ASSERT_EQ(WdfCollectionCreate(nullptr, &collection), STATUS_SUCCESS);
    WDF_OBJECT_ATTRIBUTES attributes = Recorded();
    // Just the first memory has the recorders, so the log below follows that one object.
    WDFMEMORY first = NewMemory(&attributes);
    WDFMEMORY second = NewMemory(nullptr);
    ASSERT_EQ(WdfCollectionAdd(collection, WdfObjectFromHandle(first)), STATUS_SUCCESS);
    ASSERT_EQ(WdfCollectionAdd(collection, WdfObjectFromHandle(second)), STATUS_SUCCESS);
    EXPECT_EQ(WdfCollectionGetCount(collection), 2u);
    EXPECT_EQ(WdfCollectionGetItem(collection, 0), WdfObjectFromHandle(first));
    EXPECT_EQ(WdfCollectionGetItem(collection, 1), WdfObjectFromHandle(second));
    EXPECT_EQ(WdfCollectionGetItem(collection, 2), nullptr);

    // Deleted while in the collection: cleaned up now, destroyed when the collection lets go.
    WdfObjectDelete(WdfObjectFromHandle(first));
    // The collection holds a reference to each item, which puts off the destroy exactly as an
    // explicit reference would.
    EXPECT_EQ(Log(), (std::vector<Event>{{"cleanup", WdfObjectFromHandle(first)}}));
    WdfObjectDelete(WdfObjectFromHandle(collection));
    EXPECT_EQ(Log().back(), (Event{"destroy", WdfObjectFromHandle(first)}));
    EXPECT_EQ(LiveCount("WDFMEMORY"), 1u);  // the second was not parented to the collection
    WdfObjectDelete(WdfObjectFromHandle(second));
}

}  // namespace
}  // namespace vxa::test
