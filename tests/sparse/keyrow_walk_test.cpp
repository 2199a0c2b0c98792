// Removing while walking: a walk with First and Next, or with iterators and
// erase, visits what iteration over a std::map with erase visits, whatever a
// step removes or inserts, and ends with Exception::End. Each removed
// element is freed within its own call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <vector>

#include "keyrow/sparse/keyrow.hpp"
#include "tests/support/keyrow_check.hpp"
#include "tests/support/tracked.hpp"

namespace keyrow::testing {
namespace {

using ::testing::ElementsAreArray;

using Row = Keyrow<Tracked, std::int32_t>;
using IRow = Keyrow<int, std::int32_t>;

// One change that a step of the walk makes: a removal or an insertion.
struct Change {
    enum { Remove, Insert } what;
    std::int32_t key;
};

// Each script is played twice per test, first on the map and then on the row, so step must answer
// from the visited key alone and keep no state. It must also not insert a key between a removed
// one and its successor: the map iterator has already moved past that gap, while Next would still
// stop there.
struct WalkScript {
    const char* name;
    std::vector<std::int32_t> keys;
    // What the step on each visited key changes, in order.
    std::function<std::vector<Change>(std::int32_t visited)> step;
};

// GoogleTest finds this by argument-dependent lookup and prints the script's name when it reports
// a parameter.
void PrintTo(const WalkScript& script, std::ostream* os)
{
    *os << script.name;
}

// The keys in the order the walk met them, and the keys still present afterwards in ascending
// order.
struct Walk {
    std::vector<std::int32_t> visited;
    std::vector<std::int32_t> left;
};

// The reference: std::map iteration, where erasing the element under the
// iterator (or, once that is gone, the one it moved on to) moves it on.
Walk WalkMap(const WalkScript& script)
{
    std::map<std::int32_t, int> map;
    for (std::int32_t key : script.keys) {
        map[key] = key;
    }
    Walk walk;
    for (auto it = map.begin(); it != map.end();) {
        const std::int32_t visited = it->first;
        walk.visited.push_back(visited);
        // Set once an erase in this step has advanced the iterator; a further ++it would then skip
        // an element. With 2 and 3 removed on visiting 2, the iterator goes to 3, then to 4, and 4
        // is visited next.
        bool movedOn = false;
        for (const Change& change : script.step(visited)) {
            if (change.what == Change::Insert) {
                map.emplace(change.key, change.key);
            } else if (it != map.end() && it->first == change.key && (movedOn || change.key == visited)) {
                it = map.erase(it);
                movedOn = true;
            } else {
                // The key is not under the iterator here, so erasing by key leaves the iterator
                // valid; an absent key changes nothing.
                map.erase(change.key);
            }
        }
        if (!movedOn) {
            ++it;
        }
    }
    for (const auto& entry : map) {
        walk.left.push_back(entry.first);
    }
    return walk;
}

class KeyrowWalk : public ::testing::TestWithParam<WalkScript> {};

TEST_P(KeyrowWalk, FirstAndNextVisitWhatAMapVisits)
{
    const WalkScript& script = GetParam();
    const Walk want = WalkMap(script);
    // Both observers are declared before the row, so they outlive it and its remaining elements.
    LeakCheck check;
    DestructionLog log;
    Row row;
    Fill(row, script.keys);
    Walk walk;
    try {
        // The loop has no condition of its own: First or Next leaves it by throwing once no
        // element remains.
        for (std::int32_t key = row.First();; key = row.Next()) {
            walk.visited.push_back(key);
            // One visit more than expected is let through, so that a single surplus key shows up
            // in the comparison below, while an endless walk is cut off.
            ASSERT_LE(walk.visited.size(), want.visited.size() + 1) << "the walk does not end";
            for (const Change& change : script.step(key)) {
                if (change.what == Change::Insert) {
                    // The value repeats the key, which lets the destruction log tell which element
                    // was freed.
                    row[change.key].value = change.key;
                } else if (row.Remove(change.key)) {
                    ASSERT_FALSE(log.values.empty());
                    EXPECT_EQ(log.values.back(), change.key) << "freed within Remove";
                }
                // Checked after every single change, so a broken list is reported at the change
                // that broke it.
                ASSERT_TRUE(ListIsSound(row));
            }
        }
    } catch (Row::Exception e) {
        EXPECT_EQ(e, Row::Exception::End);
    } catch (Row::Link::Exceptions) {
        ADD_FAILURE() << "the walk ended with the Pointer error";
    }
    EXPECT_THAT(walk.visited, ElementsAreArray(want.visited));
    EXPECT_THAT(Keys(row), ElementsAreArray(want.left));
    // The row is still in scope, so exactly the elements left in it should be alive.
    EXPECT_EQ(check.Alive(), want.left.size());
}

TEST_P(KeyrowWalk, EraseVisitsWhatAMapVisits)
{
    const WalkScript& script = GetParam();
    const Walk want = WalkMap(script);
    LeakCheck check;
    Row row;
    Fill(row, script.keys);
    Walk walk;
    for (auto it = row.begin(); it != row.end();) {
        const std::int32_t visited = it->key;
        walk.visited.push_back(visited);
        bool movedOn = false;
        for (const Change& change : script.step(visited)) {
            if (change.what == Change::Insert) {
                row[change.key].value = change.key;
            } else if (it != row.end() && it->key == change.key && (movedOn || change.key == visited)) {
                // The returned iterator replaces the one whose element is gone, as with the map,
                // so the same movedOn rule applies.
                it = row.erase(it);
                movedOn = true;
            } else {
                // Reached by DropThePredecessorToo alone: 4 is erased, the iterator stands on 5,
                // and removing 3 by key must leave it usable.
                row.Remove(change.key);
            }
        }
        if (!movedOn) {
            ++it;
        }
    }
    EXPECT_THAT(walk.visited, ElementsAreArray(want.visited));
    EXPECT_THAT(Keys(row), ElementsAreArray(want.left));
    EXPECT_TRUE(ListIsSound(row));
}

// Gives both arms of the scripts' conditional expressions one type; a bare {} is not allowed
// there.
std::vector<Change> None()
{
    return {};
}

const std::vector<std::int32_t> kOneToSix = {1, 2, 3, 4, 5, 6};
const std::vector<std::int32_t> kTens = {10, 20, 30, 40, 50, 60};

// The last argument makes each script's name part of a test name, so names must be unique and use
// only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Scripts, KeyrowWalk,
    ::testing::Values(
        WalkScript{"DropAll", kOneToSix,
                   [](std::int32_t k) {
                       return std::vector<Change>{{Change::Remove, k}};
                   }},
        WalkScript{"DropOdd", kOneToSix,
                   [](std::int32_t k) {
                       return k % 2 != 0 ? std::vector<Change>{{Change::Remove, k}} : None();
                   }},
        WalkScript{"DropEven", kOneToSix,
                   [](std::int32_t k) {
                       return k % 2 == 0 ? std::vector<Change>{{Change::Remove, k}} : None();
                   }},
        WalkScript{"DropTheTail", kOneToSix,
                   [](std::int32_t k) {
                       return k == 6 ? std::vector<Change>{{Change::Remove, k}} : None();
                   }},
        WalkScript{"DropTheOnlyElement",
                   {7},
                   [](std::int32_t k) {
                       return std::vector<Change>{{Change::Remove, k}};
                   }},
        WalkScript{"DropTheElementThenItsSuccessor", kOneToSix,
                   [](std::int32_t k) {
                       return k == 2 ? std::vector<Change>{{Change::Remove, 2}, {Change::Remove, 3}} : None();
                   }},
        WalkScript{"DropTheLastTwoFromTheFirstOfThem", kOneToSix,
                   [](std::int32_t k) {
                       // Removing 5 moves on to 6, and removing 6 leaves the walk at the end: 1 to
                       // 5 are visited, 1 to 4 stay.
                       return k == 5 ? std::vector<Change>{{Change::Remove, 5}, {Change::Remove, 6}} : None();
                   }},
        WalkScript{"DropThePredecessorToo", kOneToSix,
                   [](std::int32_t k) {
                       return k == 4 ? std::vector<Change>{{Change::Remove, 4}, {Change::Remove, 3}} : None();
                   }},
        WalkScript{
            "InsertBehindTheCursor", kTens,
            [](std::int32_t k) {
                return k == 30 ? std::vector<Change>{{Change::Remove, 30}, {Change::Insert, 25}} : None();
            }},
        WalkScript{"InsertBehindAndAhead", kTens,
                   [](std::int32_t k) {
                       // Visits 10, 20, 30, 45, 50, 60: the new 5 lies behind, and 45 takes over
                       // as successor when 40 goes.
                       return k == 30 ? std::vector<Change>{{Change::Remove, 30},
                                                            {Change::Insert, 5},
                                                            {Change::Insert, 45},
                                                            {Change::Remove, 40}}
                                      : None();
                   }},
        WalkScript{
            "DropTheHeadAndReinsertIt", kTens,
            [](std::int32_t k) {
                // The new 10 must not count as ahead of the cursor; otherwise each visit would
                // remove and insert it again without end.
                return k == 10 ? std::vector<Change>{{Change::Remove, 10}, {Change::Insert, 10}} : None();
            }}),
    [](const ::testing::TestParamInfo<WalkScript>& info) { return info.param.name; });

// After removing the element under the cursor, Next goes to the smallest
// key greater than the removed one, also when keys were inserted meanwhile
// between the removed key and the element the cursor stepped back to.
TEST(KeyrowWalkRule, InsertionsBelowTheRemovedKeyAreNotVisited)
{
    IRow row;
    for (std::int32_t key : {10, 20, 30}) {
        row[key] = key;
    }
    row.First();
    row.Next();  // on 20
    row.Remove(20);
    // 15 and 19 now follow 10, the element before the removed one, so simply taking the successor
    // of 10 would wrongly give 15.
    row[15] = 15;
    row[19] = 19;
    row[25] = 25;
    EXPECT_EQ(row.Next(), 25);
    EXPECT_EQ(row.Next(), 30);
    row.Remove(30);
    // 29 is below the removed 30, so nothing greater is left and Next throws.
    row[29] = 29;
    EXPECT_THROW(row.Next(), IRow::Exception);
    // The cursor must still remember 30 after the throw for 31 to be found.
    row[31] = 31;
    EXPECT_EQ(row.Next(), 31) << "the end is not final while a greater key can be added";
}

}  // namespace
}  // namespace keyrow::testing
