/*
 * Replaces global operator new and delete with versions over malloc and free that bump one shared
 * atomic counter, read by AllocationCount. In a sanitizer build the replacements drop out and the
 * counter stays 0.
 */
#include "bench/allocation_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VXA_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VXA_SANITIZED 1
#endif

namespace {
// Constant-initialized, so allocations by static constructors before main count too.
std::atomic<size_t> allocations{0};
}  // namespace

namespace vxa::bench {

size_t AllocationCount() { return allocations.load(std::memory_order_relaxed); }

#ifdef VXA_SANITIZED
bool CountingAllocations() { return false; }
#else
bool CountingAllocations() { return true; }
#endif

}  // namespace vxa::bench

#ifndef VXA_SANITIZED
namespace {
void* Allocate(size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would pass for failure here, so a zero-size request asks
    // for 1 byte.
    if (void* block = std::malloc(size != 0 ? size : 1)) {
        return block;
    }
    throw std::bad_alloc();
}
}  // namespace

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
// Bypasses Allocate, whose bad_alloc would terminate the program on leaving a noexcept function;
// failure returns null instead.
void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size != 0 ? size : 1);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size != 0 ? size : 1);
}
// Both throwing and nothrow forms take blocks from malloc, so free fits either.
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }
void operator delete[](void* block, size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
#endif
