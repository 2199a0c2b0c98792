// Every allocating operation of Keyrow, with each of its allocations failing
// in turn: it either succeeds or throws the Pointer error, the array is
// left as it was (or, for a copy, no copy exists and the source keeps its
// elements), and nothing leaks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

#include "keyrow/sparse/keyrow.hpp"
#include "tests/support/alloc_sweep.hpp"
#include "tests/support/keyrow_check.hpp"
#include "tests/support/tracked.hpp"

namespace keyrow::testing {
namespace {

using ::testing::Field;
using ::testing::Pointee;

using Row = Keyrow<Tracked, std::int32_t>;
using Fault = AllocationFault<Row::Link::Exceptions>;
constexpr auto kNoElement = Row::Link::Exceptions::NullTarget;
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

// Everything about an array that a failed operation must leave alone.
struct Snapshot {
    explicit Snapshot(const Row& row) : cursor(CursorOf(row)), count(row.Count())
    {
        for (auto* node = HeadOf(row); node != nullptr; node = NextOf(node)) {
            elements.push_back({node, node->key, node->data.value, node->RefCount()});
        }
    }
    struct Element {
        const Row::Node* node;
        std::int32_t key;
        int value;
        std::int32_t refs;
        bool operator==(const Element& o) const
        {
            return node == o.node && key == o.key && value == o.value && refs == o.refs;
        }
    };
    bool operator==(const Snapshot& o) const
    {
        return cursor == o.cursor && count == o.count && elements == o.elements;
    }
    const Row::Node* cursor;
    std::int32_t count;
    std::vector<Element> elements;
};

// Puts the cursor on key, or leaves it null.
void PlaceCursor(Row& row, std::optional<std::int32_t> key)
{
    if (!key) {
        return;
    }
    row.First();
    while (CursorOf(row)->key != *key) {
        row.Next();
    }
}

struct InsertCase {
    const char* where;
    std::vector<std::int32_t> before;
    std::optional<std::int32_t> cursor;
    std::int32_t key;
    std::size_t runs;  // failing runs, then the one that succeeds
};

void PrintTo(const InsertCase& c, std::ostream* os)
{
    *os << c.where;
}

class KeyrowInsertSweep : public ::testing::TestWithParam<InsertCase> {};

// The three ways to insert: indexing, try_emplace and insert_or_assign.
enum class Insertion { Index, TryEmplace, InsertOrAssign };

void Insert(Row& row, Insertion how, std::int32_t key, int value)
{
    switch (how) {
        case Insertion::Index:
            row[key].value = value;
            break;
        case Insertion::TryEmplace:
            row.try_emplace(key, value).first->data.value = value;
            break;
        case Insertion::InsertOrAssign:
            row.insert_or_assign(key, Tracked(value));
            break;
    }
}

TEST_P(KeyrowInsertSweep, FailsCleanlyOrInserts)
{
    const InsertCase& c = GetParam();
    for (Insertion how : {Insertion::Index, Insertion::TryEmplace, Insertion::InsertOrAssign}) {
        SCOPED_TRACE(::testing::Message() << "insertion " << static_cast<int>(how));
        SweepStats stats = SweepAllocationFailures(kNoElement, [&](Fault& fault) {
            LeakCheck check;
            Row row;
            Fill(row, c.before);
            PlaceCursor(row, c.cursor);
            const Snapshot before(row);
            if (fault.Inject([&] { Insert(row, how, c.key, -1); })) {
                ASSERT_TRUE(ListIsSound(row));
                EXPECT_THAT(row.Lookup(c.key), Pointee(Field(&Tracked::value, -1)));
                EXPECT_EQ(CursorOf(row), before.cursor) << "inserting never moves the cursor";
                EXPECT_EQ(check.Alive(), static_cast<std::size_t>(row.Count()));
            } else {
                EXPECT_TRUE(ListIsSound(row));
                EXPECT_TRUE(Snapshot(row) == before) << "a failed insert changed the array";
                EXPECT_EQ(check.Alive(), c.before.size()) << "a half-made element is alive";
                // The array is still fully usable.
                Insert(row, how, c.key, -2);
                EXPECT_TRUE(ListIsSound(row));
            }
        });
        EXPECT_EQ(stats.runs, c.runs);
        EXPECT_EQ(stats.recovered, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, KeyrowInsertSweep,
                         ::testing::Values(InsertCase{"Empty", {}, std::nullopt, 5, 2},
                                           InsertCase{"BeforeTheHead", {10, 20, 30}, 20, kMin, 2},
                                           InsertCase{"AfterTheTail", {10, 20, 30}, 30, kMax, 2},
                                           InsertCase{"AfterTheOnlyElement", {10}, 10, 11, 2},
                                           InsertCase{"MiddleNextToTheHead", {10, 20, 30, 40}, 10, 15, 2},
                                           InsertCase{"MiddleNextToTheTail", {10, 20, 30, 40}, 40, 35, 2},
                                           InsertCase{"StoredKeyAllocatesNothing", {10, 20, 30}, 20, 20, 1}),
                         [](const ::testing::TestParamInfo<InsertCase>& info) { return info.param.where; });

// A copy of n elements allocates n times; failing at any of them leaves no
// copy and no element of one, and the source with its elements and values.
// A copy from a constant source, and copy assignment, leave the source
// untouched, cursor and all; a failed assignment leaves its target as it
// was, the very same elements and cursor.
enum class Copying { FromNonConstant, FromConstant, Assignment };

TEST(KeyrowCopySweep, FailsCleanlyOrCopiesEverything)
{
    for (Copying how : {Copying::FromNonConstant, Copying::FromConstant, Copying::Assignment}) {
        for (std::size_t size : {0, 1, 2, 3, 8, 64}) {
            SCOPED_TRACE(::testing::Message() << size << " elements, copying " << static_cast<int>(how));
            std::vector<std::int32_t> keys;
            for (std::size_t i = 0; i < size; ++i) {
                // Both extremes and a spread between them.
                keys.push_back(i == 0          ? kMin
                               : i + 1 == size ? kMax
                                               : static_cast<std::int32_t>(i * 1000) - 4000);
            }
            SweepStats stats = SweepAllocationFailures(kNoElement, [&](Fault& fault) {
                LeakCheck check;
                Row source;
                Fill(source, keys);
                PlaceCursor(source, keys.empty() ? std::nullopt : std::optional<std::int32_t>(keys[0]));
                const Snapshot sourceBefore(source);
                Row target;
                Fill(target, {7, 8});
                PlaceCursor(target, 8);
                const Snapshot targetBefore(target);
                std::unique_ptr<Row> copy;
                const bool copied = fault.Inject([&] {
                    switch (how) {
                        case Copying::FromNonConstant:
                            copy = std::make_unique<Row>(source);
                            break;
                        case Copying::FromConstant:
                            copy = std::make_unique<Row>(std::as_const(source));
                            break;
                        case Copying::Assignment:
                            target = std::as_const(source);
                            break;
                    }
                });
                ASSERT_TRUE(ListIsSound(source));
                EXPECT_EQ(Keys(source), keys);
                for (std::int32_t key : keys) {
                    EXPECT_THAT(source.Lookup(key), Pointee(Field(&Tracked::value, key)));
                }
                if (how != Copying::FromNonConstant) {
                    EXPECT_TRUE(Snapshot(source) == sourceBefore) << "the source changed";
                }
                const Row* made = how == Copying::Assignment ? &target : copy.get();
                if (copied) {
                    ASSERT_NE(made, nullptr);
                    EXPECT_TRUE(ListIsSound(*made));
                    EXPECT_EQ(Keys(*made), keys);
                    EXPECT_TRUE(*made == source);
                    EXPECT_EQ(CursorOf(*made), nullptr);
                    if (how == Copying::FromNonConstant) {
                        EXPECT_EQ(CursorOf(source), TailOf(source));
                    }
                    EXPECT_EQ(check.Alive(), 2 * size + (how == Copying::Assignment ? 0 : 2));
                } else {
                    EXPECT_EQ(copy, nullptr);
                    EXPECT_TRUE(Snapshot(target) == targetBefore) << "a failed assignment changed its target";
                    EXPECT_EQ(check.Alive(), size + 2) << "a failed copy left elements alive";
                    // The source's cursor stopped on a stored element, from
                    // which iteration goes on as usual.
                    const auto* cursor = CursorOf(source);
                    ASSERT_NE(cursor, nullptr);
                    EXPECT_EQ(source.Lookup(cursor->key), &cursor->data);
                }
            });
            EXPECT_EQ(stats.runs, size + 1);
            EXPECT_EQ(stats.failed, size);
        }
    }
}

}  // namespace
}  // namespace keyrow::testing
