// What the parts of an array ask of the machine: memory for the index that
// may be refused without an exception reaching the array's caller, room for
// an element that reports a failure by a null result, cache lines fetched
// ahead of their use, and longer paths kept out of line.
#ifndef KEYROW_SPARSE_DETAIL_MACHINE_HPP
#define KEYROW_SPARSE_DETAIL_MACHINE_HPP

#include <cstddef>
#include <cstdint>
#include <new>

// The longer paths of the index stay out of line, so that the list's own
// operations around them stay small enough to be inlined where they are
// used.
#ifndef KEYROW_FENCE_OUT_OF_LINE
#if defined(__GNUC__)
#define KEYROW_FENCE_OUT_OF_LINE __attribute__((noinline))
#else
#define KEYROW_FENCE_OUT_OF_LINE
#endif
#endif

namespace keyrow::detail {

// A test seam: when set, every allocation the index is about to make asks
// it first, and a true answer makes that allocation fail as if memory had
// run out.
inline bool (*refuseIndexBlock)() noexcept = nullptr;

// Whether the test seam refuses the allocation about to be made; the one
// place it is asked, once for each allocation.
inline bool IndexAllocationRefused() noexcept
{
    return refuseIndexBlock != nullptr && refuseIndexBlock();
}

// The throwing operator new, caught: null when memory is short. The one
// place the index's bytes and the elements' room are allocated.
inline void* NewBytesOrNull(std::size_t bytes) noexcept
{
    try {
        return ::operator new(bytes);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// The same seam for the elements of an array. One variable for the whole
// program, also where an array is used inside a shared library built with
// hidden symbols, so that a test arms it there too.
#if defined(__GNUC__) && defined(__ELF__)
#define KEYROW_ONE_PER_PROGRAM __attribute__((visibility("default")))
#else
#define KEYROW_ONE_PER_PROGRAM
#endif
KEYROW_ONE_PER_PROGRAM inline bool (*refuseElement)() noexcept = nullptr;

// Room for one element, from the throwing operator new, caught here: null
// when memory is short (or the seam refuses), the array's own report of a
// failure. The nothrow operator new would say the same, but through one
// call more each time: the standard library's calls this one and catches.
inline void* NewElementBytes(std::size_t bytes) noexcept
{
    if (refuseElement != nullptr && refuseElement()) {
        return nullptr;
    }
    return NewBytesOrNull(bytes);
}

// A part of the index from the throwing operator new, caught here: null
// when memory is short (or the seam refuses), so that a failure never
// reaches the list's caller, which goes on without the index.
template <class T>
T* NewIndexPart() noexcept
{
    if (IndexAllocationRefused()) {
        return nullptr;
    }
    try {
        return new T;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Raw bytes for the index, as NewIndexPart: null when they cannot be had.
inline void* NewIndexBytes(std::size_t bytes) noexcept
{
    if (IndexAllocationRefused()) {
        return nullptr;
    }
    return NewBytesOrNull(bytes);
}

// Fetch asks for the cache line at address ahead of its use, for reading
// or, with Write, for writing; kFetches tells whether this compiler can
// (elsewhere Fetch does nothing). Only fetched, never read through: any
// address is harmless here, even one between two objects.
#if defined(__GNUC__)
inline constexpr bool kFetches = true;
template <bool Write = false>
inline void Fetch(std::uintptr_t address) noexcept
{
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    __builtin_prefetch(reinterpret_cast<const void*>(address), Write ? 1 : 0);
}
#else
inline constexpr bool kFetches = false;
template <bool Write = false>
inline void Fetch(std::uintptr_t) noexcept
{
}
#endif
template <bool Write = false>
inline void Fetch(const void* address) noexcept
{
    Fetch<Write>(reinterpret_cast<std::uintptr_t>(address));
}

}  // namespace keyrow::detail

#endif  // KEYROW_SPARSE_DETAIL_MACHINE_HPP
