// What a Keyrow costs a program that keeps many small ones: the object
// itself, and what a small array asks of the heap beside its elements.
// The allocations are counted by the counting operator new of
// bench/alloc_count.cpp, which this test binary links in place of the
// allocation failure switch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "bench/alloc_count.hpp"
#include "keyrow/sparse/keyrow.hpp"

namespace keyrow::testing {
namespace {

using bench::AllocationTally;
using bench::CountAllocations;
using Row = Keyrow<long, std::int32_t>;

// The record file's entry: two 32-bit words.
struct Entry {
    std::uint32_t word0 = 0;
    std::uint32_t word1 = 0;
};

// On a 64-bit build: the list's own members, a few words more, and one
// pointer to whatever the index needs.
constexpr std::size_t kMostBytes = 112;

TEST(KeyrowFootprint, TheArrayItselfTakesAtMost112Bytes)
{
    if (sizeof(void*) != 8) {
        GTEST_SKIP() << "the bound is that of a 64-bit build";
    }
    EXPECT_LE(sizeof(Keyrow<long, int>), kMostBytes);
    EXPECT_LE(sizeof(Keyrow<Entry, std::uint32_t>), kMostBytes);
    EXPECT_LE(sizeof(Keyrow<char, std::int64_t>), kMostBytes);
    EXPECT_LE(sizeof(Keyrow<std::vector<int>, std::uint8_t>), kMostBytes);
}

// Whether the counting operator new is the one called: valgrind puts its
// own in its place unless told not to (the valgrind preset tells it), and
// then nothing would be counted.
bool CountingWorks()
{
    const AllocationTally tally = CountAllocations([] {
        // volatile, so that the pair is not optimised away.
        int* volatile probe = new int(1);
        delete probe;
    });
    return tally.allocations == 1;
}

#define KEYROW_SKIP_UNLESS_COUNTING()                                                     \
    if (!CountingWorks()) {                                                               \
        GTEST_SKIP() << "allocations cannot be counted here (another operator new runs)"; \
    }

// Results are checked after the count: a failed check allocates.
TEST(KeyrowFootprint, AnEmptyArrayAllocatesNothing)
{
    KEYROW_SKIP_UNLESS_COUNTING();
    bool right = true;
    const AllocationTally tally = CountAllocations([&] {
        Row row;
        const Row& constant = row;
        right = constant.Lookup(5) == nullptr && constant.find(5) == constant.end() &&
                constant.lower_bound(5) == constant.end() && !row.contains(5) && !row.Remove(5);
        Row copy(constant);
        Row assigned;
        assigned = constant;
        Row moved(std::move(copy));
        right = right && moved == row && assigned.empty();
        row.Clear();
    });
    EXPECT_TRUE(right);
    EXPECT_EQ(tally.allocations, 0u);
}

// For 100,000 arrays of 10 elements to take at most 1.4 times the bytes of
// as many std::maps, an array of 10 has some 50 bytes of the heap beyond
// its elements and its own 112: room for one small block, no more.
constexpr std::size_t kMostIndexBytes = 48;

// Built in random key order (so that keys go in the middle), searched for
// every stored key and the absent ones between them, walked, and copied:
// each array allocates its elements and at most one small block beside.
TEST(KeyrowFootprint, ASmallArrayAllocatesItsElementsAndAtMostOneSmallBlock)
{
    KEYROW_SKIP_UNLESS_COUNTING();
    std::mt19937 random(11);
    for (std::int32_t n = 1; n <= 10; ++n) {
        SCOPED_TRACE(::testing::Message() << n << " elements");
        std::vector<std::int32_t> keys;
        keys.reserve(static_cast<std::size_t>(n));
        for (std::int32_t i = 0; i < n; ++i) {
            keys.push_back(10 * i);
        }
        std::shuffle(keys.begin(), keys.end(), random);
        auto row = std::make_unique<Row>();
        int wrong = 0;
        const AllocationTally built = CountAllocations([&] {
            for (std::int32_t key : keys) {
                (*row)[key] = key;
            }
            const Row& constant = *row;
            for (std::int32_t key = -1; key <= 10 * n; ++key) {
                const bool stored = key >= 0 && key < 10 * n && key % 10 == 0;
                wrong += (constant.Lookup(key) != nullptr) != stored;
                wrong += (constant.lower_bound(key) == constant.end()) != (key > 10 * (n - 1));
            }
            wrong += std::distance(constant.begin(), constant.end()) != n;
        });
        EXPECT_EQ(wrong, 0);
        const std::size_t elements = static_cast<std::size_t>(n);
        EXPECT_LE(built.allocations, elements + 1);
        EXPECT_LE(built.requested, elements * sizeof(Row::Node) + kMostIndexBytes);

        bool copiedRight = false;
        const AllocationTally copied = CountAllocations([&] {
            const Row& constant = *row;
            Row copy(constant);
            copiedRight = copy == constant && copy.Lookup(10 * (n / 2)) != nullptr;
        });
        EXPECT_TRUE(copiedRight);
        EXPECT_LE(copied.allocations, elements + 1);
        EXPECT_LE(copied.requested, elements * sizeof(Row::Node) + kMostIndexBytes);
    }
}

}  // namespace
}  // namespace keyrow::testing
