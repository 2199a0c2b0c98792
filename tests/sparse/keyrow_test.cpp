/*
 * Builds small Keyrow arrays, sorted doubly linked lists that carry their own cursor, and looks at
 * the links underneath. Keys go in through indexing or the Fill helper, First and Next move the
 * cursor, and HeadOf, TailOf, CursorOf and ListIsSound show the resulting state. LeakCheck and
 * DestructionLog watch the Tracked values from outside, so they are declared before the array
 * whose elements they follow and outlive it. FailAllocation and the Refusing element make
 * allocation or copying throw halfway, to show what the array and its source look like afterwards.
 */
#include "keyrow/sparse/keyrow.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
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

using Row = Keyrow<Tracked, std::int32_t>;
using URow = Keyrow<int, std::uint32_t>;
using IRow = Keyrow<int, std::int32_t>;
using RefusingRow = Keyrow<struct Refusing, std::int32_t>;

// Both forms are checked because constness matters to a copy: one from a non-const array walks
// that array's own cursor, one from a const array leaves it alone, as the KeyrowCopy tests show.
static_assert(std::is_constructible_v<Row, Row&>);
static_assert(std::is_constructible_v<Row, const Row&>);
static_assert(std::is_copy_assignable_v<Row>);
static_assert(std::is_nothrow_move_constructible_v<Row>);
static_assert(std::is_nothrow_move_assignable_v<Row>);
static_assert(std::is_nothrow_swappable_v<Row>);
static_assert(std::has_virtual_destructor_v<Row>);
static_assert(std::is_same_v<Row::Node, Row::KeyrowNode<Tracked, std::int32_t>>);
// The array's constness passes on to the value: through a const array Lookup gives a pointer that
// cannot be written through.
static_assert(std::is_same_v<decltype(std::declval<const Row&>().Lookup(0)), const Tracked*>);
static_assert(std::is_same_v<decltype(std::declval<Row&>().Lookup(0)), Tracked*>);
static_assert(std::is_same_v<decltype(std::declval<Row&>().size()), std::size_t>);
// First returns a reference and not a copy, so a caller that keeps the result has to mind the
// lifetime of the key it refers to.
static_assert(std::is_same_v<decltype(std::declval<Row&>().First()), const std::int32_t&>);

TEST(KeyrowInsert, FirstElementIsHeadAndTail)
{
    // Declared before the array and therefore destroyed after it, so the check is still there
    // while the array's destructor runs.
    LeakCheck check;
    Row row;
    row[7].value = 70;
    ASSERT_TRUE(ListIsSound(row));
    EXPECT_EQ(row.Count(), 1);
    EXPECT_EQ(HeadOf(row), TailOf(row));
    // A single element is both ends of the list, so the head link and the tail link each hold it,
    // 1 + 1 = 2. The cursor adds nothing, since indexing does not set it.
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
        // Comparing addresses, not values, shows that indexing a stored key returns the element
        // already there.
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
    // Between them the rows insert before the head, after the tail and in between. In the last one
    // a comparison that subtracts keys would go wrong, as INT32_MIN - INT32_MAX does not fit in 32
    // bits.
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
        // Follows the prev links from the tail, so a link that is right in one direction and wrong
        // in the other shows up. For 5, 3, 4 this collects 5, 4, 3.
        for (auto* node = TailOf(row); node != nullptr; node = PrevOf(node)) {
            backwards.push_back(node->key);
        }
        EXPECT_THAT(backwards, ElementsAreArray(c.listed.rbegin(), c.listed.rend()));
    }
}

TEST(KeyrowInsert, UnsignedKeysCompareUnsigned)
{
    URow row;
    // Read as signed numbers these keys would be -1, 0 and INT32_MIN and would sort as 0x80000000,
    // UINT32_MAX, 0. The order expected below needs a comparison in the key's own unsigned type.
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
    // Reading a missing key through operator[] inserts it. Key 2 goes between 1 and 3, and its int
    // must read 0 and not whatever the storage held before.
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
    // Looking up through a const reference makes the compiler confirm that Lookup needs no write
    // access; the count and cursor checks after the loops confirm the rest.
    const auto& constRow = row;
    for (std::int32_t key : {-4, 0, 4, 8}) {
        EXPECT_THAT(constRow.Lookup(key), Pointee(key * 10));
    }
    // INT32_MIN and -5 lie below the head, 9 and INT32_MAX above the tail, and -1, 2 and 5 in gaps
    // between stored keys, so the search misses at both ends and inside.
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
    // The braces make a vector holding one value, the key that First returned, here -5. In
    // parentheses that number would be taken as a length.
    std::vector<std::int32_t> seen{row.First()};
    try {
        // The loop has no exit of its own. Next reports the end by throwing, so the catch below is
        // the normal way out.
        for (;;) {
            seen.push_back(row.Next());
        }
    } catch (IRow::Exception e) {
        EXPECT_EQ(e, IRow::Exception::End);
    }
    EXPECT_THAT(seen, ElementsAre(-5, 10, 20, 30));
    EXPECT_EQ(CursorOf(row)->key, 30) << "the cursor stays on the tail";
    // Running off the end is repeatable: a further Next throws again and still does not move the
    // cursor.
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
        // The error is thrown by value as an enumerator, and its number is checked too, so
        // reordering the enumeration would fail here.
        EXPECT_EQ(static_cast<int>(e), 0);
    }
    EXPECT_EQ(CursorOf(row), nullptr);
    // With no elements Next throws the array's own Exception. With elements but a null cursor, as
    // below, the error expected is the link's Exceptions, so callers have to reckon with both
    // types.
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
    // Seen from the cursor on 5, key 1 becomes the new head, 9 the new tail, 7 lands just after
    // the cursor and 3 just before it.
    for (std::int32_t key : {1, 9, 7, 3}) {
        row[key] = 0;
        EXPECT_EQ(CursorOf(row)->key, 5);
    }
    // Next follows the links as they stand now: 7 went in after 9 but sits directly behind 5.
    EXPECT_EQ(row.Next(), 7);
    EXPECT_TRUE(ListIsSound(row));
}

// A copy from a non-constant array moves its cursor to the tail, as First
// and Next would; one from a constant array leaves it where it was.
TEST(KeyrowCopy, CopiesKeysAndValues)
{
    for (bool constant : {false, true}) {
        for (const std::vector<std::int32_t>& keys :
             {std::vector<std::int32_t>{}, {4}, {-3, 8}, {9, 1, 5, 3, 7}}) {
            SCOPED_TRACE(::testing::Message() << keys.size() << " keys" << (constant ? ", constant" : ""));
            LeakCheck check;
            Row source;
            Fill(source, keys);
            // First throws on an empty array, so the case without keys goes on with a null cursor.
            if (!keys.empty()) {
                source.First();
            }
            const auto* cursor = CursorOf(source);
            // std::as_const selects the copy from a const array; the plain name binds as
            // non-const, which is the form that moves the source's cursor.
            std::unique_ptr<Row> copy =
                constant ? std::make_unique<Row>(std::as_const(source)) : std::make_unique<Row>(source);
            EXPECT_TRUE(ListIsSound(*copy));
            EXPECT_TRUE(ListIsSound(source));
            EXPECT_EQ(copy->Count(), source.Count());
            EXPECT_EQ(Keys(*copy), Keys(source));
            for (std::int32_t key : keys) {
                EXPECT_THAT(copy->Lookup(key), Pointee(Field(&Tracked::value, key)));
                EXPECT_NE(copy->Lookup(key), source.Lookup(key)) << "a copy has elements of its own";
            }
            EXPECT_EQ(CursorOf(*copy), nullptr);
            // For 9, 1, 5, 3, 7 the cursor starts on 1; a non-const copy leaves it on 9, a const
            // one on 1. Without keys both sides are null.
            EXPECT_EQ(CursorOf(source), constant ? cursor : TailOf(source));
            // Source and copy hold one value per key each, so five keys make ten live values.
            EXPECT_EQ(check.Alive(), 2 * keys.size());
        }
    }
}

// What Remove does to the list, the cursor and the element, for each case:
// the array 10, 20, 30, 40 with the cursor on cursorKey (or null). The
// element is freed within the call, wherever the cursor rests.
struct RemoveCase {
    // Also becomes the last part of the test's name, through the lambda that ends the
    // instantiation, so it has to be unique in the table and made of letters, digits or
    // underscores.
    const char* name;
    std::int32_t key;
    // Has to be one of the stored keys, or the walk to it would run off the tail and throw before
    // Remove is reached. When it is empty, First is not called and the field next is ignored.
    std::optional<std::int32_t> cursorKey;
    bool removed;
    std::vector<std::int32_t> left;
    std::optional<std::int32_t> next;  // what Next gives then; none: it throws End
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in place
// of its raw bytes.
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
        // The array sits in an inner block so that its destructor has run, and has logged what it
        // freed, before the log is counted at the end.
        Row row;
        Fill(row, {10, 20, 30, 40});
        if (c.cursorKey) {
            row.First();
            // Stepping with Next rather than setting the cursor directly puts it where a caller's
            // own walk would have left it.
            while (CursorOf(row)->key != *c.cursorKey) {
                row.Next();
            }
        }
        // Taken after the cursor is in place and before Remove, so that a difference found
        // afterwards comes from Remove and not from the walk.
        std::vector<std::int32_t> counts;
        for (auto* node = HeadOf(row); node != nullptr; node = NextOf(node)) {
            counts.push_back(node->RefCount());
        }
        EXPECT_EQ(row.Remove(c.key), c.removed);
        EXPECT_TRUE(ListIsSound(row));
        EXPECT_EQ(Keys(row), c.left);
        EXPECT_EQ(row.Count(), static_cast<std::int32_t>(c.left.size()));
        if (!c.removed) {
            std::vector<std::int32_t> after;
            for (auto* node = HeadOf(row); node != nullptr; node = NextOf(node)) {
                after.push_back(node->RefCount());
            }
            EXPECT_EQ(after, counts) << "a miss takes and gives back only";
            EXPECT_TRUE(log.values.empty());
        } else {
            EXPECT_THAT(log.values, ElementsAre(c.key)) << "freed within the call";
            EXPECT_FALSE(row.Remove(c.key)) << "a removed key is gone";
        }
        // The position outlives its element. With the cursor on 30, removing 30 still lets Next
        // give 40; with the cursor on the tail 40, removing 40 makes Next throw. A null cursor
        // stays null.
        if (!c.cursorKey) {
            EXPECT_EQ(CursorOf(row), nullptr);
        } else if (c.next) {
            EXPECT_EQ(row.Next(), *c.next);
        } else {
            EXPECT_THROW(row.Next(), Row::Exception);
        }
    }
    // A hit logs one value inside Remove and the other three when the array goes; a miss logs all
    // four when the array goes.
    EXPECT_EQ(log.values.size(), 4u) << "every element destroyed exactly once";
}

// The rows combine a place of removal (a miss, the head, the tail, the middle) with a place for
// the cursor (on the removed element, elsewhere, null). In Middle the cursor is on the tail 40, so
// Next throws although 20 was removed.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyrowRemove,
    ::testing::Values(RemoveCase{"BelowRange", 5, 20, false, {10, 20, 30, 40}, 30},
                      RemoveCase{"AboveRange", 45, 20, false, {10, 20, 30, 40}, 30},
                      RemoveCase{"BetweenStoredKeys", 25, 30, false, {10, 20, 30, 40}, 40},
                      RemoveCase{"HeadCursorOnHead", 10, 10, true, {20, 30, 40}, 20},
                      RemoveCase{"HeadCursorElsewhere", 10, 30, true, {20, 30, 40}, 40},
                      RemoveCase{"HeadCursorNull", 10, std::nullopt, true, {20, 30, 40}, std::nullopt},
                      RemoveCase{"Tail", 40, 10, true, {10, 20, 30}, 20},
                      RemoveCase{"TailCursorOnIt", 40, 40, true, {10, 20, 30}, std::nullopt},
                      RemoveCase{"Middle", 20, 40, true, {10, 30, 40}, std::nullopt},
                      RemoveCase{"MiddleCursorOnIt", 30, 30, true, {10, 20, 40}, 40},
                      RemoveCase{"MiddleCursorNull", 30, std::nullopt, true, {10, 20, 40}, std::nullopt}),
    [](const ::testing::TestParamInfo<RemoveCase>& info) { return info.param.name; });

TEST(KeyrowRemoveEdges, OnlyElementAndEmptyArray)
{
    LeakCheck check;
    Row row;
    // On an array without elements Remove answers false, where First would throw.
    EXPECT_FALSE(row.Remove(0));
    EXPECT_EQ(row.Count(), 0);
    Fill(row, {3});
    row.First();
    EXPECT_TRUE(row.Remove(3));
    EXPECT_EQ(HeadOf(row), nullptr);
    EXPECT_EQ(TailOf(row), nullptr);
    // There is no neighbour left to rest on, so the cursor link must be null. A link still on the
    // element would keep it alive, which the Alive check below would show.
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
    // First yields a reference, so the key given to Remove can lie inside the element being freed,
    // and Remove must be finished with the key before it lets the element go. The second call
    // repeats this with a sole element, head and tail at once.
    EXPECT_TRUE(row.Remove(row.First()));
    EXPECT_THAT(Keys(row), ElementsAre(2));
    EXPECT_TRUE(row.Remove(row.First()));
    EXPECT_EQ(row.Count(), 0);
}

TEST(KeyrowClear, RemovesInAscendingOrder)
{
    LeakCheck check;
    // Declared before the array, so it still exists when the array's last elements are destroyed
    // at the end of the test.
    DestructionLog log;
    Row row;
    Fill(row, {30, -2, 7, 100, 0});
    row.First();
    // The cursor now rests on 0, the second of -2, 0, 7, 30, 100, so Clear has to deal with a
    // cursor in the middle of what it frees.
    row.Next();
    row.Clear();
    // Elements go from the head on, so the log is in key order whatever the order of insertion.
    EXPECT_THAT(log.values, ElementsAre(-2, 0, 7, 30, 100));
    EXPECT_EQ(HeadOf(row), nullptr);
    EXPECT_EQ(TailOf(row), nullptr);
    EXPECT_EQ(CursorOf(row), nullptr);
    EXPECT_EQ(row.Count(), 0);
    row.Clear();  // empty: nothing happens
    Fill(row, {1});
    EXPECT_EQ(row.Count(), 1) << "a cleared array is as good as new";
}

// Clear on an array that is already empty changes nothing, not even a
// cursor that stands in for a removed element: Next still goes on after the
// removed key, whatever was inserted since.
TEST(KeyrowClear, EmptyArrayKeepsItsCursor)
{
    LeakCheck check;
    DestructionLog log;
    Row row;
    Fill(row, {1, 2});
    row.First();
    row.Next();     // on the tail, 2
    row.Remove(2);  // the cursor steps back to 1
    row.Remove(1);  // and before the head
    EXPECT_THAT(log.values, ElementsAre(2, 1)) << "each freed within its Remove";
    row.Clear();
    EXPECT_TRUE(ListIsSound(row));
    Fill(row, {1});
    EXPECT_THROW(row.Next(), Row::Exception) << "1 is not greater than the removed 2";
    // The Next that threw has not moved the position, which is still just after the removed 2. So
    // 5, the first greater key, comes next, and 1 is passed over.
    Fill(row, {5});
    EXPECT_EQ(row.Next(), 5);
}

TEST(KeyrowDestruction, DestroysEveryElementOnce)
{
    for (int n : {0, 1, 2, 3, 50}) {
        LeakCheck check;
        DestructionLog log;
        {
            Row row;
            // Multiplying by 3 modulo the prime 101 gives n different keys that do not come in
            // sorted order: 50 gives 49, 34 gives 1 and 33 gives 99.
            for (int i = n; i > 0; --i) {
                row[i * 3 % 101].value = i;
            }
            // First throws on an empty array and Next on a single element, so the two calls need
            // at least two elements. The cursor then rests on the second one while the array is
            // destroyed.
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
        // The checker keeps a model beside the real array. Indexing Array() below goes past the
        // model, so after a failed insert the model still describes the state from before it.
        ModelChecker<std::int32_t> checker;
        for (std::int32_t key : c.before) {
            ASSERT_TRUE(checker.Set(key, key));
        }
        // This runs for the empty case as well, where First on the array throws; the checker has
        // to accept that as the right result.
        ASSERT_TRUE(checker.First());
        {
            // The failure is armed for the first allocation and confined to this block, so that
            // Verify and Set afterwards run with storage available again.
            FailAllocation fail(1);
            try {
                checker.Array()[c.key] = 1;
                ADD_FAILURE() << "no exception";
            } catch (IRow::Link::Exceptions e) {
                EXPECT_EQ(static_cast<int>(e), 0);
            }
            // Without this the test could pass on an error that had nothing to do with storage.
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
    // Tries a failure at the first allocation, then at the second and so on. Five elements give
    // failures for k = 1 to 5; at k = 6 the copy completes and the break ends the loop.
    for (std::size_t k = 1;; ++k) {
        // Counts from its own construction on: it has to read 0 after a failure although the
        // source's five values are still alive.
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
        // Bounds a loop that has no limit of its own, and pins the cost of a copy to at most one
        // failing allocation per element.
        ASSERT_LE(k, 5u);
    }
}

// An element whose copy throws: the values that First and Next throw, the
// one a copy used to pass on, or something else entirely.
enum class Refusal { None, Empty, End, CopyFailed, Other };

// The alias RefusingRow has already declared this struct by name. Member bodies are compiled once
// the class is complete, so Refuse can throw the Exception values of an array whose value type is
// this very struct.
struct Refusing {
    Refusing() = default;
    // The members are built before the body throws, so unwinding destroys tracked again and a
    // refused copy leaves nothing behind in the live count. The new tracked is
    // default-constructed, not copied, as it serves for counting.
    Refusing(const Refusing& other) : refusal(other.refusal) { Refuse(other.refusal); }
    Refusing& operator=(const Refusing& other)
    {
        // Refuses before anything is written, so an assignment that throws leaves the left side
        // unchanged.
        Refuse(other.refusal);
        refusal = other.refusal;
        return *this;
    }
    ~Refusing() = default;

    static void Refuse(Refusal refusal)
    {
        switch (refusal) {
            case Refusal::None:
                return;
            case Refusal::Empty:
                throw RefusingRow::Exception::Empty;
            case Refusal::End:
                throw RefusingRow::Exception::End;
            case Refusal::CopyFailed:
                throw RefusingRow::Exception::CopyFailed;
            case Refusal::Other:
                throw 42;
        }
    }

    Refusal refusal = Refusal::None;
    // Lets LeakCheck count elements of this type as it counts plain Tracked values.
    Tracked tracked;
};

// Keys 1 to 4, the copy of 3 refusing; the cursor on 1.
void FillRefusing(RefusingRow& row, Refusal refusal)
{
    for (std::int32_t key : {1, 2, 3, 4}) {
        // Setting the field in place through operator[] copies no Refusing, so a source can hold
        // an element that will refuse later.
        row[key].refusal = key == 3 ? refusal : Refusal::None;
    }
    row.First();
}

// The thrown value, as a Refusal.
template <class Op>
Refusal Thrown(Op op)
{
    try {
        op();
    } catch (RefusingRow::Exception e) {
        // Whatever is neither Empty nor End is reported as CopyFailed, so a further enumerator in
        // Exception would need a branch of its own here.
        return e == RefusingRow::Exception::Empty ? Refusal::Empty
               : e == RefusingRow::Exception::End ? Refusal::End
                                                  : Refusal::CopyFailed;
    } catch (int) {
        return Refusal::Other;
    }
    return Refusal::None;
}

// Only the end of the source ends a copy. Whatever an element's copy throws
// fails it, even the values that First and Next throw: the elements copied
// so far are freed and the exception passes on. A non-constant source's
// cursor rests on the element whose copy failed; a constant one's stays.
TEST(KeyrowCopy, AnyExceptionFromAnElementFailsTheCopy)
{
    for (Refusal refusal : {Refusal::Empty, Refusal::End, Refusal::CopyFailed, Refusal::Other}) {
        for (bool constant : {false, true}) {
            SCOPED_TRACE(::testing::Message()
                         << "refusal " << static_cast<int>(refusal) << (constant ? ", constant source" : ""));
            LeakCheck check;
            RefusingRow source;
            FillRefusing(source, refusal);
            EXPECT_EQ(Thrown([&] {
                          if (constant) {
                              RefusingRow copy(std::as_const(source));
                          } else {
                              RefusingRow copy(source);
                          }
                      }),
                      refusal);
            // The source's four remain. The copies of 1 and 2 were already made when 3 refused,
            // and they have to be gone.
            EXPECT_EQ(check.Alive(), 4u) << "the copied elements are freed";
            ASSERT_NE(CursorOf(source), nullptr);
            // Copying from a non-const source took its cursor from 1 over 2 to 3, where the copy
            // threw.
            EXPECT_EQ(CursorOf(source)->key, constant ? 1 : 3);
            EXPECT_TRUE(ListIsSound(source));
        }
    }
}

// A failed copy assignment leaves the target with its own elements (the
// very same ones), values and cursor.
TEST(KeyrowCopy, FailedAssignmentLeavesTheTargetAsItWas)
{
    LeakCheck check;
    RefusingRow source;
    FillRefusing(source, Refusal::End);
    RefusingRow target;
    // The bare index expression inserts a default element, whose refusal is None.
    target[7];
    target[8];
    target.First();
    const Refusing* seven = target.Lookup(7);
    EXPECT_EQ(Thrown([&] { target = source; }), Refusal::End);
    EXPECT_TRUE(ListIsSound(target));
    EXPECT_THAT(Keys(target), ElementsAre(7, 8));
    EXPECT_EQ(target.Lookup(7), seven);
    EXPECT_EQ(target.Next(), 8) << "the cursor stayed on 7";
    // Four in the source and two in the target, so the partial copy of 1 and 2 has been freed.
    EXPECT_EQ(check.Alive(), 6u);
    // Assignment leaves the cursor alone although source is not const here, unlike the copy
    // constructor, which would have moved it to 3.
    EXPECT_EQ(CursorOf(source)->key, 1) << "the source is untouched";
}

TEST(KeyrowCopy, AssignmentCopiesDeeply)
{
    LeakCheck check;
    Row source;
    Fill(source, {1, 2, 3});
    source.First();
    Row target;
    Fill(target, {5, 6});
    target = source;
    EXPECT_TRUE(ListIsSound(target));
    EXPECT_TRUE(target == source);
    EXPECT_NE(target.Lookup(2), source.Lookup(2));
    EXPECT_EQ(CursorOf(target), nullptr);
    EXPECT_EQ(CursorOf(source)->key, 1);
    // Three in each array; the 5 and 6 that the target held before no longer count.
    EXPECT_EQ(check.Alive(), 6u) << "the target's old elements are freed";
    const Row& same = target;
    target = same;
    EXPECT_TRUE(target == source) << "self-assignment keeps the elements";
    // Writing through the copy and then reading the source shows that the two share no value.
    target.Lookup(3)->value = 30;
    EXPECT_TRUE(target != source);
    EXPECT_EQ(source.Lookup(3)->value, 3);
}

// Values are copy-constructed, never default-constructed and then assigned.
struct CountedCopies {
    CountedCopies() { ++defaults; }
    // Used by try_emplace below and deliberately uncounted, so filling the source does not look
    // like a copy or a default construction.
    explicit CountedCopies(int) {}
    CountedCopies(const CountedCopies&) { ++copies; }
    CountedCopies& operator=(const CountedCopies&)
    {
        ++assignments;
        return *this;
    }
    ~CountedCopies() = default;
    // The counters are shared by all objects of the type, so a test has to reset them after its
    // set-up and before the step it measures.
    static inline int defaults = 0;
    static inline int copies = 0;
    static inline int assignments = 0;
};

TEST(KeyrowCopy, ValuesAreCopyConstructed)
{
    Keyrow<CountedCopies, std::int32_t> source;
    for (std::int32_t key : {3, 1, 2}) {
        source.try_emplace(key, key);
    }
    CountedCopies::defaults = CountedCopies::copies = CountedCopies::assignments = 0;
    Keyrow<CountedCopies, std::int32_t> copy(std::as_const(source));
    copy = source;
    // Three from the copy constructor and three from the assignment, which therefore builds new
    // elements instead of assigning to the old values.
    EXPECT_EQ(CountedCopies::copies, 6);
    EXPECT_EQ(CountedCopies::defaults, 0);
    EXPECT_EQ(CountedCopies::assignments, 0);
}

// Without operator[], the elements need no default constructor.
struct NoDefault {
    explicit NoDefault(int v) : value(v) {}
    // Comparing whole arrays with == and != below needs this for the values.
    bool operator==(const NoDefault& other) const { return value == other.value; }
    int value;
};
static_assert(!std::is_default_constructible_v<NoDefault>);

TEST(KeyrowEmplace, ConstructsInPlaceOnlyForANewKey)
{
    Keyrow<NoDefault, std::int32_t> row;
    auto [first, inserted] = row.try_emplace(5, 50);
    EXPECT_TRUE(inserted);
    EXPECT_EQ(first->key, 5);
    EXPECT_EQ(first->data.value, 50);
    auto [again, insertedAgain] = row.try_emplace(5, 99);
    EXPECT_FALSE(insertedAgain);
    EXPECT_EQ(again, first);
    EXPECT_EQ(again->data.value, 50) << "a stored value is left alone";
    EXPECT_TRUE(row.insert_or_assign(3, NoDefault(30)).second);
    auto [assigned, insertedByAssign] = row.insert_or_assign(5, NoDefault(55));
    EXPECT_FALSE(insertedByAssign);
    EXPECT_EQ(assigned, first) << "the same element, its value replaced";
    EXPECT_EQ(first->data.value, 55);
    EXPECT_TRUE(ListIsSound(row));

    Keyrow<NoDefault, std::int32_t> copy(std::as_const(row));
    EXPECT_TRUE(copy == row);
    // Erasing through an iterator leaves the copy with key 5 alone, so it differs from the row in
    // size and not in a value.
    copy.erase(copy.find(3));
    EXPECT_TRUE(copy != row);

    // The arguments are not used when the key is stored: a moved-from
    // argument would show it.
    Keyrow<std::unique_ptr<int>, std::int32_t> owners;
    auto value = std::make_unique<int>(1);
    owners.try_emplace(1, std::move(value));
    EXPECT_EQ(value, nullptr);
    value = std::make_unique<int>(2);
    // The key is stored, so the unique_ptr must not be moved from, even though the caller offered
    // it with std::move.
    EXPECT_FALSE(owners.try_emplace(1, std::move(value)).second);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(**owners.Lookup(1), 1);
}

// Indexing, try_emplace and insert_or_assign never move the cursor.
TEST(KeyrowEmplace, LeavesTheCursorAlone)
{
    IRow row;
    row[5] = 0;
    row.First();
    row.try_emplace(9, 9);
    row.insert_or_assign(1, 1);
    row.try_emplace(7, 7);
    row.insert_or_assign(6, 6);
    // The four insertions put 9 and 7 behind the cursor's element and 1 before it, and 6 directly
    // after it, so 6 is what Next reaches.
    EXPECT_EQ(row.Next(), 6);
}

// Moving hands over the elements themselves and the cursor, and leaves the
// source empty; swapping exchanges them.
TEST(KeyrowMove, ElementsAndCursorTravel)
{
    LeakCheck check;
    Row a;
    Fill(a, {1, 2, 3});
    a.First();
    a.Next();  // on 2
    const Tracked* two = a.Lookup(2);
    Row b(std::move(a));
    // The state a move leaves behind is what is tested here.
    EXPECT_TRUE(ListIsSound(a));  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(CursorOf(a), nullptr);
    // The same address as before the move: the element was handed over, not copied, so pointers to
    // values stay good.
    EXPECT_EQ(b.Lookup(2), two);
    EXPECT_EQ(b.Next(), 3);

    Row c;
    Fill(c, {9});
    c = std::move(b);
    EXPECT_EQ(check.Alive(), 3u) << "the target's own element is freed";
    EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(c.Lookup(2), two);
    // The cursor was on 2 when a was moved; the Next on b took it to 3, and the move assignment
    // carried it on.
    EXPECT_EQ(CursorOf(c)->key, 3);

    // An array that was moved from can be filled again like a new one.
    Fill(a, {7});
    swap(a, c);
    EXPECT_THAT(Keys(a), ElementsAre(1, 2, 3));
    EXPECT_THAT(Keys(c), ElementsAre(7));
    EXPECT_EQ(CursorOf(a)->key, 3);
    EXPECT_EQ(CursorOf(c), nullptr);
    a.swap(c);
    EXPECT_THAT(Keys(a), ElementsAre(7));

    // Going through a reference makes source and target of the move the same object, a case where
    // freeing the old elements first would lose everything.
    Row& same = c;
    c = std::move(same);
    EXPECT_THAT(Keys(c), ElementsAre(1, 2, 3)) << "moving onto itself keeps the elements";
    EXPECT_TRUE(ListIsSound(c));
}

}  // namespace
}  // namespace keyrow::testing

namespace keyrow::testing {
namespace {

// Verify names the invariant that a broken array breaks: an element held by
// one Pointer too many, a prev that no longer mirrors its next, a list cut
// short of its count, a last element that names another array. Each fault is made through the links and
// mended again before the array goes.
TEST(KeyrowVerify, NamesTheInvariantThatDoesNotHold)
{
    IRow row;
    Fill(row, {10, 20, 30});
    EXPECT_EQ(row.Verify(), nullptr);
    const auto* middle = NextOf(HeadOf(row));
    // The access helper gives const links, and the faults have to write to them; the elements
    // themselves are not const objects, so the cast is allowed.
    auto& middlePrev = const_cast<IRow::Link&>(KeyrowAccess::Prev(*middle));
    auto& middleNext = const_cast<IRow::Link&>(KeyrowAccess::Next(*middle));
    struct Fault {
        const char* name;
        const char* invariant;
        std::function<void()> make;
        std::function<void()> mend;
    };
    IRow::Link extra;
    // Takes over the link that a fault cuts. The neighbour is held as often as before, so what
    // breaks is the mirroring of next and prev and not a reference count, and mending has
    // something to restore from.
    IRow::Link saved;
    IRow other;
    const auto* last = TailOf(row);
    const Fault faults[] = {
        {"the last element names another array", "K2", [&] { KeyrowAccess::MarkEnd(*last, &other); },
         [&] { KeyrowAccess::MarkEnd(*last, &row); }},
        {"a Pointer from outside", "K5", [&] { extra = middleNext; }, [&] { extra.Reset(); }},
        {"a prev cut", "K2",
         [&] {
             saved = middlePrev;
             middlePrev.Reset();
         },
         [&] {
             middlePrev = saved;
             saved.Reset();
         }},
        {"a next cut", "K2",
         [&] {
             saved = middleNext;
             middleNext.Reset();
         },
         [&] {
             middleNext = saved;
             saved.Reset();
         }},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        fault.make();
        const char* found = row.Verify();
        // Mending comes before the assertions because ASSERT_NE leaves the test at once, and the
        // array would then be destroyed with its links still broken.
        fault.mend();
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(std::string(found).substr(0, 2), fault.invariant) << found;
        // Confirms the repair, so that the next fault starts from a sound array and its result is
        // its own.
        EXPECT_EQ(row.Verify(), nullptr);
    }
}

}  // namespace
}  // namespace keyrow::testing
