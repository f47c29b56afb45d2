// The object table's handle map against a plain map: keys that share a
// bucket, erased first, last and in between, through growth.
#include "platform/framework/handle_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace {

using vxa::fx::HandleMap;

WDFOBJECT HandleOf(ULONG_PTR key) { return reinterpret_cast<WDFOBJECT>(0x1000 + key * 0x100); }

void ExpectSame(const HandleMap<int>& map, const std::map<ULONG_PTR, int>& model, ULONG_PTR keys)
{
    ASSERT_EQ(map.Size(), model.size());
    for (ULONG_PTR key = 0; key < keys; ++key) {
        const int* found = map.Find(HandleOf(key), key);
        auto expected = model.find(key);
        if (expected == model.end()) {
            EXPECT_EQ(found, nullptr) << "key " << key;
        } else {
            ASSERT_NE(found, nullptr) << "key " << key;
            EXPECT_EQ(*found, expected->second) << "key " << key;
        }
    }
}

TEST(HandleMap, InsertsAndErasesMatchAPlainMapThroughCollisionsWrapsAndGrowth)
{
    // Keys up to four times the first bucket count: each bucket is shared
    // by four keys, half the picks crowd eight buckets. Up to 300 entries
    // make the map grow past its first 512 buckets.
    constexpr ULONG_PTR kKeys = 2048;
    std::mt19937 random(12);
    HandleMap<int> map;
    std::map<ULONG_PTR, int> model;
    for (int step = 0; step < 20000; ++step) {
        const ULONG_PTR key = random() % 2 == 0 ? random() % kKeys : 508 + 512 * (random() % 4) + random() % 8;
        if (model.count(key) == 0 && model.size() < 300) {
            map.Insert(HandleOf(key), key, step);
            model[key] = step;
        } else {
            const int erased = map.Erase(HandleOf(key), key);
            EXPECT_EQ(erased, model.count(key) != 0 ? model[key] : 0);
            model.erase(key);
        }
        if (step % 997 == 0) {
            ExpectSame(map, model, kKeys);
        }
    }
    ExpectSame(map, model, kKeys);

    std::map<ULONG_PTR, int> seen;
    map.ForEach([&seen](WDFOBJECT handle, int value) {
        seen[(reinterpret_cast<ULONG_PTR>(handle) - 0x1000) / 0x100] = value;
    });
    EXPECT_EQ(seen, model);
}

TEST(HandleMap, AHandleNeverInsertedIsNotFoundAndErasingItChangesNothing)
{
    HandleMap<int> map;
    EXPECT_EQ(map.Find(HandleOf(5), 5), nullptr);
    EXPECT_EQ(map.Erase(HandleOf(5), 5), 0);
    map.Insert(HandleOf(5), 5, 7);
    // Same bucket, another handle: one the table never made.
    EXPECT_EQ(map.Find(HandleOf(517), 5), nullptr);
    EXPECT_EQ(map.Erase(HandleOf(517), 5), 0);
    ASSERT_NE(map.Find(HandleOf(5), 5), nullptr);
    EXPECT_EQ(*map.Find(HandleOf(5), 5), 7);
    EXPECT_EQ(map.Find(nullptr, 0), nullptr);
    EXPECT_EQ(map.Size(), 1u);
}

}  // namespace
