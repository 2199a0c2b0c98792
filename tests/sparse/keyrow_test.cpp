#include "keyrow/sparse/keyrow.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

#include "tests/support/fail_alloc.hpp"
#include "tests/support/keyrow_check.hpp"
#include "tests/support/tracked.hpp"

namespace keyrow::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Field;
using ::testing::Pointee;
using ::testing::UnorderedElementsAre;

using Row = Keyrow<Tracked, std::int32_t>;
using URow = Keyrow<int, std::uint32_t>;
using IRow = Keyrow<int, std::int32_t>;
using RefusingRow = Keyrow<struct Refusing, std::int32_t>;

// A copy moves the source's cursor, so it takes the source by non-constant
// reference; assignment would share one list between two arrays.
static_assert(std::is_constructible_v<Row, Row&>);
static_assert(!std::is_constructible_v<Row, const Row&>);
static_assert(!std::is_copy_assignable_v<Row>);
static_assert(std::has_virtual_destructor_v<Row>);
static_assert(std::is_same_v<Row::Node, Row::KeyrowNode<Tracked, std::int32_t>>);
static_assert(std::is_same_v<decltype(std::declval<const Row&>().Lookup(0)), const Tracked*>);
static_assert(std::is_same_v<decltype(std::declval<Row&>().First()), const std::int32_t&>);

TEST(KeyrowInsert, FirstElementIsHeadAndTail)
{
    LeakCheck check;
    Row row;
    row[7].value = 70;
    ASSERT_TRUE(ListIsSound(row));
    EXPECT_EQ(row.Count(), 1);
    EXPECT_EQ(HeadOf(row), TailOf(row));
    EXPECT_EQ(HeadOf(row)->RefCount(), 2);
    EXPECT_THAT(row.Lookup(7), Pointee(Field(&Tracked::value, 70)));
}

TEST(KeyrowInsert, ExistingKeyGivesTheSameValue)
{
    LeakCheck check;
    Row row;
    Fill(row, {1, 5, 9});
    for (std::int32_t key : {1, 5, 9}) {
        Tracked& again = row[key];
        EXPECT_EQ(&again, row.Lookup(key));
        EXPECT_EQ(again.value, key);
    }
    EXPECT_EQ(row.Count(), 3);
    EXPECT_EQ(check.Alive(), 3u);
    EXPECT_TRUE(ListIsSound(row));
}

TEST(KeyrowInsert, OrderDoesNotMatter)
{
    struct Case {
        std::vector<std::int32_t> inserted;
        std::vector<std::int32_t> listed;
    };
    const Case cases[] = {
        {{5, 3, 4}, {3, 4, 5}},  // the 4 goes in by the walk between head and tail
        {{1, 2, 3, 4}, {1, 2, 3, 4}},
        {{4, 3, 2, 1}, {1, 2, 3, 4}},
        {{0, 10, 5, 2, 7, 1, 9}, {0, 1, 2, 5, 7, 9, 10}},
        {{0, -1}, {-1, 0}},
        {{INT32_MAX, INT32_MIN, 0, -1, 1}, {INT32_MIN, -1, 0, 1, INT32_MAX}},
    };
    for (const Case& c : cases) {
        LeakCheck check;
        Row row;
        for (std::int32_t key : c.inserted) {
            row[key].value = key;
        }
        EXPECT_TRUE(ListIsSound(row));
        EXPECT_EQ(Keys(row), c.listed);
        std::vector<std::int32_t> backwards;
        for (auto* node = TailOf(row); node != nullptr; node = Target(node->prev)) {
            backwards.push_back(node->key);
        }
        EXPECT_THAT(backwards, ElementsAreArray(c.listed.rbegin(), c.listed.rend()));
    }
}

TEST(KeyrowInsert, UnsignedKeysCompareUnsigned)
{
    URow row;
    row[UINT32_MAX] = 1;
    row[0] = 2;
    row[0x80000000u] = 3;
    EXPECT_THAT(Keys(row), ElementsAre(0u, 0x80000000u, UINT32_MAX));
    EXPECT_TRUE(ListIsSound(row));
}

TEST(KeyrowInsert, NewValueIsValueInitialised)
{
    IRow row;
    row[3] = 1;
    row[1] = 1;
    EXPECT_EQ(row[2], 0);
}

TEST(KeyrowLookup, FindsOnlyStoredKeysAndChangesNothing)
{
    IRow row;
    for (std::int32_t key : {-4, 0, 4, 8}) {
        row[key] = key * 10;
    }
    row.First();
    row.Next();  // cursor on 0
    const auto& constRow = row;
    for (std::int32_t key : {-4, 0, 4, 8}) {
        EXPECT_THAT(constRow.Lookup(key), Pointee(key * 10));
    }
    for (std::int32_t key : {INT32_MIN, -5, -1, 2, 5, 9, INT32_MAX}) {
        EXPECT_EQ(constRow.Lookup(key), nullptr) << key;
    }
    EXPECT_EQ(row.Count(), 4);
    EXPECT_EQ(CursorOf(row)->key, 0);
    EXPECT_TRUE(ListIsSound(row));
    EXPECT_EQ(IRow().Lookup(0), nullptr);
}

TEST(KeyrowIteration, VisitsEveryKeyInOrderThenEnds)
{
    IRow row;
    for (std::int32_t key : {30, 10, 20, -5}) {
        row[key] = 0;
    }
    std::vector<std::int32_t> seen{row.First()};
    try {
        for (;;) {
            seen.push_back(row.Next());
        }
    } catch (IRow::Exception e) {
        EXPECT_EQ(e, IRow::Exception::End);
    }
    EXPECT_THAT(seen, ElementsAre(-5, 10, 20, 30));
    EXPECT_EQ(CursorOf(row)->key, 30) << "the cursor stays on the tail";
    EXPECT_THROW(row.Next(), IRow::Exception);
    EXPECT_EQ(CursorOf(row)->key, 30);
}

TEST(KeyrowIteration, EmptyAndSingleElementArrays)
{
    IRow row;
    try {
        row.First();
        ADD_FAILURE() << "First on an empty array returned";
    } catch (IRow::Exception e) {
        EXPECT_EQ(static_cast<int>(e), 0);
    }
    EXPECT_EQ(CursorOf(row), nullptr);
    EXPECT_THROW(row.Next(), IRow::Exception);

    row[4] = 1;
    // Next before First, with a null cursor on a non-empty array.
    EXPECT_THROW(row.Next(), IRow::Link::Exceptions);
    EXPECT_EQ(row.First(), 4);
    EXPECT_THROW(row.Next(), IRow::Exception);
}

TEST(KeyrowIteration, IndexingLeavesTheCursorAlone)
{
    IRow row;
    row[5] = 0;
    row.First();
    for (std::int32_t key : {1, 9, 7, 3}) {
        row[key] = 0;
        EXPECT_EQ(CursorOf(row)->key, 5);
    }
    EXPECT_EQ(row.Next(), 7);
    EXPECT_TRUE(ListIsSound(row));
}

TEST(KeyrowCopy, CopiesKeysAndValuesAndMovesTheSourceCursor)
{
    for (const std::vector<std::int32_t>& keys :
         {std::vector<std::int32_t>{}, {4}, {-3, 8}, {9, 1, 5, 3, 7}}) {
        LeakCheck check;
        Row source;
        Fill(source, keys);
        Row copy(source);
        EXPECT_TRUE(ListIsSound(copy));
        EXPECT_TRUE(ListIsSound(source));
        EXPECT_EQ(copy.Count(), source.Count());
        EXPECT_EQ(Keys(copy), Keys(source));
        for (std::int32_t key : keys) {
            EXPECT_THAT(copy.Lookup(key), Pointee(Field(&Tracked::value, key)));
            EXPECT_NE(copy.Lookup(key), source.Lookup(key)) << "a copy has elements of its own";
        }
        EXPECT_EQ(CursorOf(copy), nullptr);
        EXPECT_EQ(CursorOf(source), TailOf(source));
        EXPECT_EQ(check.Alive(), 2 * keys.size());
    }
}

// What Remove does to the list, the cursor and the element, for each case:
// the array 10, 20, 30, 40 with the cursor on cursorKey (or null).
struct RemoveCase {
    const char* name;
    std::int32_t key;
    std::optional<std::int32_t> cursorKey;
    bool removed;
    std::vector<std::int32_t> left;
    bool freedInCall;  // false: the cursor keeps the element alive
    std::optional<std::int32_t> cursorAfter;
};

void PrintTo(const RemoveCase& c, std::ostream* os)
{
    *os << c.name;
}

class KeyrowRemove : public ::testing::TestWithParam<RemoveCase> {};

TEST_P(KeyrowRemove, Case)
{
    const RemoveCase& c = GetParam();
    LeakCheck check;
    DestructionLog log;
    {
        Row row;
        Fill(row, {10, 20, 30, 40});
        if (c.cursorKey) {
            row.First();
            while (CursorOf(row)->key != *c.cursorKey) {
                row.Next();
            }
        }
        std::vector<std::int32_t> counts;
        for (auto* node = HeadOf(row); node != nullptr; node = Target(node->next)) {
            counts.push_back(node->RefCount());
        }
        EXPECT_EQ(row.Remove(c.key), c.removed);
        EXPECT_TRUE(ListIsSound(row));
        EXPECT_EQ(Keys(row), c.left);
        EXPECT_EQ(row.Count(), static_cast<std::int32_t>(c.left.size()));
        if (c.cursorAfter) {
            ASSERT_NE(CursorOf(row), nullptr);
            EXPECT_EQ(CursorOf(row)->key, *c.cursorAfter);
        } else {
            EXPECT_EQ(CursorOf(row), nullptr);
        }
        if (!c.removed) {
            std::vector<std::int32_t> after;
            for (auto* node = HeadOf(row); node != nullptr; node = Target(node->next)) {
                after.push_back(node->RefCount());
            }
            EXPECT_EQ(after, counts) << "a miss takes and gives back only";
            EXPECT_TRUE(log.values.empty());
        } else if (c.freedInCall) {
            EXPECT_THAT(log.values, ElementsAre(c.key));
        } else {
            EXPECT_TRUE(log.values.empty());
            EXPECT_EQ(CursorOf(row)->key, c.key) << "the cursor holds the removed element";
            EXPECT_EQ(row.Remove(c.key), false) << "a removed key is gone";
            row.First();  // lets go of it
            EXPECT_THAT(log.values, ElementsAre(c.key));
        }
    }
    EXPECT_EQ(log.values.size(), 4u) << "every element destroyed exactly once";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyrowRemove,
    ::testing::Values(RemoveCase{"BelowRange", 5, 20, false, {10, 20, 30, 40}, false, 20},
                      RemoveCase{"AboveRange", 45, 20, false, {10, 20, 30, 40}, false, 20},
                      RemoveCase{"BetweenStoredKeys", 25, 30, false, {10, 20, 30, 40}, false, 30},
                      RemoveCase{"HeadCursorOnHead", 10, 10, true, {20, 30, 40}, true, 20},
                      RemoveCase{"HeadCursorElsewhere", 10, 30, true, {20, 30, 40}, true, 30},
                      RemoveCase{"HeadCursorNull", 10, std::nullopt, true, {20, 30, 40}, true, std::nullopt},
                      RemoveCase{"Tail", 40, 10, true, {10, 20, 30}, true, 10},
                      RemoveCase{"TailCursorOnIt", 40, 40, true, {10, 20, 30}, false, 40},
                      RemoveCase{"Middle", 20, 40, true, {10, 30, 40}, true, 40},
                      RemoveCase{"MiddleCursorOnIt", 30, 30, true, {10, 20, 40}, false, 30},
                      RemoveCase{
                          "MiddleCursorNull", 30, std::nullopt, true, {10, 20, 40}, true, std::nullopt}),
    [](const ::testing::TestParamInfo<RemoveCase>& info) { return info.param.name; });

TEST(KeyrowRemoveEdges, OnlyElementAndEmptyArray)
{
    LeakCheck check;
    Row row;
    EXPECT_FALSE(row.Remove(0));
    EXPECT_EQ(row.Count(), 0);
    Fill(row, {3});
    row.First();
    EXPECT_TRUE(row.Remove(3));
    EXPECT_EQ(HeadOf(row), nullptr);
    EXPECT_EQ(TailOf(row), nullptr);
    EXPECT_EQ(CursorOf(row), nullptr);
    EXPECT_EQ(row.Count(), 0);
    EXPECT_EQ(check.Alive(), 0u);
    EXPECT_FALSE(row.Remove(3));
}

TEST(KeyrowRemoveEdges, KeyInsideTheRemovedHead)
{
    LeakCheck check;
    Row row;
    Fill(row, {1, 2});
    EXPECT_TRUE(row.Remove(row.First()));
    EXPECT_THAT(Keys(row), ElementsAre(2));
    EXPECT_TRUE(row.Remove(row.First()));
    EXPECT_EQ(row.Count(), 0);
}

// Next from an element that Remove left under the cursor steps to the
// successor it had when it was removed.
TEST(KeyrowRemoveEdges, NextFromARemovedElement)
{
    IRow row;
    for (std::int32_t key : {1, 2, 3, 4, 5}) {
        row[key] = key;
    }
    row.First();
    row.Next();  // on 2
    EXPECT_TRUE(row.Remove(2));
    EXPECT_TRUE(row.Remove(3));  // 2 keeps 3 alive through its next
    EXPECT_EQ(row.Next(), 3);    // 3 is the successor 2 had
    EXPECT_EQ(row.Next(), 4);    // and 3 still leads back into the list
    EXPECT_EQ(row.Next(), 5);
    EXPECT_TRUE(ListIsSound(row));

    // From a removed tail there is no successor: the access fails.
    EXPECT_TRUE(row.Remove(5));
    EXPECT_THROW(row.Next(), IRow::Link::Exceptions);
    EXPECT_TRUE(ListIsSound(row));
}

// A removed element under the cursor whose former neighbours were both
// removed after it, each then kept alive by it alone: letting go of it frees
// all three, and the list is untouched.
TEST(KeyrowRemoveEdges, ReleasingARemovedElementFreesWhatOnlyItKeptAlive)
{
    LeakCheck check;
    DestructionLog log;
    Row row;
    Fill(row, {1, 2, 3, 4, 5, 6, 7});
    row.First();
    while (CursorOf(row)->key != 4) {
        row.Next();
    }
    row.Remove(4);      // the cursor keeps it, linked to 3 and 5
    row[4].value = 40;  // a new 4 between 3 and 5
    row.Remove(3);
    row.Remove(5);
    EXPECT_TRUE(log.values.empty());
    EXPECT_TRUE(ListIsSound(row));
    row.First();
    EXPECT_THAT(log.values, UnorderedElementsAre(3, 4, 5));
    EXPECT_THAT(Keys(row), ElementsAre(1, 2, 4, 6, 7));
    EXPECT_THAT(row.Lookup(4), Pointee(Field(&Tracked::value, 40)));
    EXPECT_TRUE(ListIsSound(row));
}

TEST(KeyrowClear, RemovesInAscendingOrder)
{
    LeakCheck check;
    DestructionLog log;
    Row row;
    Fill(row, {30, -2, 7, 100, 0});
    row.First();
    row.Next();
    row.Clear();
    EXPECT_THAT(log.values, ElementsAre(-2, 0, 7, 30, 100));
    EXPECT_EQ(HeadOf(row), nullptr);
    EXPECT_EQ(TailOf(row), nullptr);
    EXPECT_EQ(CursorOf(row), nullptr);
    EXPECT_EQ(row.Count(), 0);
    row.Clear();  // empty: nothing happens
    Fill(row, {1});
    EXPECT_EQ(row.Count(), 1) << "a cleared array is as good as new";
}

TEST(KeyrowClear, EmptyArrayKeepsItsCursor)
{
    LeakCheck check;
    DestructionLog log;
    {
        Row row;
        Fill(row, {1, 2});
        row.First();
        row.Next();     // cursor on the tail, 2
        row.Remove(2);  // kept alive by the cursor
        row.Remove(1);  // the array is empty now; 2 still refers to 1
        row.Clear();    // nothing to do: the cursor still holds 2
        EXPECT_TRUE(log.values.empty());
        ASSERT_NE(CursorOf(row), nullptr);
        EXPECT_TRUE(ListIsSound(row));
    }
    // The destructor's release of the cursor frees 2, which gives back its
    // links (freeing 1) before its own value goes.
    EXPECT_THAT(log.values, ElementsAre(1, 2));
}

TEST(KeyrowDestruction, DestroysEveryElementOnce)
{
    for (int n : {0, 1, 2, 3, 50}) {
        LeakCheck check;
        DestructionLog log;
        {
            Row row;
            for (int i = n; i > 0; --i) {
                row[i * 3 % 101].value = i;
            }
            if (n > 1) {
                row.First();
                row.Next();
            }
        }
        EXPECT_EQ(log.values.size(), static_cast<std::size_t>(n));
    }
}

// When an element cannot be allocated, indexing throws the Pointer error
// and the array is exactly as it was, wherever the key would have gone.
TEST(KeyrowAllocation, FailedInsertLeavesTheArrayUnchanged)
{
    struct Case {
        const char* where;
        std::vector<std::int32_t> before;
        std::int32_t key;
    };
    const Case cases[] = {
        {"empty", {}, 5},
        {"before the head", {10, 20, 30}, 5},
        {"after the tail", {10, 20, 30}, 35},
        {"in the middle", {10, 20, 30}, 25},
        {"second element", {10}, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        LeakCheck check;
        ModelChecker<std::int32_t> checker;
        for (std::int32_t key : c.before) {
            ASSERT_TRUE(checker.Set(key, key));
        }
        ASSERT_TRUE(checker.First());
        {
            FailAllocation fail(1);
            try {
                checker.Array()[c.key] = 1;
                ADD_FAILURE() << "no exception";
            } catch (IRow::Link::Exceptions e) {
                EXPECT_EQ(static_cast<int>(e), 0);
            }
            EXPECT_TRUE(fail.Failed());
        }
        ASSERT_TRUE(checker.Verify("failed insert"));
        ASSERT_TRUE(checker.Set(c.key, 1));  // and it works once storage is back
    }
}

// A copy that runs out of storage at its k-th element frees the elements it
// made and passes the error on; the source is intact.
TEST(KeyrowAllocation, FailedCopyLeaksNothing)
{
    LeakCheck check;
    Row source;
    Fill(source, {1, 2, 3, 4, 5});
    for (std::size_t k = 1;; ++k) {
        LeakCheck copyCheck;
        FailAllocation fail(k);
        try {
            Row copy(source);
            EXPECT_FALSE(fail.Failed());
            EXPECT_EQ(copy.Count(), 5);
            break;
        } catch (Row::Link::Exceptions e) {
            EXPECT_EQ(static_cast<int>(e), 0);
            EXPECT_TRUE(fail.Failed());
        }
        EXPECT_EQ(copyCheck.Alive(), 0u) << "after failing at allocation " << k;
        EXPECT_TRUE(ListIsSound(source));
        EXPECT_THAT(Keys(source), ElementsAre(1, 2, 3, 4, 5));
        ASSERT_LE(k, 5u);
    }
}

// Value 2 of Exception, thrown by an element's assignment, fails the copy;
// it is passed on and the partial copy is freed.
struct Refusing {
    Refusing& operator=(const Refusing& other)
    {
        if (other.refuse) {
            throw RefusingRow::Exception::CopyFailed;
        }
        refuse = other.refuse;
        return *this;
    }
    bool refuse = false;
    Tracked tracked;
};

TEST(KeyrowCopy, ValueTwoFailsTheCopy)
{
    LeakCheck check;
    RefusingRow source;
    source[1];
    source[2];
    source[3].refuse = true;
    EXPECT_THROW(RefusingRow copy(source), RefusingRow::Exception);
    EXPECT_EQ(check.Alive(), 3u);
    // Where Next would have left it: on the element whose copy failed.
    ASSERT_NE(CursorOf(source), nullptr);
    EXPECT_EQ(CursorOf(source)->key, 3);
    EXPECT_TRUE(ListIsSound(source));
}

}  // namespace
}  // namespace keyrow::testing
