// Random sequences of operations, applied to a Keyrow and to a std::map
// model by one checker that verifies the list after every step.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "tests/support/keyrow_check.hpp"

namespace keyrow::testing {
namespace {

template <class K>
class KeyrowModel : public ::testing::Test {};

using KeyTypes = ::testing::Types<std::int32_t, std::uint32_t>;
TYPED_TEST_SUITE(KeyrowModel, KeyTypes, );

// Keys from a small range, so that operations meet stored keys often, and
// the extremes of the type, where a wrong comparison shows.
template <class K>
std::vector<K> KeyPool()
{
    std::vector<K> pool{std::numeric_limits<K>::min(), std::numeric_limits<K>::max(), K(0), K(1),
                        static_cast<K>(-1), static_cast<K>(std::numeric_limits<K>::max() / 2)};
    for (int i = -8; i <= 8; ++i) {
        pool.push_back(static_cast<K>(i * 3));
    }
    return pool;
}

TYPED_TEST(KeyrowModel, RandomOperationsMatchTheModel)
{
    using K = TypeParam;
    const std::vector<K> pool = KeyPool<K>();
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        std::mt19937 random(seed);
        auto key = [&] { return pool[random() % pool.size()]; };
        ModelChecker<K> checker;
        for (int step = 0; step < 400 && !::testing::Test::HasFatalFailure(); ++step) {
            switch (random() % 16) {
                case 0: case 1: case 2: case 3: case 4:
                    checker.Set(key(), static_cast<int>(random()));
                    break;
                case 5: case 6:
                    checker.Lookup(key());
                    break;
                case 7: case 8: case 9:
                    checker.Remove(key());
                    break;
                case 10:
                    checker.First();
                    break;
                case 11: case 12:
                    checker.Next();
                    break;
                case 13:
                    checker.Copy();
                    break;
                case 14:
                    if (random() % 8 == 0) {
                        checker.Clear();
                    }
                    break;
                default:
                    // Remove what the cursor stands on, to leave it on a
                    // removed element now and then.
                    if (!checker.Model().empty()) {
                        auto it = checker.Model().begin();
                        std::advance(it, random() % checker.Model().size());
                        checker.Remove(it->first);
                    }
                    break;
            }
        }
    }
}

}  // namespace
}  // namespace keyrow::testing
