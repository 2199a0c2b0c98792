// Counting the heap allocations that a piece of code makes, through the
// replacement operator new of the benchmark binary (alloc_count.cpp).
//
//   AllocationTally t = CountAllocations([&] { Build(row); });
//   t.requested / n;  // bytes asked of operator new per element
//
// Only the allocations made while the function runs are counted; the
// replacements pass everything else straight to malloc and free.
#ifndef KEYROW_BENCH_ALLOC_COUNT_HPP
#define KEYROW_BENCH_ALLOC_COUNT_HPP

#include <cstddef>

namespace keyrow::bench {

struct AllocationTally {
    std::size_t allocations = 0;
    std::size_t requested = 0;  // bytes asked for
    std::size_t footprint = 0;  // bytes the allocator gave, with its own header
    // The part of the three above made of requests of exactly the size
    // asked to be set apart: a container's elements, when that size is
    // theirs, so that the rest is what its index or blocks take.
    std::size_t sizedAllocations = 0;
    std::size_t sizedRequested = 0;
    std::size_t sizedFootprint = 0;
};

// sized: the request size to tally apart as well (0: none).
void StartCounting(std::size_t sized = 0);
AllocationTally StopCounting();

template <class F>
AllocationTally CountAllocations(F&& run, std::size_t sized = 0)
{
    StartCounting(sized);
    run();
    return StopCounting();
}

}  // namespace keyrow::bench

#endif  // KEYROW_BENCH_ALLOC_COUNT_HPP
