#include "bench/alloc_count.hpp"

#include <malloc.h>  // malloc_usable_size; _msize on Windows

#include <cstdlib>
#include <new>

namespace keyrow::bench {
namespace {

std::size_t UsableSize(void* p) noexcept
{
#if defined(_WIN32)
    return _msize(p);
#else
    return malloc_usable_size(p);
#endif
}

// Plain globals: counting runs on one thread, with no other thread alive,
// and a counter that is off costs one predictable branch per allocation,
// the same for every container measured.
bool counting = false;
std::size_t sizedApart = 0;
AllocationTally tally;

void* Allocate(std::size_t size) noexcept
{
    void* p = std::malloc(size == 0 ? 1 : size);
    if (counting && p != nullptr) {
        ++tally.allocations;
        tally.requested += size;
        // malloc keeps one size word in front of each block.
        const std::size_t footprint = UsableSize(p) + sizeof(std::size_t);
        tally.footprint += footprint;
        if (sizedApart != 0 && size == sizedApart) {
            ++tally.sizedAllocations;
            tally.sizedRequested += size;
            tally.sizedFootprint += footprint;
        }
    }
    return p;
}

}  // namespace

void StartCounting(std::size_t sized)
{
    tally = AllocationTally{};
    sizedApart = sized;
    counting = true;
}

AllocationTally StopCounting()
{
    counting = false;
    return tally;
}

}  // namespace keyrow::bench

// The nothrow forms call these and catch, as the standard library's own
// do, so that an array allocating through them pays what it pays outside
// this binary: a call more than one through the throwing form. Out of
// line for that reason: inlined, the call would be measured as free.
#if defined(__GNUC__)
#define KEYROW_BENCH_OUT_OF_LINE __attribute__((noinline))
#else
#define KEYROW_BENCH_OUT_OF_LINE
#endif

KEYROW_BENCH_OUT_OF_LINE void* operator new(std::size_t size)
{
    if (void* p = keyrow::bench::Allocate(size)) {
        return p;
    }
    throw std::bad_alloc();
}

KEYROW_BENCH_OUT_OF_LINE void* operator new[](std::size_t size)
{
    if (void* p = keyrow::bench::Allocate(size)) {
        return p;
    }
    throw std::bad_alloc();
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return ::operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return ::operator new[](size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}
