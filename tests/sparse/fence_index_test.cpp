// The fence index on a plain doubly linked list of its own, driven the way
// Keyrow drives it, against a std::set model; its blocks, fences and spans
// are checked against the list after every step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "keyrow/sparse/fence_index.hpp"
#include "tests/support/fence_check.hpp"

namespace keyrow::testing {
namespace {

struct Item {
    explicit Item(std::int64_t k) : key(k) {}
    std::int64_t key;
    Item* next = nullptr;
    Item* prev = nullptr;
};

// Steps along the list, counting them, so that a test can tell how many
// nodes a search visited; and, when touched is set, every node read.
std::size_t steps = 0;
std::vector<const Item*>* touched = nullptr;

void Touch(const Item* item)
{
    if (touched != nullptr) {
        touched->push_back(item);
    }
}

struct Links {
    static Item* Next(Item* item) noexcept
    {
        ++steps;
        Touch(item);
        return item->next;
    }
    static Item* Step(Item* item) noexcept { return Next(item); }
    static Item* Prev(Item* item) noexcept
    {
        ++steps;
        Touch(item);
        return item->prev;
    }
    static const std::int64_t& Key(const Item* item) noexcept
    {
        Touch(item);
        return item->key;
    }
};

using Index = detail::FenceIndex<Item, std::int64_t, Links>;

// A sorted list with the index beside it, linking and unlinking as Keyrow
// does: the ends in constant time, the middle through Search.
class IndexedList {
public:
    IndexedList() = default;
    IndexedList(const IndexedList&) = delete;
    IndexedList& operator=(const IndexedList&) = delete;
    ~IndexedList()
    {
        index.Clear();
        while (head != nullptr) {
            Item* next = head->next;
            delete head;
            head = next;
        }
    }

    Item* Find(std::int64_t key)
    {
        if (head == nullptr || key < head->key || tail->key < key) {
            return nullptr;
        }
        Item* found = index.Search(head, key, static_cast<std::int32_t>(count));
        return found != nullptr && found->key == key ? found : nullptr;
    }

    // True when key was new.
    bool Insert(std::int64_t key)
    {
        if (head == nullptr || tail->key < key) {
            auto* fresh = new Item(key);
            fresh->prev = tail;
            (tail == nullptr ? head : tail->next) = fresh;
            tail = fresh;
            index.Linked(fresh, static_cast<std::int32_t>(++count));
            return true;
        }
        if (key < head->key) {
            auto* fresh = new Item(key);
            fresh->next = head;
            head->prev = fresh;
            head = fresh;
            index.Linked(fresh, static_cast<std::int32_t>(++count));
            return true;
        }
        touched = reads == nullptr ? nullptr : &reads->search;
        Item* at = index.Search(head, key, static_cast<std::int32_t>(count));
        touched = nullptr;
        if (at->key == key) {
            return false;
        }
        auto* fresh = new Item(key);
        fresh->next = at;
        fresh->prev = at->prev;
        at->prev->next = fresh;
        at->prev = fresh;
        touched = reads == nullptr ? nullptr : &reads->change;
        index.Linked(fresh, static_cast<std::int32_t>(++count));
        touched = nullptr;
        return true;
    }

    bool Remove(std::int64_t key)
    {
        if (head == nullptr || key < head->key || tail->key < key) {
            return false;
        }
        Item* gone = nullptr;
        if (key == head->key) {
            gone = head;
            index.Unlinking(gone);
            head = gone->next;
            (head == nullptr ? tail : head->prev) = nullptr;
        } else if (key == tail->key) {
            gone = tail;
            index.Unlinking(gone);
            tail = gone->prev;
            tail->next = nullptr;
        } else {
            // As Keyrow searches: the finger first, so that Removing meets
            // nodes found both ways.
            gone = index.Search(head, key, static_cast<std::int32_t>(count));
            if (gone->key != key) {
                return false;
            }
            index.Unlinking(gone);
            gone->prev->next = gone->next;
            gone->next->prev = gone->prev;
        }
        delete gone;
        --count;
        return true;
    }

    std::vector<const Item*> Nodes() const
    {
        std::vector<const Item*> nodes;
        for (const Item* item = head; item != nullptr; item = item->next) {
            nodes.push_back(item);
        }
        return nodes;
    }

    ::testing::AssertionResult Agrees() const { return IndexAgrees(index, static_cast<const Item*>(head)); }

    // When set, an insertion in the middle records the nodes that its
    // search reads and those that the index's change after it reads.
    struct Reads {
        std::vector<const Item*> search;
        std::vector<const Item*> change;
    };
    Reads* reads = nullptr;

    Index index;
    Item* head = nullptr;
    Item* tail = nullptr;
    std::size_t count = 0;
};

::testing::AssertionResult SameKeys(const IndexedList& list, const std::set<std::int64_t>& model)
{
    std::vector<const Item*> nodes = list.Nodes();
    if (nodes.size() != model.size()) {
        return ::testing::AssertionFailure() << nodes.size() << " nodes, model " << model.size();
    }
    auto key = model.begin();
    for (const Item* node : nodes) {
        if (node->key != *key++) {
            return ::testing::AssertionFailure() << "key " << node->key << " differs from the model";
        }
    }
    return ::testing::AssertionSuccess();
}

// One random step: insert, remove, find, or a run at either end.
void Step(IndexedList& list, std::set<std::int64_t>& model, std::mt19937& random, std::int64_t range)
{
    std::uniform_int_distribution<std::int64_t> draw(0, range);
    const std::int64_t key = draw(random);
    switch (random() % 8) {
        case 0:
        case 1:
        case 2:
            ASSERT_EQ(list.Insert(key), model.insert(key).second) << key;
            break;
        case 3:
        case 4:
            ASSERT_EQ(list.Remove(key), model.erase(key) == 1) << key;
            break;
        case 5: {
            Item* found = list.Find(key);
            ASSERT_EQ(found != nullptr, model.count(key) == 1) << key;
            ASSERT_TRUE(found == nullptr || found->key == key);
            break;
        }
        case 6:
            // Past either end, or the ends themselves going.
            if (random() % 2 == 0) {
                const std::int64_t edge =
                    model.empty() ? 0 : (random() % 2 == 0 ? *model.begin() - 1 : *model.rbegin() + 1);
                ASSERT_EQ(list.Insert(edge), model.insert(edge).second);
            } else if (!model.empty()) {
                const std::int64_t edge = random() % 2 == 0 ? *model.begin() : *model.rbegin();
                ASSERT_TRUE(list.Remove(edge));
                model.erase(edge);
            }
            break;
        default:
            // Neighbours of the finger, as a run of nearby keys asks.
            if (!model.empty()) {
                auto at = model.lower_bound(key);
                for (int i = 0; i < 3 && at != model.end(); ++i, ++at) {
                    ASSERT_NE(list.Find(*at), nullptr);
                }
            }
            break;
    }
}

TEST(FenceIndex, AgreesWithTheListAfterEveryStep)
{
    for (std::int64_t range : {40, 400, 4000}) {
        SCOPED_TRACE(::testing::Message() << "keys below " << range);
        IndexedList list;
        std::set<std::int64_t> model;
        std::mt19937 random(static_cast<std::uint32_t>(range));
        for (int i = 0; i < 20000; ++i) {
            ASSERT_NO_FATAL_FAILURE(Step(list, model, random, range));
            ASSERT_TRUE(list.Agrees()) << "after step " << i;
        }
        ASSERT_TRUE(SameKeys(list, model));
    }
}

// A run at either end leaves a leaf's room on one side of its entries, or
// on both: the changes that follow in the middle, lending between such
// leaves and emptying them must keep the index whole. Each case builds a
// run of even keys, then mixes insertions of odd keys with removals and
// runs at the ends, checking after every step.
TEST(FenceIndex, ChangesAmongLeavesFilledFromEitherEnd)
{
    struct Case {
        const char* name;
        bool downwards;
    };
    const Case cases[] = {{"built downwards", true}, {"built upwards", false}};
    constexpr std::int64_t kRun = 3000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IndexedList list;
        std::set<std::int64_t> model;
        for (std::int64_t i = 0; i < kRun; ++i) {
            const std::int64_t key = 2 * (c.downwards ? kRun - 1 - i : i);
            list.Insert(key);
            model.insert(key);
        }
        ASSERT_TRUE(list.Agrees());
        std::mt19937 random(7);
        for (int i = 0; i < 6000; ++i) {
            ASSERT_NO_FATAL_FAILURE(Step(list, model, random, 2 * kRun));
            ASSERT_TRUE(list.Agrees()) << "after step " << i;
        }
        ASSERT_TRUE(SameKeys(list, model));
    }
}

// Runs that fill blocks at either end and then empty them again, through
// several tree levels.
TEST(FenceIndex, AscendingAndDescendingRunsThenRemovals)
{
    constexpr std::int64_t kRun = 200000;
    IndexedList list;
    for (std::int64_t key = 0; key < kRun; ++key) {
        list.Insert(key);
    }
    for (std::int64_t key = -1; key >= -kRun; --key) {
        list.Insert(key);
    }
    ASSERT_TRUE(list.Agrees());
    EXPECT_GE(detail::FenceIndexAccess::Height(list.index), 3);
    // In order from the middle outwards, then every third key of the rest.
    for (std::int64_t key = 0; key < kRun / 2; ++key) {
        ASSERT_TRUE(list.Remove(key));
        ASSERT_TRUE(list.Remove(-key - 1));
    }
    ASSERT_TRUE(list.Agrees());
    for (std::int64_t key = kRun / 2; key < kRun; key += 3) {
        ASSERT_TRUE(list.Remove(key));
        ASSERT_TRUE(list.Remove(-key - 1));
    }
    ASSERT_TRUE(list.Agrees());
    while (list.head != nullptr) {
        list.Remove(list.tail->key);
        list.Remove(list.head->key);
    }
    ASSERT_TRUE(list.Agrees());
    EXPECT_EQ(detail::FenceIndexAccess::Height(list.index), 0);
}

// Every search visits at most the largest span of nodes, and a run of
// neighbouring keys one node each.
TEST(FenceIndex, SearchVisitsAFewNodesOfAMillion)
{
    constexpr std::int64_t kCount = 1000000;
    IndexedList list;
    std::vector<std::int64_t> keys;
    for (std::int64_t i = 0; i < kCount; ++i) {
        keys.push_back(2 * i);
    }
    std::mt19937 random(7);
    std::shuffle(keys.begin(), keys.end(), random);
    for (std::int64_t key : keys) {
        list.Insert(key);
    }
    const auto max_span = static_cast<std::size_t>(detail::FenceIndexAccess::MaxSpan(list.index));
    std::size_t most = 0;
    for (int i = 0; i < 10000; ++i) {
        const std::int64_t key = static_cast<std::int64_t>(random() % (2 * kCount));
        steps = 0;
        Item* found = list.Find(key);
        most = std::max(most, steps);
        EXPECT_EQ(found != nullptr, key % 2 == 0) << key;
    }
    // The walk, and the one step of trying the finger's neighbour.
    EXPECT_LE(most, max_span + 1);
    list.Find(0);
    steps = 0;
    for (std::int64_t key = 2; key < 2000; key += 2) {
        ASSERT_NE(list.Find(key), nullptr);
    }
    // One search to begin the run, then one step a key.
    EXPECT_LE(steps, 998u + max_span + 1) << "a run of neighbours steps once per key";
}

// A search reads the nodes from the fence it walks from to the first node
// not less than its key, and no others: walking forward, the fence's node
// up to that one; walking back, the next fence's node down to it, and the
// one before it only when the key is absent (for a key that is there, the
// node of the key ends the walk). Every node read is one more wait for
// memory when the nodes are not in cache. Counted for a key at every place
// of a full span and for every gap between two of its keys.
TEST(FenceIndex, ASearchReadsOnlyTheNodesItsWalkNeeds)
{
    constexpr std::int64_t kGap = 10;
    constexpr std::int64_t kSpan = 8;
    // Fence 20 of a list built in order: keys 1600 to 1670, next fence 1680.
    constexpr std::int64_t kFence = 20 * kSpan * kGap;
    IndexedList list;
    for (std::int64_t i = 0; i < 40 * kSpan; ++i) {
        list.Insert(i * kGap);
    }
    const std::vector<const Item*> nodes = list.Nodes();
    std::vector<const Item*> fences;
    std::vector<std::int64_t> keys;
    std::vector<int> spans;
    detail::FenceIndexAccess::Fences(list.index, fences, keys, spans);
    ASSERT_EQ(keys.at(20), kFence);
    ASSERT_EQ(spans.at(20), kSpan);

    struct Sought {
        std::int64_t place;  // of the first node not less than the key, 0 the fence
        bool stored;         // the key itself, or one just below it
    };
    std::vector<Sought> cases;
    for (std::int64_t place = 0; place < kSpan; ++place) {
        cases.push_back({place, true});
    }
    for (std::int64_t place = 1; place <= kSpan; ++place) {
        cases.push_back({place, false});
    }
    const Index& index = list.index;
    for (const Sought& sought : cases) {
        const std::int64_t key = kFence + sought.place * kGap - (sought.stored ? 0 : kGap / 2);
        SCOPED_TRACE(::testing::Message() << "key " << key);
        std::vector<const Item*> read;
        touched = &read;
        const Item* found = index.LowerBound(list.head, key);
        touched = nullptr;
        const std::size_t first = static_cast<std::size_t>(20 * kSpan);
        const std::size_t answer = first + static_cast<std::size_t>(sought.place);
        ASSERT_EQ(found, nodes.at(answer));

        std::set<const Item*> expected;
        const bool back = kFence + kSpan * kGap - key < key - kFence;
        if (!back) {
            expected.insert(nodes.begin() + static_cast<std::ptrdiff_t>(first),
                            nodes.begin() + static_cast<std::ptrdiff_t>(answer) + 1);
        } else {
            const std::size_t from = sought.stored ? answer : answer - 1;
            expected.insert(nodes.begin() + static_cast<std::ptrdiff_t>(from),
                            nodes.begin() + static_cast<std::ptrdiff_t>(first + kSpan) + 1);
        }
        EXPECT_EQ(std::set<const Item*>(read.begin(), read.end()), expected)
            << (back ? "walking back" : "walking forward");
    }
}

// An insertion into a full span hands a node to a neighbour fence with
// room, or splits the span. On nodes scattered in memory, every node that
// it reads and the search before it did not pass is one more wait for
// memory: a neighbour on the side the search came from is preferred, and
// a split cuts near the new node. Counted for an insertion at every place
// of a full span, with room on neither side, either side or both.
TEST(FenceIndex, AnInsertionReadsLittleBeyondWhatItsSearchPassed)
{
    constexpr std::int64_t kGap = 10;
    constexpr std::int64_t kSpan = 8;
    // Fence 20 of a leaf filled in order: keys 1600 to 1670, next 1680.
    constexpr std::int64_t kFence = 20 * kSpan * kGap;
    constexpr std::int64_t kNext = kFence + kSpan * kGap;
    struct Room {
        bool previous;
        bool next;
    };
    for (Room room : {Room{false, false}, Room{true, false}, Room{false, true}, Room{true, true}}) {
        for (std::int64_t place = 1; place <= kSpan; ++place) {
            SCOPED_TRACE(::testing::Message() << "room before " << room.previous << ", after " << room.next
                                              << ", the new node at " << place);
            IndexedList list;
            for (std::int64_t i = 0; i < 40 * kSpan; ++i) {
                list.Insert(i * kGap);
            }
            if (room.previous) {
                ASSERT_TRUE(list.Remove(kFence - 5 * kGap));
            }
            if (room.next) {
                ASSERT_TRUE(list.Remove(kNext + 3 * kGap));
            }
            std::vector<const Item*> fences;
            std::vector<std::int64_t> keys;
            std::vector<int> spans;
            detail::FenceIndexAccess::Fences(list.index, fences, keys, spans);
            ASSERT_EQ(keys.at(20), kFence);
            ASSERT_EQ(spans.at(19), room.previous ? kSpan - 1 : kSpan);
            ASSERT_EQ(spans.at(20), kSpan);
            ASSERT_EQ(spans.at(21), room.next ? kSpan - 1 : kSpan);

            const std::int64_t key = kFence + (place - 1) * kGap + kGap / 2;
            IndexedList::Reads reads;
            list.reads = &reads;
            ASSERT_TRUE(list.Insert(key));
            list.reads = nullptr;
            ASSERT_TRUE(list.Agrees());
            const Item* fresh = list.Find(key);
            ASSERT_NE(fresh, nullptr);
            ASSERT_EQ(fresh->next->key, key + kGap / 2);
            ASSERT_FALSE(reads.search.empty()) << "the insertion went through a search";

            std::set<const Item*> known(reads.search.begin(), reads.search.end());
            known.insert(fresh);
            std::set<const Item*> unknown;
            for (const Item* item : reads.change) {
                if (known.count(item) == 0) {
                    unknown.insert(item);
                }
            }
            // The search walks from the nearer fence.
            const bool fromNext = kNext - key < key - kFence;
            const bool nearSide = fromNext ? room.next : room.previous;
            const bool farSide = fromNext ? room.previous : room.next;
            if (nearSide) {
                EXPECT_EQ(unknown.size(), 0u);
            } else if (!farSide) {
                EXPECT_LE(unknown.size(), 1u) << "a split";
            }
        }
    }
}

// The index's own blocks failing at every point of a sequence: every
// result is what it is without a failure, the index is stale or agrees
// with the list at every step, and it is back once memory returns.
TEST(FenceIndex, BlockFailuresChangeNoResult)
{
    // A sequence that grows and splits blocks at every level it reaches.
    auto run = [](IndexedList& list, std::vector<bool>& results) {
        std::mt19937 random(11);
        for (int i = 0; i < 6000; ++i) {
            const std::int64_t key = static_cast<std::int64_t>(random() % 20000);
            results.push_back(i % 5 == 4 ? list.Remove(key) : list.Insert(key));
            if (i % 500 == 0) {
                ASSERT_TRUE(list.Agrees()) << "step " << i;
            }
        }
    };
    std::vector<bool> expected;
    std::size_t total = 0;
    {
        RefuseIndexBlocks none(0);
        IndexedList list;
        run(list, expected);
        total = none.Attempts();
    }
    ASSERT_GT(total, 5u);
    for (std::size_t nth = 1; nth <= total; ++nth) {
        SCOPED_TRACE(::testing::Message() << "block " << nth << " refused");
        IndexedList list;
        std::vector<bool> results;
        {
            RefuseIndexBlocks fail(nth);
            run(list, results);
        }
        EXPECT_EQ(results, expected);
        ASSERT_TRUE(list.Agrees());
        // A search in the middle builds a stale index anew.
        list.Find(10001);
        EXPECT_FALSE(detail::FenceIndexAccess::Stale(list.index));
        ASSERT_TRUE(list.Agrees());
    }
}

// The tree of blocks alone: a one-leaf tree's root grows 8, 16, 32, 64 and
// kOneLeaf entries and is then dealt out to leaves of kFanout with room
// left in each; a block refused at any of those steps fails that one
// insertion and leaves the tree as it was, entries and invariants alike.
TEST(FenceTree, TheFirstLeafGrowsAndARefusedBlockChangesNothing)
{
    using Tree = detail::FenceTree<std::int64_t>;
    auto entries = [](const Tree& tree, std::vector<std::int64_t>& keys) {
        keys.clear();
        const char* fault = nullptr;
        const bool sound = tree.Verify(
            [&](const Tree::Block& leaf) {
                for (int i = 0; i < leaf.count; ++i) {
                    keys.push_back(leaf.Key(i));
                }
            },
            &fault);
        return sound ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << fault;
    };
    std::vector<int> capacities;
    std::vector<std::int64_t> keys;
    std::size_t blocks = 0;
    {
        RefuseIndexBlocks none(0);
        Tree tree;
        for (std::int64_t key = 0; key <= Tree::kOneLeaf; ++key) {
            ASSERT_TRUE(tree.AppendEntry(key, nullptr, 1));
            ASSERT_TRUE(entries(tree, keys)) << key;
            ASSERT_EQ(keys.size(), static_cast<std::size_t>(key + 1));
            if (tree.Height() == 1 && (capacities.empty() || capacities.back() != tree.First()->capacity)) {
                capacities.push_back(tree.First()->capacity);
            }
        }
        ASSERT_EQ(tree.Height(), 2);
        int leaves = 0;
        const char* fault = nullptr;
        ASSERT_TRUE(tree.Verify(
            [&](const Tree::Block& leaf) {
                ++leaves;
                EXPECT_EQ(leaf.capacity, Tree::kFanout);
                EXPECT_LT(leaf.count, Tree::kFanout);
            },
            &fault))
            << fault;
        EXPECT_EQ(leaves, Tree::kOneLeaf / Tree::kFanout + 1);
        blocks = none.Attempts();
    }
    EXPECT_EQ(capacities, (std::vector<int>{Tree::kFirstLeaf, 16, 32, Tree::kFanout, Tree::kOneLeaf}));
    // Every block the sequence asks for, refused in turn.
    ASSERT_GT(blocks, 5u);
    for (std::size_t nth = 1; nth <= blocks; ++nth) {
        SCOPED_TRACE(::testing::Message() << "block " << nth << " refused");
        Tree tree;
        RefuseIndexBlocks fail(nth);
        std::int64_t key = 0;
        for (; key <= Tree::kOneLeaf; ++key) {
            std::vector<std::int64_t> before;
            ASSERT_TRUE(entries(tree, before));
            if (!tree.AppendEntry(key, nullptr, 1)) {
                ASSERT_TRUE(entries(tree, keys));
                EXPECT_EQ(keys, before);
                break;
            }
        }
        EXPECT_EQ(fail.Attempts(), nth) << "failed at key " << key;
    }
}

// Through the thresholds of the tree's shape, with every step checked:
// blocks of up to kCounted entries searched by counting and larger ones by
// halving, and the one-leaf root dealt out to leaves and gathered again as
// the list shrinks. Each case grows the list one node at a time, at its
// tail, at its head or in its middle, until the tree has two levels, then
// removes its nodes in random order until it is empty. While the list is
// short, and at every change of the tree's height, every key stored and
// every key between them is searched for.
TEST(FenceIndex, GrowsAndShrinksThroughTheTreesShapes)
{
    using Tree = detail::FenceTree<std::int64_t>;
    enum class Where { Tail, Head, Middle };
    struct Case {
        const char* name;
        Where where;
    };
    const Case cases[] = {
        {"at the tail", Where::Tail}, {"at the head", Where::Head}, {"in the middle", Where::Middle}};
    constexpr std::int64_t kShort = std::int64_t{Tree::kCounted + 2} * Index::kMaxSpan;
    constexpr std::int64_t kRange = std::int64_t{4} * Tree::kOneLeaf * Index::kMaxSpan;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IndexedList list;
        std::set<std::int64_t> model;
        std::mt19937 random(11);
        auto findsAll = [&] {
            for (const std::int64_t key : model) {
                ASSERT_NE(list.Find(key), nullptr) << key;
                ASSERT_EQ(list.Find(key + 1) != nullptr, model.count(key + 1) == 1) << key + 1;
            }
        };
        // In the middle: the odd keys of a range of even ones, at random.
        std::vector<std::int64_t> odd;
        for (std::int64_t key = 1; key < kRange; key += 2) {
            odd.push_back(key);
        }
        std::shuffle(odd.begin(), odd.end(), random);
        if (c.where == Where::Middle) {
            list.Insert(0);
            list.Insert(kRange);
            model = {0, kRange};
        }
        int height = 0;
        for (std::int64_t i = 0; height < 2; ++i) {
            ASSERT_LT(static_cast<std::size_t>(i), odd.size()) << "the tree never grew a level";
            const std::int64_t key = c.where == Where::Tail   ? 2 * i
                                     : c.where == Where::Head ? -2 * i
                                                              : odd[static_cast<std::size_t>(i)];
            ASSERT_TRUE(list.Insert(key));
            model.insert(key);
            ASSERT_TRUE(list.Agrees()) << "after inserting " << key;
            const int now = detail::FenceIndexAccess::Height(list.index);
            if (now != height || static_cast<std::int64_t>(model.size()) <= kShort) {
                ASSERT_NO_FATAL_FAILURE(findsAll());
            }
            height = now;
        }
        std::vector<std::int64_t> order(model.begin(), model.end());
        std::shuffle(order.begin(), order.end(), random);
        bool gathered = false;
        for (const std::int64_t key : order) {
            ASSERT_TRUE(list.Remove(key));
            model.erase(key);
            ASSERT_TRUE(list.Agrees()) << "after removing " << key;
            const int now = detail::FenceIndexAccess::Height(list.index);
            if (now != height || static_cast<std::int64_t>(model.size()) <= kShort) {
                ASSERT_NO_FATAL_FAILURE(findsAll());
            }
            gathered = gathered || (height == 2 && now == 1);
            height = now;
        }
        EXPECT_TRUE(gathered);
        EXPECT_EQ(height, 0);
    }
}

// The end entries' growth without a branch on the span: below most the end
// span grows (the first entry taking the new key and item), at most a new
// end entry comes, and without room in the end leaf nothing changes and the
// caller is told so. Each case starts from entries 10, 20, ..., with the
// given span at the growing end; the new key's item is tags[1], every other
// entry's tags[0].
TEST(FenceTree, EndEntriesGrowOrFollowWithinTheirLeaf)
{
    using Tree = detail::FenceTree<std::int64_t>;
    struct Entry {
        std::int64_t key;
        int span;
        bool operator==(const Entry& other) const { return key == other.key && span == other.span; }
    };
    constexpr int kMost = 8;
    struct Case {
        const char* name;
        bool atFirst;
        bool roomInFront;  // one entry prepended first, which opens room before the entries
        int entries;       // appended first, each of span 7
        int endSpan;       // then the end entry's span
        bool grows;
        std::vector<Entry> after;  // the entries at the growing end, from that end inward
    };
    const Case cases[] = {
        {"empty tree, last", false, false, 0, 0, false, {}},
        {"empty tree, first", true, false, 0, 0, false, {}},
        {"last span below most", false, false, 3, 5, true, {{30, 6}, {20, 7}}},
        {"last span one below most", false, false, 3, kMost - 1, true, {{30, kMost}, {20, 7}}},
        {"last span at most", false, false, 3, kMost, true, {{99, 1}, {30, kMost}}},
        {"last leaf full", false, false, Tree::kFirstLeaf, 3, false, {}},
        {"first span below most", true, true, 3, 5, true, {{-99, 6}, {10, 7}}},
        {"first span at most", true, true, 3, kMost, true, {{-99, 1}, {5, kMost}}},
        {"no room before the first", true, false, 3, 2, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree tree;
        int tags[2] = {};
        for (int i = 0; i < c.entries; ++i) {
            ASSERT_TRUE(tree.AppendEntry(std::int64_t{10} * (i + 1), &tags[0], 7));
        }
        if (c.roomInFront) {
            ASSERT_TRUE(tree.PrependEntry(5, &tags[0], 7));
            ASSERT_GT(tree.First()->start, 0);
        }
        if (!tree.Empty()) {
            Tree::Block* end = c.atFirst ? tree.First() : tree.Last();
            end->Span(c.atFirst ? 0 : end->count - 1) = static_cast<std::uint8_t>(c.endSpan);
        }
        auto entries = [&tree] {
            std::vector<Entry> all;
            const char* fault = nullptr;
            EXPECT_TRUE(tree.Verify(
                [&](const Tree::Block& leaf) {
                    for (int i = 0; i < leaf.count; ++i) {
                        all.push_back({leaf.Key(i), leaf.Span(i)});
                    }
                },
                &fault))
                << fault;
            return all;
        };
        const std::vector<Entry> before = entries();
        const std::int64_t key = c.atFirst ? -99 : 99;
        const bool grew =
            c.atFirst ? tree.GrowFirst(key, &tags[1], kMost) : tree.GrowLast(key, &tags[1], kMost);
        EXPECT_EQ(grew, c.grows);
        std::vector<Entry> now = entries();
        if (!c.grows) {
            EXPECT_EQ(now, before);
            continue;
        }
        const bool newEntry = c.endSpan >= kMost;
        EXPECT_EQ(now.size(), before.size() + (newEntry ? 1 : 0));
        ASSERT_GE(now.size(), c.after.size());
        if (!c.atFirst) {
            std::reverse(now.begin(), now.end());
        }
        now.resize(c.after.size());
        EXPECT_EQ(now, c.after);
        // A new end entry, or the first entry that moved on, carries the new item.
        const Tree::Block* end = c.atFirst ? tree.First() : tree.Last();
        const int slot = c.atFirst ? 0 : end->count - 1;
        EXPECT_EQ(end->Item(slot) == &tags[1], c.atFirst || newEntry);
    }
}

// With every block refused the list works by walking alone.
TEST(FenceIndex, NoBlocksAtAll)
{
    IndexedList list;
    std::set<std::int64_t> model;
    std::mt19937 random(5);
    {
        RefuseIndexBlocks all(1, true);
        for (int i = 0; i < 3000; ++i) {
            ASSERT_NO_FATAL_FAILURE(Step(list, model, random, 1000));
        }
    }
    EXPECT_TRUE(SameKeys(list, model));
    ASSERT_TRUE(list.Agrees());
    for (int i = 0; i < 3000; ++i) {
        ASSERT_NO_FATAL_FAILURE(Step(list, model, random, 1000));
    }
    ASSERT_TRUE(list.Agrees());
    EXPECT_TRUE(SameKeys(list, model));
}

}  // namespace
}  // namespace keyrow::testing
