// Random sequences of operations, applied to a Keyrow and to a std::map
// model by one checker that verifies the list after every step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "tests/support/keyrow_check.hpp"

namespace keyrow::testing {
namespace {

template <class K>
class KeyrowModel : public ::testing::Test {
};

using KeyTypes = ::testing::Types<std::int32_t, std::uint32_t>;

struct KeyName {
    template <class K>
    static std::string GetName(int)
    {
        return std::is_signed_v<K> ? "Signed" : "Unsigned";
    }
};
TYPED_TEST_SUITE(KeyrowModel, KeyTypes, KeyName);

// Keys from a small range, so that operations meet stored keys often, and
// the extremes of the type, where a wrong comparison shows.
template <class K>
std::vector<K> KeyPool()
{
    std::vector<K> pool{std::numeric_limits<K>::min(),
                        std::numeric_limits<K>::max(),
                        K(0),
                        K(1),
                        static_cast<K>(-1),
                        static_cast<K>(std::numeric_limits<K>::max() / 2)};
    for (int i = -8; i <= 8; ++i) {
        pool.push_back(static_cast<K>(i * 3));
    }
    return pool;
}

// Runs steps operations for each of 40 seeds, each one chosen by operate
// from the generator, with keys drawn from the pool; stops at the first
// step that fails.
template <class K, class Operate>
void RunSeeds(int steps, Operate operate)
{
    const std::vector<K> pool = KeyPool<K>();
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        std::mt19937 random(seed);
        auto key = [&] { return pool[random() % pool.size()]; };
        ModelChecker<K> checker;
        for (int step = 0; step < steps; ++step) {
            SCOPED_TRACE(::testing::Message() << "step " << step);
            operate(checker, random, key);
            if (::testing::Test::HasFatalFailure()) {
                return;
            }
        }
    }
}

TYPED_TEST(KeyrowModel, RandomOperationsMatchTheModel)
{
    RunSeeds<TypeParam>(400, [](auto& checker, std::mt19937& random, auto& key) {
        switch (random() % 24) {
            case 0:
            case 1:
            case 2:
            case 3:
                ASSERT_TRUE(checker.Set(key(), static_cast<int>(random())));
                break;
            case 4:
                ASSERT_TRUE(checker.TryEmplace(key(), static_cast<int>(random())));
                break;
            case 5:
                ASSERT_TRUE(checker.InsertOrAssign(key(), static_cast<int>(random())));
                break;
            case 6:
                ASSERT_TRUE(checker.Lookup(key()));
                break;
            case 7:
                ASSERT_TRUE(checker.Write(key(), static_cast<int>(random())));
                break;
            case 8:
            case 9:
                ASSERT_TRUE(checker.Search(key()));
                break;
            case 10:
            case 11:
                ASSERT_TRUE(checker.Remove(key()));
                break;
            case 12:
                ASSERT_TRUE(checker.EraseKey(key()));
                break;
            case 13:
                ASSERT_TRUE(checker.EraseAt(key()));
                break;
            case 14:
                ASSERT_TRUE(checker.First());
                break;
            case 15:
            case 16:
            case 17:
                ASSERT_TRUE(checker.Next());
                break;
            case 18:
                ASSERT_TRUE(checker.Copy());
                break;
            case 19:
                ASSERT_TRUE(random() % 2 == 0 ? checker.CopyConstant() : checker.Assign(key()));
                break;
            case 20:
                ASSERT_TRUE(checker.MoveAndSwap());
                break;
            case 21:
                if (random() % 8 == 0) {
                    ASSERT_TRUE(checker.Clear());
                }
                break;
            default:
                // Remove what the cursor stands on, now and then, or a
                // stored key, so that walks meet removals often.
                if (auto on = checker.CursorKey(); on && random() % 2 == 0) {
                    ASSERT_TRUE(checker.Remove(*on));
                } else if (!checker.Model().empty()) {
                    auto it = checker.Model().begin();
                    std::advance(it, random() % checker.Model().size());
                    ASSERT_TRUE(checker.Remove(it->first));
                }
                break;
        }
    });
}

// The vocabulary shared with std::map beside the array's own, mixed with
// insertions and removals, on the same pool of keys.
TYPED_TEST(KeyrowModel, TheStandardVocabularyMatchesTheModel)
{
    RunSeeds<TypeParam>(300, [](auto& checker, std::mt19937& random, auto& key) {
        auto byte = [&random] { return static_cast<std::uint8_t>(random()); };
        switch (random() % 12) {
            case 0:
            case 1:
            case 2:
                ASSERT_TRUE(checker.Insert(key(), static_cast<int>(random()), byte()));
                break;
            case 3:
                ASSERT_TRUE(checker.InsertRange(key(), byte()));
                break;
            case 4:
            case 5:
                ASSERT_TRUE(checker.Query(key()));
                break;
            case 6:
                ASSERT_TRUE(checker.EraseRange(key(), key()));
                break;
            case 7:
                ASSERT_TRUE(checker.EraseIf(static_cast<std::uint8_t>(byte() & byte())));
                break;
            case 8:
                ASSERT_TRUE(checker.BuildAndCompare(key(), static_cast<int>(random() % 4)));
                break;
            case 9:
                ASSERT_TRUE(checker.StepAfterSwap(key()));
                break;
            case 10:
                ASSERT_TRUE(random() % 2 == 0 ? checker.First() : checker.Next());
                break;
            default:
                if (random() % 8 == 0) {
                    ASSERT_TRUE(checker.Clear(byte()));
                } else {
                    ASSERT_TRUE(checker.Set(key(), static_cast<int>(random() % 4)));
                }
                break;
        }
    });
}

// The index comes with the element past kUnindexed and stays until the
// array is emptied, whatever order the elements come and go in; every
// step is checked against the model (every key searched for by the
// checker's Verify), and the array grows past the threshold a second time
// after it emptied.
TEST(KeyrowModelShapes, TheIndexComesPastAShortArrayAndStaysUntilItEmpties)
{
    ModelChecker<std::int32_t> checker;
    using Index =
        std::remove_cv_t<std::remove_reference_t<decltype(detail::KeyrowAccess::Index(checker.Array()))>>;
    constexpr std::int32_t kShort = Index::kUnindexed;
    auto indexed = [&checker] {
        return !detail::FenceIndexAccess::Stale(detail::KeyrowAccess::Index(checker.Array()));
    };
    struct Case {
        const char* name;
        std::int32_t first;
        std::int32_t step;  // modulo a prime above kShort + 2, so that every key differs
    };
    const Case cases[] = {{"in order", 0, 1}, {"downwards", kShort + 1, -1}, {"into the middle", 5, 11}};
    constexpr std::int32_t kPrime = 23;
    static_assert(kPrime > kShort + 1, "the keys of a case are distinct");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 2; ++round) {
            std::vector<std::int32_t> keys;
            for (std::int32_t i = 0; i < kShort + 2; ++i) {
                keys.push_back(((c.first + c.step * i) % kPrime + kPrime) % kPrime);
                ASSERT_TRUE(checker.Set(keys.back(), i));
                EXPECT_EQ(indexed(), i + 1 > kShort) << "with " << i + 1 << " elements";
            }
            // Out again, the middle first, then from the ends.
            std::rotate(keys.begin(), keys.begin() + kShort / 2, keys.end());
            for (std::size_t i = 0; i < keys.size(); ++i) {
                ASSERT_TRUE(checker.Remove(keys[i]));
                EXPECT_EQ(indexed(), i + 1 < keys.size()) << "after " << i + 1 << " removals";
            }
        }
    }
}

// An array grown one element at a time until its index's one leaf is dealt
// out to a second level, then emptied again at random, every step checked
// against the model (and every key searched for, by the checker's Verify):
// built in order, where spans fill to the brim, and at random, where they
// do not.
TEST(KeyrowModelShapes, TheIndexGrowsALevelAndLosesItAgain)
{
    using Tree = detail::FenceTree<std::int32_t>;
    constexpr std::int32_t kRange = 4 * Tree::kOneLeaf * 8;
    for (const bool inOrder : {true, false}) {
        SCOPED_TRACE(inOrder ? "built in order" : "built at random");
        std::mt19937 random(3);
        std::vector<std::int32_t> keys;
        for (std::int32_t key = 0; key < kRange; key += 2) {
            keys.push_back(key);
        }
        if (!inOrder) {
            std::shuffle(keys.begin(), keys.end(), random);
        }
        ModelChecker<std::int32_t> checker;
        auto height = [&checker] {
            return detail::FenceIndexAccess::Height(detail::KeyrowAccess::Index(checker.Array()));
        };
        std::size_t next = 0;
        for (bool grown = false; !grown; ++next) {
            ASSERT_LT(next, keys.size()) << "the index never grew a level";
            grown = height() == 2;
            ASSERT_TRUE(checker.Set(keys[next], static_cast<int>(next)));
        }
        std::vector<std::int32_t> stored(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(next));
        std::shuffle(stored.begin(), stored.end(), random);
        bool gathered = false;
        for (const std::int32_t key : stored) {
            const int before = height();
            ASSERT_TRUE(checker.Remove(key));
            gathered = gathered || (before == 2 && height() == 1);
        }
        EXPECT_TRUE(gathered);
        EXPECT_EQ(height(), 0);
    }
}

// The sizes at which the index changes its form, each with the size one
// past it: the last size without an index, the block of the one leaf
// growing from its first capacity up to a full block of fences and then to
// the largest one leaf (counted in elements of full spans, as builds at
// either end leave them), and the second leaf, from which walks send
// runners ahead.
template <class K>
using IndexOf = std::remove_cv_t<
    std::remove_reference_t<decltype(KeyrowAccess::Index(std::declval<const Keyrow<int, K>&>()))>>;

template <class K>
std::set<std::int32_t> IndexThresholds()
{
    using Index = IndexOf<K>;
    using Tree = detail::FenceTree<K>;
    std::set<std::int32_t> sizes = {Index::kUnindexed, Index::kUnindexed + 1};
    for (int fences = Tree::kFirstLeaf; fences <= Tree::kFanout; fences *= 2) {
        sizes.insert(fences * Index::kMaxSpan);
        sizes.insert(fences * Index::kMaxSpan + 1);
    }
    sizes.insert(Tree::kOneLeaf * Index::kMaxSpan);
    sizes.insert(Tree::kOneLeaf * Index::kMaxSpan + 1);
    return sizes;
}

// One order to grow the array in, up to past the second leaf, and one to
// shrink it in again: positions 0 .. size-1 of the even keys, mapped to a
// key of K by KeyAt.
struct Through {
    const char* name;
    std::vector<std::int32_t> (*grow)(std::int32_t size);
    std::vector<std::int32_t> (*shrink)(std::int32_t size);
};

std::vector<std::int32_t> Ascending(std::int32_t size)
{
    std::vector<std::int32_t> order(static_cast<std::size_t>(size));
    for (std::int32_t i = 0; i < size; ++i) {
        order[static_cast<std::size_t>(i)] = i;
    }
    return order;
}
std::vector<std::int32_t> Descending(std::int32_t size)
{
    std::vector<std::int32_t> order = Ascending(size);
    std::reverse(order.begin(), order.end());
    return order;
}
std::vector<std::int32_t> Shuffled(std::int32_t size)
{
    std::vector<std::int32_t> order = Ascending(size);
    std::mt19937 random(static_cast<std::uint32_t>(size));
    std::shuffle(order.begin(), order.end(), random);
    return order;
}
// Every second position, then those between: the second half lands inside
// full spans, one after another.
std::vector<std::int32_t> Halves(std::int32_t size)
{
    std::vector<std::int32_t> order;
    for (std::int32_t start : {0, 1}) {
        for (std::int32_t i = start; i < size; i += 2) {
            order.push_back(i);
        }
    }
    return order;
}

const Through kThrough[] = {
    {"ascending, removed from the tail", Ascending, Descending},
    {"descending, removed from the head", Descending, Ascending},
    {"in halves, removed in halves", Halves, Halves},
    {"at random, removed at random", Shuffled, Shuffled},
};

// Keys around zero, so that signed keys are negative for the first half.
template <class K>
K KeyAt(std::int32_t position, std::int32_t size)
{
    return static_cast<K>(2 * (position - size / 2));
}

// At a threshold, what touches the index's form beyond the insertion or
// removal itself: searches at both sides of every fence, a walk that sends
// runners ahead and meets a removal, and a copy that takes the fences.
template <class K>
::testing::AssertionResult ExerciseAt(ModelChecker<K>& checker, std::int32_t size)
{
    for (std::int32_t position = -1; position <= size; position += 3) {
        if (auto found = checker.Search(static_cast<K>(KeyAt<K>(position, size) + 1)); !found) {
            return found;
        }
    }
    if (auto first = checker.First(); !first) {
        return first;
    }
    for (int step = 0; step < 3 * IndexOf<K>::kMaxSpan; ++step) {
        if (auto next = checker.Next(); !next) {
            return next;
        }
        if (auto on = checker.CursorKey(); on && step == 10) {
            if (auto removed = checker.Remove(*on); !removed) {
                return removed;
            }
            if (auto back = checker.Set(*on, 1); !back) {
                return back;
            }
        }
    }
    return checker.Copy();
}

TYPED_TEST(KeyrowModel, GrowingAndShrinkingThroughEveryFormOfTheIndex)
{
    using K = TypeParam;
    using Access = detail::FenceIndexAccess;
    const std::set<std::int32_t> thresholds = IndexThresholds<K>();
    const std::int32_t top = *thresholds.rbegin() + 8;
    for (const Through& through : kThrough) {
        SCOPED_TRACE(through.name);
        ModelChecker<K> checker;
        const auto& index = KeyrowAccess::Index(checker.Array());
        std::int32_t size = 0;
        for (std::int32_t position : through.grow(top)) {
            ASSERT_TRUE(checker.Set(KeyAt<K>(position, top), position));
            ++size;
            if (size <= IndexOf<K>::kUnindexed) {
                ASSERT_TRUE(Access::Stale(index)) << "an index below " << size + 1 << " elements";
            }
            if (thresholds.count(size) != 0) {
                SCOPED_TRACE(::testing::Message() << "growing, at " << size);
                ASSERT_TRUE(ExerciseAt(checker, top));
            }
        }
        ASSERT_GE(Access::Height(index), 2) << "the array never reached a second leaf";
        for (std::int32_t position : through.shrink(top)) {
            ASSERT_TRUE(checker.Remove(KeyAt<K>(position, top)));
            --size;
            if (thresholds.count(size) != 0) {
                SCOPED_TRACE(::testing::Message() << "shrinking, at " << size);
                ASSERT_TRUE(ExerciseAt(checker, top));
            }
        }
        EXPECT_TRUE(checker.Model().empty());
        EXPECT_TRUE(Access::Stale(index));
    }
}

}  // namespace
}  // namespace keyrow::testing
