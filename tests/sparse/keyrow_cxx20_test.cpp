// What a Keyrow offers as C++20: the comparisons derived from <=>, as
// std::map's are, and <=> only where the values can be ordered. Built as
// C++20 where the compiler has it; as C++17 there is nothing to test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "keyrow/sparse/keyrow.hpp"

#if defined(__cpp_lib_three_way_comparison) && __cpp_lib_three_way_comparison >= 201907L
#include <compare>
#include <concepts>
#define KEYROW_TEST_THREE_WAY 1
#else
#define KEYROW_TEST_THREE_WAY 0
#endif

namespace keyrow::testing {
namespace {

#if KEYROW_TEST_THREE_WAY

// A value with neither < nor <=>.
struct Unordered {
    int value = 0;
};

// A value with < alone: ordered weakly, through <.
struct LessOnly {
    int value = 0;
    friend bool operator<(const LessOnly& a, const LessOnly& b) { return a.value < b.value; }
    friend bool operator==(const LessOnly& a, const LessOnly& b) { return a.value == b.value; }
};

static_assert(!std::three_way_comparable<Keyrow<Unordered, int>>);
static_assert(!std::three_way_comparable<std::map<int, Unordered>>, "as std::map");
static_assert(std::three_way_comparable<Keyrow<int, int>, std::strong_ordering>);
static_assert(std::three_way_comparable<Keyrow<double, int>, std::partial_ordering>);
static_assert(std::three_way_comparable<Keyrow<LessOnly, int>, std::weak_ordering>);

template <class T>
using Pairs = std::vector<std::pair<int, T>>;

// Every comparison of a and b beside std::map's for the same pairs.
template <class T>
void ComparesAsAMap(const Pairs<T>& a, const Pairs<T>& b)
{
    const Keyrow<T, int> x(a.begin(), a.end());
    const Keyrow<T, int> y(b.begin(), b.end());
    const std::map<int, T> mx(a.begin(), a.end());
    const std::map<int, T> my(b.begin(), b.end());
    EXPECT_EQ(x < y, mx < my);
    EXPECT_EQ(x <= y, mx <= my);
    EXPECT_EQ(x > y, mx > my);
    EXPECT_EQ(x >= y, mx >= my);
    EXPECT_EQ(x == y, mx == my);
    EXPECT_EQ(x != y, mx != my);
    EXPECT_TRUE((x <=> y) == (mx <=> my));
}

TEST(KeyrowCxx20, ValuesThatAreNotTotallyOrderedCompareAsInAMap)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<std::pair<Pairs<double>, Pairs<double>>> cases = {
        {{{1, nan}}, {{1, nan}}},
        {{{1, nan}}, {{1, 2.0}}},
        {{{1, 2.0}, {2, nan}}, {{1, 2.0}, {2, 3.0}}},
        {{{1, 2.0}, {2, nan}}, {{1, 3.0}, {2, nan}}},  // decided before the NaN
        {{{1, nan}}, {{2, nan}}},                      // decided by the keys
        {{{1, nan}}, {}},
        {{}, {}},
        {{{1, 2.0}}, {{1, 2.0}, {3, 1.0}}},
    };
    for (const auto& [a, b] : cases) {
        SCOPED_TRACE(::testing::Message() << a.size() << " against " << b.size() << " elements");
        ComparesAsAMap(a, b);
        ComparesAsAMap(b, a);
    }
    const Keyrow<double, int> x{{1, nan}};
    const Keyrow<double, int> y{{1, nan}};
    EXPECT_FALSE(x <= y);
    EXPECT_FALSE(x >= y);
    EXPECT_EQ(x <=> y, std::partial_ordering::unordered);
}

TEST(KeyrowCxx20, OrderedValuesCompareAsInAMap)
{
    ComparesAsAMap<int>({{1, 2}, {3, 4}}, {{1, 2}, {3, 5}});
    ComparesAsAMap<int>({{1, 2}}, {{0, 9}, {1, 2}});
    ComparesAsAMap<std::string>({{1, "b"}}, {{1, "ab"}});
    ComparesAsAMap<LessOnly>({{1, {2}}}, {{1, {2}}});
    ComparesAsAMap<LessOnly>({{1, {2}}}, {{1, {1}}, {2, {0}}});
}

#else

TEST(KeyrowCxx20, ValuesThatAreNotTotallyOrderedCompareAsInAMap)
{
    GTEST_SKIP() << "the standard library has no three-way comparison here";
}

#endif

}  // namespace
}  // namespace keyrow::testing
