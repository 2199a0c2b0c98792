#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <type_traits>
#include <vector>

#include "keyrow/sparse/keyrow.hpp"
#include "tests/support/keyrow_check.hpp"

namespace keyrow::testing {
namespace {

using ::testing::ElementsAre;

using Row = Keyrow<int, std::int32_t>;
using Iterator = Row::const_iterator;

static_assert(std::is_same_v<std::iterator_traits<Iterator>::iterator_category, std::forward_iterator_tag>);
static_assert(std::is_same_v<decltype(std::declval<const Row&>().begin()), Iterator>);
// Values are read-only through an iterator.
static_assert(std::is_same_v<decltype((std::declval<Iterator>()->data)), const int&>);

TEST(KeyrowIterator, WorksWithTheStandardAlgorithms)
{
    Row row;
    for (std::int32_t key : {8, -3, 5, 0, 13}) {
        row[key] = key * 2;
    }
    EXPECT_EQ(std::distance(row.begin(), row.end()), 5);
    auto found = std::find_if(row.cbegin(), row.cend(), [](const Row::Node& e) { return e.data > 10; });
    ASSERT_NE(found, row.cend());
    EXPECT_EQ(found->key, 8);
    std::vector<std::int32_t> keys;
    std::transform(row.begin(), row.end(), std::back_inserter(keys),
                   [](const Row::Node& e) { return e.key; });
    EXPECT_THAT(keys, ElementsAre(-3, 0, 5, 8, 13));
    Iterator it = row.begin();
    Iterator was = it++;
    EXPECT_EQ(was->key, -3);
    EXPECT_EQ(it->key, 0);
    Row empty;
    EXPECT_EQ(empty.begin(), empty.end());
}

TEST(KeyrowIterator, LeavesTheCursorAndSurvivesChangesElsewhere)
{
    Row row;
    for (std::int32_t key : {1, 3, 5, 7}) {
        row[key] = 0;
    }
    row.First();
    row.Next();                            // on 3
    Iterator it = std::next(row.begin());  // on 3 too
    row[4] = 0;                            // inserted after the iterator's element
    row.Remove(1);                         // removed before it
    row.Remove(7);
    std::vector<std::int32_t> rest;
    for (; it != row.end(); ++it) {
        rest.push_back(it->key);
    }
    EXPECT_THAT(rest, ElementsAre(3, 4, 5));
    EXPECT_EQ(CursorOf(row)->key, 3);
    EXPECT_EQ(row.Next(), 4);
}

}  // namespace
}  // namespace keyrow::testing
