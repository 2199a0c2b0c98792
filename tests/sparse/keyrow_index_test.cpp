// The index beside a Keyrow's list: a lookup among a million keys reads a
// few nodes; long random sequences keep the index in agreement with the
// list (ListIsSound checks both); and refusing the index's own blocks, at
// every point of a sequence, changes no result.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <type_traits>
#include <utility>
#include <vector>

#include "keyrow/sparse/keyrow.hpp"
#include "tests/support/fence_check.hpp"
#include "tests/support/keyrow_check.hpp"

namespace keyrow::testing {
namespace {

using Row = Keyrow<int, std::int32_t>;
using detail::FenceIndexAccess;

int Visited(const Row& row)
{
    return FenceIndexAccess::Visited(KeyrowAccess::Index(row));
}

// The keys 0, 2, 4, ... below 2 * count, in an order shuffled by seed.
std::vector<std::int32_t> EvenKeysShuffled(std::int32_t count, std::uint32_t seed)
{
    std::vector<std::int32_t> order(static_cast<std::size_t>(count));
    for (std::int32_t i = 0; i < count; ++i) {
        order[static_cast<std::size_t>(i)] = 2 * i;
    }
    std::shuffle(order.begin(), order.end(), std::mt19937(seed));
    return order;
}

// Whether the array holds exactly the model's keys and values.
::testing::AssertionResult Matches(const Row& row, const std::map<std::int32_t, int>& model)
{
    if (row.Count() != static_cast<std::int32_t>(model.size())) {
        return ::testing::AssertionFailure() << "count " << row.Count() << ", model " << model.size();
    }
    auto want = model.begin();
    for (const auto& entry : row) {
        if (entry.key != want->first || entry.data != want->second) {
            return ::testing::AssertionFailure() << "key " << entry.key << " differs from the model";
        }
        ++want;
    }
    return ::testing::AssertionSuccess();
}

// Built in order and in random order, a million keys: every lookup of a
// key inside the range reads at most a span and a little of the list, and
// about a quarter of a span on average. An index that stopped working
// would read thousands.
TEST(KeyrowIndex, ALookupAmongAMillionKeysReadsAFewNodes)
{
    constexpr std::int32_t kCount = 1000000;
    std::vector<std::int32_t> order(kCount);
    for (std::int32_t i = 0; i < kCount; ++i) {
        order[i] = 2 * i;
    }
    std::mt19937 random(3);
    for (bool shuffled : {false, true}) {
        SCOPED_TRACE(shuffled ? "built in random order" : "built in order");
        if (shuffled) {
            // Valgrind runs the suite some thirty times slower: a random
            // build of fewer keys there, still through several levels.
            if (std::getenv("KEYROW_TEST_SLOW") != nullptr) {
                order.resize(kCount / 5);
            }
            std::shuffle(order.begin(), order.end(), random);
        }
        Row row;
        for (std::int32_t key : order) {
            row[key] = key / 2;
        }
        const int span = FenceIndexAccess::MaxSpan(KeyrowAccess::Index(row));
        long total = 0;
        int most = 0;
        constexpr int kLookups = 2000;
        for (int i = 0; i < kLookups; ++i) {
            const auto key = static_cast<std::int32_t>(1 + random() % (2 * order.size() - 3));
            const int* value = row.Lookup(key);
            ASSERT_EQ(value != nullptr, key % 2 == 0) << key;
            if (value != nullptr) {
                EXPECT_EQ(*value, key / 2);
            }
            total += Visited(row);
            most = std::max(most, Visited(row));
        }
        EXPECT_LE(most, span + 1);
        EXPECT_LE(total, static_cast<long>(kLookups) * span / 2);
    }
}

// A walk with First and Next awaits, at every step, the first fence past
// its element, over leaves and levels of an array built in random order;
// its runners stand on elements of the array, and most of the time some of
// them run. Lookups leave the walk as it is; a change to the array ends it
// and stops every runner, and First begins it anew.
TEST(KeyrowIndex, AWalkAwaitsTheNextFenceWithRunnersAhead)
{
    constexpr std::int32_t kCount = 30000;
    std::vector<std::int32_t> order = EvenKeysShuffled(kCount, 5);
    Row row;
    for (std::int32_t key : order) {
        row[key] = key;
    }
    const auto& index = KeyrowAccess::Index(row);
    ASSERT_GE(FenceIndexAccess::Height(index), 2);
    using Node = Row::Node;
    std::vector<const Node*> nodes;
    std::vector<std::int32_t> keys;
    std::vector<int> spans;
    FenceIndexAccess::Fences<Node, std::int32_t>(index, nodes, keys, spans);
    // The fence awaited after the element of key k: the first above k.
    auto awaitedAfter = [&](std::int32_t k) -> const void* {
        auto at = std::upper_bound(keys.begin(), keys.end(), k);
        return at == keys.end() ? nullptr : nodes[at - keys.begin()];
    };
    int running = 0;
    std::int32_t key = row.First();
    for (std::int32_t i = 1;; ++i) {
        ASSERT_EQ(FenceIndexAccess::Awaited(index), awaitedAfter(key)) << "after key " << key;
        const auto runners = FenceIndexAccess::Runners<Node>(index);
        for (const auto& [node, left] : runners) {
            ASSERT_EQ(row.Lookup(node->key), &node->data) << "a runner off the list, at " << node->key;
            ASSERT_LT(left, FenceIndexAccess::MaxSpan(index));
        }
        running += runners.empty() ? 0 : 1;
        if (i == kCount) {
            break;
        }
        if (i % 997 == 0) {
            ASSERT_NE(row.Lookup(order[i]), nullptr);
        }
        key = row.Next();
    }
    EXPECT_EQ(FenceIndexAccess::Awaited(index), nullptr);
    EXPECT_GT(running, kCount / 2);

    row.First();
    for (int i = 0; i < 100; ++i) {
        row.Next();
    }
    ASSERT_NE(FenceIndexAccess::Awaited(index), nullptr);
    ASSERT_FALSE(FenceIndexAccess::Runners<Node>(index).empty());
    row[1] = 1;
    EXPECT_EQ(FenceIndexAccess::Awaited(index), nullptr);
    EXPECT_TRUE(FenceIndexAccess::Runners<Node>(index).empty());
    row.Next();
    EXPECT_EQ(FenceIndexAccess::Awaited(index), nullptr);
    EXPECT_EQ(row.First(), 0);
    FenceIndexAccess::Fences<Node, std::int32_t>(index, nodes, keys, spans);
    EXPECT_EQ(FenceIndexAccess::Awaited(index), nodes[1]);
}

// A copy from a constant array built in random order fetches ahead along
// the source's fences with runners of its own: the copy holds the same
// elements, and the source's own walk, finger and index are as they were.
TEST(KeyrowIndex, ACopyOfAConstantArrayLeavesItsIndexAlone)
{
    Row row;
    for (std::int32_t key : EvenKeysShuffled(30000, 9)) {
        row[key] = key;
    }
    const auto& index = KeyrowAccess::Index(row);
    using Node = Row::Node;
    std::vector<const Node*> before;
    std::vector<std::int32_t> keys;
    std::vector<int> spans;
    FenceIndexAccess::Fences<Node, std::int32_t>(index, before, keys, spans);
    const int visited = Visited(row);
    const Row& source = row;
    Row copy(source);
    EXPECT_TRUE(copy == source);
    ASSERT_TRUE(ListIsSound(copy));
    ASSERT_TRUE(ListIsSound(row));
    std::vector<const Node*> after;
    FenceIndexAccess::Fences<Node, std::int32_t>(index, after, keys, spans);
    EXPECT_EQ(after, before);
    EXPECT_EQ(Visited(row), visited);
    EXPECT_EQ(FenceIndexAccess::Awaited(index), nullptr);
    EXPECT_TRUE(FenceIndexAccess::Runners<Node>(index).empty());
}

// Sources for the copies below: the keys inserted, in their order, and
// every how-manieth of them removed again (0 for none).
struct CopySource {
    const char* name;
    std::vector<std::int32_t> keys;
    int removeEvery;
};

std::vector<std::int32_t> Ascending(std::int32_t count)
{
    std::vector<std::int32_t> keys(static_cast<std::size_t>(count));
    for (std::int32_t key = 0; key < count; ++key) {
        keys[static_cast<std::size_t>(key)] = key;
    }
    return keys;
}

enum class Copying { FromNonConstant, FromConstant, Assignment };

// A copy takes its source's fences: the same keys and spans in a tree of
// the same height, each fence on the copy's own element of its key, and an
// index that is sound (ListIsSound checks it) and answers lookups. The
// sources reach from just past the unindexed size to many leaves, built
// upwards, downwards and at random, and thinned by removals, so that spans
// of every length are copied.
TEST(KeyrowIndex, ACopyTakesTheSourcesFencesOnItsOwnElements)
{
    using Index =
        std::remove_cv_t<std::remove_reference_t<decltype(KeyrowAccess::Index(std::declval<Row&>()))>>;
    constexpr std::int32_t kFirstIndexed = Index::kUnindexed + 1;
    std::vector<std::int32_t> downwards = Ascending(5000);
    std::reverse(downwards.begin(), downwards.end());
    const CopySource sources[] = {
        {"first indexed size", Ascending(kFirstIndexed), 0},
        {"one leaf", Ascending(300), 0},
        {"upwards", Ascending(20000), 0},
        {"downwards", downwards, 0},
        {"at random", EvenKeysShuffled(20000, 3), 0},
        {"at random, thinned", EvenKeysShuffled(20000, 4), 3},
    };
    using Node = Row::Node;
    for (const CopySource& from : sources) {
        Row source;
        std::map<std::int32_t, int> model;
        for (std::int32_t key : from.keys) {
            source[key] = key + 1;
            model[key] = key + 1;
        }
        for (std::size_t i = 0; from.removeEvery > 0 && i < from.keys.size(); i += from.removeEvery) {
            source.Remove(from.keys[i]);
            model.erase(from.keys[i]);
        }
        std::vector<const Node*> sourceNodes;
        std::vector<std::int32_t> sourceKeys;
        std::vector<int> sourceSpans;
        FenceIndexAccess::Fences<Node, std::int32_t>(KeyrowAccess::Index(source), sourceNodes, sourceKeys,
                                                     sourceSpans);
        ASSERT_FALSE(sourceNodes.empty()) << from.name;
        for (Copying how : {Copying::FromNonConstant, Copying::FromConstant, Copying::Assignment}) {
            SCOPED_TRACE(::testing::Message() << from.name << ", copying " << static_cast<int>(how));
            std::unique_ptr<Row> made;
            switch (how) {
                case Copying::FromNonConstant:
                    made = std::make_unique<Row>(source);
                    break;
                case Copying::FromConstant:
                    made = std::make_unique<Row>(std::as_const(source));
                    break;
                case Copying::Assignment:
                    made = std::make_unique<Row>();
                    (*made)[-1] = 0;
                    *made = std::as_const(source);
                    break;
            }
            Row& copy = *made;
            ASSERT_TRUE(ListIsSound(copy));
            const auto& index = KeyrowAccess::Index(copy);
            ASSERT_FALSE(FenceIndexAccess::Stale(index));
            EXPECT_EQ(FenceIndexAccess::Height(index), FenceIndexAccess::Height(KeyrowAccess::Index(source)));
            std::vector<const Node*> nodes;
            std::vector<std::int32_t> keys;
            std::vector<int> spans;
            FenceIndexAccess::Fences<Node, std::int32_t>(index, nodes, keys, spans);
            EXPECT_EQ(keys, sourceKeys);
            EXPECT_EQ(spans, sourceSpans);
            ASSERT_EQ(nodes.size(), keys.size());
            for (std::size_t i = 0; i < nodes.size(); ++i) {
                ASSERT_EQ(&nodes[i]->data, std::as_const(copy).Lookup(keys[i])) << "fence of key " << keys[i];
                ASSERT_NE(nodes[i], sourceNodes[i]);
            }
            ASSERT_TRUE(Matches(copy, model));
            for (const auto& [key, value] : model) {
                ASSERT_EQ(*copy.Lookup(key), value);
                ASSERT_EQ(copy.Lookup(key + 1) != nullptr, model.count(key + 1) == 1);
            }
            ASSERT_TRUE(ListIsSound(copy));
        }
    }
}

// Refusing the copy's index its nth block, once or from then on: the copy
// holds every element, its list is sound, and its index is either whole or
// missing, to be built by the next search in the middle.
TEST(KeyrowIndexSweep, ACopyRefusedIndexBlocksIsWhole)
{
    Row source;
    for (std::int32_t key : EvenKeysShuffled(3000, 8)) {
        source[key] = key;
    }
    ASSERT_GE(FenceIndexAccess::Height(KeyrowAccess::Index(source)), 2);
    std::size_t blocks = 0;
    {
        RefuseIndexBlocks none(0);
        Row copy(std::as_const(source));
        blocks = none.Attempts();
    }
    ASSERT_GT(blocks, 5u);
    for (std::size_t nth = 1; nth <= blocks; ++nth) {
        for (bool sticky : {false, true}) {
            SCOPED_TRACE(::testing::Message()
                         << "index block " << nth << " refused" << (sticky ? " and after" : ""));
            std::unique_ptr<Row> copy;
            {
                RefuseIndexBlocks fail(nth, sticky);
                copy = std::make_unique<Row>(std::as_const(source));
                ASSERT_TRUE(ListIsSound(*copy));
            }
            EXPECT_TRUE(*copy == source);
            EXPECT_EQ(*copy->Lookup(2998), 2998);
            EXPECT_FALSE(FenceIndexAccess::Stale(KeyrowAccess::Index(*copy)));
            ASSERT_TRUE(ListIsSound(*copy));
        }
    }
}

// Insertions, removals, lookups, walks, copies and Clear in random order on
// about 100,000 elements, against a std::map; the list and its index are
// checked every few thousand steps.
TEST(KeyrowIndex, LongRandomSequencesMatchAMap)
{
    // Valgrind runs the suite some thirty times slower: fewer steps there.
    const bool slow = std::getenv("KEYROW_TEST_SLOW") != nullptr;
    const int steps = slow ? 60000 : 400000;
    constexpr std::int32_t kRange = 200000;
    std::mt19937 random(17);
    auto key = [&] { return static_cast<std::int32_t>(random() % kRange); };
    auto row = std::make_unique<Row>();
    std::map<std::int32_t, int> model;
    for (int i = 0; i < kRange / 2; ++i) {
        const std::int32_t k = key();
        (*row)[k] = i;
        model[k] = i;
    }
    for (int step = 0; step < steps; ++step) {
        const std::int32_t k = key();
        switch (random() % 10) {
            case 0:
            case 1:
            case 2:
                (*row)[k] = step;
                model[k] = step;
                break;
            case 3:
            case 4:
            case 5:
                ASSERT_EQ(row->Remove(k), model.erase(k) == 1) << k;
                break;
            case 6:
            case 7: {
                const int* value = row->Lookup(k);
                auto want = model.find(k);
                ASSERT_EQ(value != nullptr, want != model.end()) << k;
                if (value != nullptr) {
                    ASSERT_EQ(*value, want->second);
                }
                break;
            }
            case 8: {
                // A short walk from a neighbouring run of keys.
                auto want = model.lower_bound(k);
                for (int i = 0; i < 5 && want != model.end(); ++i, ++want) {
                    ASSERT_NE(row->Lookup(want->first), nullptr);
                }
                break;
            }
            default:
                if (step % 50000 == 9) {
                    auto copy = std::make_unique<Row>(*row);
                    ASSERT_TRUE(ListIsSound(*copy));
                    ASSERT_TRUE(Matches(*copy, model));
                    row = std::move(copy);
                } else if (step == steps / 2) {
                    row->Clear();
                    model.clear();
                }
                break;
        }
        if (step % 20000 == 0) {
            ASSERT_TRUE(ListIsSound(*row)) << "step " << step;
            ASSERT_TRUE(Matches(*row, model)) << "step " << step;
        }
    }
    ASSERT_TRUE(ListIsSound(*row));
    ASSERT_TRUE(Matches(*row, model));
}

// One sequence, its results recorded: values looked up, removals,
// counts.
std::vector<long> RunSequence(Row& row)
{
    std::vector<long> results;
    std::mt19937 random(23);
    for (int step = 0; step < 4000; ++step) {
        const auto k = static_cast<std::int32_t>(random() % 3000) - 1000;
        switch (random() % 6) {
            case 0:
            case 1:
                row[k] = step;
                break;
            case 2:
                results.push_back(row.Remove(k) ? 1 : 0);
                break;
            case 3: {
                const int* value = row.Lookup(k);
                results.push_back(value == nullptr ? -1 : *value);
                break;
            }
            case 4:
                // Runs at both ends, which grow the first and last leaves.
                row[static_cast<std::int32_t>(-2000 - step)] = step;
                row[static_cast<std::int32_t>(3000 + step)] = step;
                break;
            default:
                if (step % 1000 == 5) {
                    Row copy(row);
                    results.push_back(copy.Count());
                }
                break;
        }
        results.push_back(row.Count());
    }
    return results;
}

// Refusing the index's nth block, for every n the sequence reaches: no
// operation fails or gives another result, the list stays sound, and the
// index either agrees with it or is stale, to be rebuilt by the next
// search in the middle.
TEST(KeyrowIndexSweep, RefusedIndexBlocksChangeNoResult)
{
    std::vector<long> expected;
    std::size_t blocks = 0;
    {
        RefuseIndexBlocks none(0);
        Row row;
        expected = RunSequence(row);
        blocks = none.Attempts();
    }
    ASSERT_GT(blocks, 5u);
    for (std::size_t nth = 1; nth <= blocks; ++nth) {
        SCOPED_TRACE(::testing::Message() << "index block " << nth << " refused");
        for (bool sticky : {false, true}) {
            Row row;
            std::vector<long> results;
            {
                RefuseIndexBlocks fail(nth, sticky);
                results = RunSequence(row);
                ASSERT_TRUE(ListIsSound(row));
            }
            ASSERT_EQ(results, expected);
            // A search in the middle builds a stale index anew.
            for (std::int32_t k : {1, 501, -501}) {
                row.Lookup(k);
            }
            EXPECT_FALSE(FenceIndexAccess::Stale(KeyrowAccess::Index(row)));
            ASSERT_TRUE(ListIsSound(row));
        }
    }
}

}  // namespace
}  // namespace keyrow::testing
