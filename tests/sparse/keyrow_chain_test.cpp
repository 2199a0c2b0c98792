// Long walks that remove as they go, a million elements long: every removed
// element must be freed within its own call, so that nothing piles up to be
// freed later (once by a chain of nested destructor calls). Each case runs
// in a child process, so that a stack overflow is reported as a failure.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <iterator>

#include "keyrow/sparse/keyrow.hpp"
#include "tests/support/tracked.hpp"

namespace keyrow::testing {
namespace {

using Row = Keyrow<Tracked, std::int32_t>;
constexpr std::int32_t kLength = 1000000;

// Remove of the key under the cursor costs a search unless it is the head,
// so the First/Next walk removes every element (each the head when it
// goes); erase takes any element in constant time.
enum class Drop { All, OddByErase };

// Walks keys 0 .. kLength - 1 removing the ones chosen, checks after each
// removal that the element is gone already, and exits 0 only when what is
// left, and then nothing, is alive.
[[noreturn]] void WalkAndExit(Drop drop)
{
    {
        Row row;
        for (std::int32_t key = 0; key < kLength; ++key) {
            row[key];
        }
        std::size_t alive = kLength;
        if (drop == Drop::OddByErase) {
            for (auto it = row.begin(); it != row.end();) {
                if (it->key % 2 == 0) {
                    ++it;
                    continue;
                }
                it = row.erase(it);
                if (Tracked::Live() != --alive) {
                    std::exit(2);
                }
            }
        } else {
            try {
                for (std::int32_t key = row.First();; key = row.Next()) {
                    row.Remove(key);
                    if (Tracked::Live() != --alive) {
                        std::exit(2);  // the removed element outlived its Remove
                    }
                }
            } catch (Row::Exception e) {
                if (e != Row::Exception::End) {
                    std::exit(3);
                }
            }
        }
        if (Tracked::Live() != alive || row.size() != alive) {
            std::exit(4);
        }
    }
    std::exit(Tracked::Live() == 0 ? 0 : 5);
}

TEST(KeyrowChainDeathTest, LongWalksThatRemoveFreeAsTheyGo)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(WalkAndExit(Drop::All), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(WalkAndExit(Drop::OddByErase), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace keyrow::testing
