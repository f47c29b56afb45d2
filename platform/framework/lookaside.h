// Lookaside lists: the objects the framework makes for every request (the
// request, its memory object, the packet it sends and what follows it)
// come from short lists of freed blocks of their size, as a kernel
// lookaside list serves its fixed-size allocations, so a steady flow of
// requests makes no heap calls for them. Under AddressSanitizer every
// block comes from the heap, so a use after free is still caught.
//
// Thread-safety: a list is shared by every thread and machine; its lock
// guards the list alone (a ShortLock). A list is never freed: blocks may
// come back to it at any time, even while the program exits.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "platform/host/short_lock.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VXA_LOOKASIDE_OFF 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VXA_LOOKASIDE_OFF 1
#endif

namespace vxa::fx {

class LookasideList {
public:
    explicit LookasideList(size_t size) : size_(size) { free_.reserve(kDepth); }

    void* Allocate()
    {
#ifndef VXA_LOOKASIDE_OFF
        {
            std::lock_guard guard(lock_);
            if (!free_.empty()) {
                void* block = free_.back();
                free_.pop_back();
                return block;
            }
        }
#endif
        return ::operator new(size_);
    }

    void Free(void* block)
    {
#ifndef VXA_LOOKASIDE_OFF
        {
            std::lock_guard guard(lock_);
            if (free_.size() < kDepth) {
                free_.push_back(block);
                return;
            }
        }
#endif
        ::operator delete(block);
    }

private:
    // As many as a burst of outstanding requests frees at once.
    static constexpr size_t kDepth = 256;
    const size_t size_;
    ShortLock lock_;
    std::vector<void*> free_;
};

// An allocator over the list of its type's size, for std::allocate_shared
// (which rebinds it to the block that holds the object and its counts).
template <typename T>
class LookasideAllocator {
public:
    using value_type = T;
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

    LookasideAllocator() = default;
    template <typename U>
    explicit LookasideAllocator(const LookasideAllocator<U>& /*other*/) noexcept
    {
    }

    T* allocate(size_t count)
    {
        return count == 1 ? static_cast<T*>(List().Allocate()) : static_cast<T*>(::operator new(count * sizeof(T)));
    }
    void deallocate(T* block, size_t count)
    {
        if (count == 1) {
            List().Free(block);
        } else {
            ::operator delete(block);
        }
    }
    friend bool operator==(const LookasideAllocator& /*a*/, const LookasideAllocator& /*b*/) { return true; }

private:
    static LookasideList& List()
    {
        static LookasideList& list = *new LookasideList(sizeof(T));
        return list;
    }
};

// std::make_shared, the block from its type's lookaside list.
template <typename T, typename... Args>
std::shared_ptr<T> MakeShared(Args&&... args)
{
    return std::allocate_shared<T>(LookasideAllocator<T>(), std::forward<Args>(args)...);
}

}  // namespace vxa::fx
