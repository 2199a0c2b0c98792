// Runs of removed elements that keep each other alive, a million long:
// freeing them must not recurse once per element. Each case runs in a child
// process, so that a stack overflow is reported as a failure.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

#include "keyrow/sparse/keyrow.hpp"
#include "tests/support/tracked.hpp"

namespace keyrow::testing {
namespace {

using Row = Keyrow<Tracked, std::int32_t>;
constexpr std::int32_t kLength = 1000000;

// Keys 0 .. kLength + 1; the cursor rests on 1, removed in the middle case,
// and every later middle removal hangs its element on the one before
// through next.
void ChainThroughNext(Row& row)
{
    for (std::int32_t key = 0; key <= kLength + 1; ++key) {
        row[key];
    }
    row.First();
    row.Next();
    for (std::int32_t key = 1; key <= kLength; ++key) {
        row.Remove(key);  // each is the head's successor: no walk
    }
}

// The cursor rests on the tail when it is removed; each tail removed after
// it hangs on the one removed before through prev.
void ChainThroughPrev(Row& row)
{
    for (std::int32_t key = 0; key <= kLength; ++key) {
        row[key];
    }
    row.First();
    for (std::int32_t key = 0; key < kLength; ++key) {
        row.Next();
    }
    for (std::int32_t key = kLength; key >= 1; --key) {
        row.Remove(key);
    }
}

// Builds the chain, releases it with First (or by destroying the array),
// and exits 0 only when every element was freed before that returned.
template <class Build>
[[noreturn]] void ReleaseAndExit(Build build, bool byDestruction)
{
    {
        Row row;
        build(row);
        if (Tracked::Live() < static_cast<std::size_t>(kLength)) {
            std::exit(2);  // the chain is not kept alive: the test tests nothing
        }
        if (!byDestruction) {
            row.First();
            if (Tracked::Live() != static_cast<std::size_t>(row.Count())) {
                std::exit(3);
            }
        }
    }
    std::exit(Tracked::Live() == 0 ? 0 : 4);
}

TEST(KeyrowChainDeathTest, ReleasingLongChainsUsesBoundedStack)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ReleaseAndExit(ChainThroughNext, false), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(ReleaseAndExit(ChainThroughNext, true), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(ReleaseAndExit(ChainThroughPrev, false), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(ReleaseAndExit(ChainThroughPrev, true), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace keyrow::testing
