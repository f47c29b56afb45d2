// The objects of the table by handle. Each handle carries a serial number
// that grows by one per object made, so the serial itself is the hash: the
// bucket is the serial modulo the (power-of-two) bucket count, and objects
// made one after another fall in neighbouring buckets. A bucket keeps its
// first entry in place and any others beside it, so a lookup is an index
// and a compare, and an erase touches its own bucket alone. Grows by
// doubling when there are more than half as many entries as buckets; a
// bucket's overflow keeps its room, so a steady flow allocates nothing.
//
// Not thread-safe: the object table guards it with its lock.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "platform/wdf.h"

namespace vxa::fx {

template <typename Value>
class HandleMap {
public:
    // The value kept for handle (made with serial number key), or NULL.
    Value* Find(WDFOBJECT handle, ULONG_PTR key)
    {
        if (handle == nullptr || buckets_.empty()) {
            return nullptr;
        }
        Bucket& bucket = buckets_[Home(key)];
        if (bucket.first.handle == handle) [[likely]] {
            return &bucket.first.value;
        }
        for (Slot& slot : bucket.more) {
            if (slot.handle == handle) {
                return &slot.value;
            }
        }
        return nullptr;
    }
    const Value* Find(WDFOBJECT handle, ULONG_PTR key) const
    {
        return const_cast<HandleMap*>(this)->Find(handle, key);
    }

    // handle (not NULL) must not be in the map yet.
    void Insert(WDFOBJECT handle, ULONG_PTR key, Value value)
    {
        if (2 * (size_ + 1) > buckets_.size()) {
            Grow();
        }
        Place(Slot{handle, key, std::move(value)});
        ++size_;
    }

    // The value taken out of the map; a default one if handle is not there.
    Value Erase(WDFOBJECT handle, ULONG_PTR key)
    {
        Value* found = Find(handle, key);
        if (found == nullptr) {
            return Value{};
        }
        Value erased = std::move(*found);
        Bucket& bucket = buckets_[Home(key)];
        Slot* slot = bucket.first.handle == handle ? &bucket.first : nullptr;
        for (size_t i = 0; slot == nullptr; ++i) {
            if (bucket.more[i].handle == handle) {
                slot = &bucket.more[i];
            }
        }
        // The bucket's last entry fills the gap.
        if (bucket.more.empty()) {
            *slot = Slot{};
        } else {
            if (slot != &bucket.more.back()) {
                *slot = std::move(bucket.more.back());
            }
            bucket.more.pop_back();
        }
        --size_;
        return erased;
    }

    size_t Size() const { return size_; }

    template <typename F>
    void ForEach(F f) const
    {
        for (const Bucket& bucket : buckets_) {
            if (bucket.first.handle != nullptr) {
                f(bucket.first.handle, bucket.first.value);
            }
            for (const Slot& slot : bucket.more) {
                f(slot.handle, slot.value);
            }
        }
    }

private:
    struct Slot {
        WDFOBJECT handle = nullptr;  // NULL: free
        ULONG_PTR key = 0;
        Value value{};
    };
    struct Bucket {
        Slot first;
        std::vector<Slot> more;  // only while first is taken
    };
    // Room for a machine's objects with 64 requests under way, each with
    // its memory objects, before the first growth.
    static constexpr size_t kFirstBuckets = 512;

    size_t Home(ULONG_PTR key) const { return static_cast<size_t>(key) & mask_; }

    void Place(Slot slot)
    {
        Bucket& bucket = buckets_[Home(slot.key)];
        if (bucket.first.handle == nullptr) {
            bucket.first = std::move(slot);
        } else {
            bucket.more.push_back(std::move(slot));
        }
    }

    void Grow()
    {
        std::vector<Bucket> old(buckets_.empty() ? kFirstBuckets : 2 * buckets_.size());
        old.swap(buckets_);
        mask_ = buckets_.size() - 1;
        for (Bucket& bucket : old) {
            if (bucket.first.handle != nullptr) {
                Place(std::move(bucket.first));
            }
            for (Slot& slot : bucket.more) {
                Place(std::move(slot));
            }
        }
    }

    std::vector<Bucket> buckets_;
    size_t mask_ = 0;
    size_t size_ = 0;
};

}  // namespace vxa::fx
