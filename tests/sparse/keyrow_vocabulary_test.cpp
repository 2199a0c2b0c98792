// std::map's vocabulary on a Keyrow: each group of operations as a table of
// cases, every step checked against a std::map by the model checker, and
// the types and guarantees that code written for std::map relies on.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "keyrow/sparse/keyrow.hpp"
#include "tests/support/keyrow_check.hpp"

namespace keyrow::testing {
namespace {

using Row = Keyrow<int, std::int32_t>;
using Checker = ModelChecker<std::int32_t>;

// noexcept where std::map has it.
static_assert(std::is_nothrow_default_constructible_v<Row>);
static_assert(std::is_nothrow_move_constructible_v<Row>);
static_assert(std::is_nothrow_move_assignable_v<Row>);
static_assert(std::is_nothrow_swappable_v<Row>);
// The trait above goes through the free swap; this checks the member function as well.
static_assert(noexcept(std::declval<Row&>().swap(std::declval<Row&>())));
static_assert(noexcept(std::declval<Row&>().clear()));
static_assert(noexcept(std::declval<Row&>().Clear()));
static_assert(noexcept(std::declval<const Row&>().size()) && noexcept(std::declval<const Row&>().empty()));
static_assert(noexcept(std::declval<const Row&>().max_size()));

// The results have std::map's types.
static_assert(std::is_same_v<decltype(std::declval<Row&>().insert(std::pair<std::int32_t, int>())),
                             std::pair<Row::iterator, bool>>);
// The operands are not evaluated, so the default-constructed iterators here and below merely
// select the overloads that take a hint; those return a bare iterator and not a pair with a bool.
static_assert(
    std::is_same_v<decltype(std::declval<Row&>().insert(Row::const_iterator(), {1, 2})), Row::iterator>);
static_assert(std::is_same_v<decltype(std::declval<Row&>().emplace(1, 2)), std::pair<Row::iterator, bool>>);
static_assert(
    std::is_same_v<decltype(std::declval<Row&>().emplace_hint(Row::const_iterator(), 1, 2)), Row::iterator>);
// A first argument that is an iterator has to be taken as the hint and not as a key.
static_assert(
    std::is_same_v<decltype(std::declval<Row&>().try_emplace(Row::const_iterator(), 1, 2)), Row::iterator>);
static_assert(std::is_same_v<decltype(std::declval<Row&>().insert_or_assign(Row::const_iterator(), 1, 2)),
                             Row::iterator>);
static_assert(std::is_same_v<decltype(std::declval<Row&>().count(1)), Row::size_type>);
static_assert(
    std::is_same_v<decltype(std::declval<Row&>().equal_range(1)), std::pair<Row::iterator, Row::iterator>>);
static_assert(std::is_same_v<decltype(std::declval<const Row&>().equal_range(1)),
                             std::pair<Row::const_iterator, Row::const_iterator>>);
// The value's constness follows the array's, so a const array cannot be changed through at.
static_assert(std::is_same_v<decltype(std::declval<Row&>().at(1)), int&>);
static_assert(std::is_same_v<decltype(std::declval<const Row&>().at(1)), const int&>);
static_assert(
    std::is_same_v<decltype(std::declval<Row&>().erase(Row::const_iterator(), Row::const_iterator())),
                   Row::iterator>);

static_assert(std::is_same_v<Row::pointer, Row::value_type*>);
static_assert(std::is_same_v<Row::const_pointer, const Row::value_type*>);
static_assert(std::is_same_v<std::iterator_traits<Row::iterator>::pointer, Row::pointer>);
static_assert(std::is_same_v<std::iterator_traits<Row::const_iterator>::pointer, Row::const_pointer>);

// The element keeps its name within the array, and binds as std::map's
// pair does: a const key and a value, the value const through a constant
// element.
static_assert(std::is_same_v<Row::Node, Row::KeyrowNode<int, std::int32_t>>);
// These tuple traits are what lets structured bindings split an element in two.
static_assert(std::tuple_size_v<Row::Node> == 2);
// The key is const even in a mutable element, since changing it in place would break the sorted
// order.
static_assert(std::is_same_v<std::tuple_element_t<0, Row::Node>, const std::int32_t>);
static_assert(std::is_same_v<std::tuple_element_t<1, Row::Node>, int>);
static_assert(std::is_same_v<std::tuple_element_t<1, const Row::Node>, const int>);

TEST(KeyrowVocabulary, StructuredBindingsGiveTheKeyAndTheValue)
{
    Row row{{3, 30}, {1, 10}};
    for (auto& [key, value] : row) {
        static_assert(std::is_same_v<decltype(key), const std::int32_t>);
        static_assert(std::is_same_v<decltype(value), int>);
        // The binding refers to the stored value, so the loop writes into the array: 10 becomes 11
        // under key 1, and 30 becomes 33 under key 3.
        value += key;
    }
    const auto& [key, value] = *row.cbegin();
    static_assert(std::is_same_v<decltype(value), const int>);
    EXPECT_EQ(key, 1);
    EXPECT_EQ(value, 11);
    // The reverse walk starts at the largest key. The address check after it shows that the
    // binding names the stored value and not a copy.
    auto& [lastKey, lastValue] = *row.rbegin();
    EXPECT_EQ(lastKey, 3);
    EXPECT_EQ(&lastValue, row.Lookup(3));
}

TEST(KeyrowVocabulary, AtThrowsOutOfRangeForAKeyNotStored)
{
    Row row{{1, 10}};
    EXPECT_EQ(row.at(1), 10);
    row.at(1) = 11;
    EXPECT_EQ(std::as_const(row).at(1), 11);
    EXPECT_THROW(row.at(2), std::out_of_range);
    EXPECT_THROW(std::as_const(row).at(0), std::out_of_range);
    EXPECT_EQ(row.size(), 1u);  // at inserts nothing
}

TEST(KeyrowVocabulary, MaxSizeIsWhatCountAndTheKeyCanHold)
{
    // The smaller of two limits wins: the largest signed 32-bit count, 2147483647, and the number
    // of different keys. An 8-bit key has 256 values and a 16-bit one 65536, while a 64-bit key
    // has far more than the count can hold.
    EXPECT_EQ(Row().max_size(), 2147483647u);
    EXPECT_EQ((Keyrow<int, std::uint8_t>().max_size()), 256u);
    EXPECT_EQ((Keyrow<int, std::int16_t>().max_size()), 65536u);
    EXPECT_EQ((Keyrow<int, std::uint64_t>().max_size()), 2147483647u);
}

// One step of a case: the checker's operation with its arguments.
using Step = std::function<::testing::AssertionResult(Checker&)>;
// The steps of a case run in order on one checker, so a step builds on what the earlier ones left.
struct Case {
    const char* name;
    std::vector<Step> steps;
};

// The step runs after this function has returned, so it captures its arguments by value.
Step Set(std::int32_t key, int value)
{
    return [=](Checker& c) { return c.Set(key, value); };
}
Step Insert(std::int32_t key, int value, std::uint8_t how)
{
    return [=](Checker& c) { return c.Insert(key, value, how); };
}

void RunCases(const std::vector<Case>& cases)
{
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        // A new checker per case, so nothing carries over from one case to the next.
        Checker checker;
        for (std::size_t i = 0; i < each.steps.size(); ++i) {
            SCOPED_TRACE(::testing::Message() << "step " << i);
            // A failure returns from RunCases and skips the remaining steps and cases, since later
            // steps would work on an array already known to be wrong. The two traces name the case
            // and the step.
            ASSERT_TRUE(each.steps[i](checker));
        }
    }
}

constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

TEST(KeyrowVocabulary, Insertion)
{
    std::vector<Case> cases;
    // Every form (how 0 to 5): into an empty array, at both ends, in the
    // middle, and on a stored key, which each form but insert_or_assign
    // leaves alone.
    for (std::uint8_t how = 0; how < 6; ++how) {
        // 5 goes into the empty array, kMin before the head, kMax after the tail and 0 in the
        // middle. The last two steps repeat stored keys with a new value, where the forms differ.
        cases.push_back({"one form",
                         {Insert(5, 1, how), Insert(kMin, 2, how), Insert(kMax, 3, how), Insert(0, 4, how),
                          Insert(5, 9, how), Insert(kMin, 9, how)}});
    }
    cases.push_back(
        {"ranges with repeated keys",
         {[](Checker& c) { return c.InsertRange(0, 1); }, [](Checker& c) { return c.InsertRange(0, 0); },
          [](Checker& c) { return c.InsertRange(kMax, 4); },
          [](Checker& c) { return c.InsertRange(kMin, 2); }}});
    // Past 20 elements, so that the index decides where each goes.
    std::vector<Step> many;
    many.reserve(40);
    // 37 and the prime 101 give 40 different keys within -50 to 50 in scattered order: -50, -13,
    // 24, -40 and so on.
    for (int i = 0; i < 40; ++i) {
        many.push_back(Insert((i * 37) % 101 - 50, i, static_cast<std::uint8_t>(i)));
    }
    cases.push_back({"many, out of order", many});
    RunCases(cases);
}

TEST(KeyrowVocabulary, Lookup)
{
    auto query = [](std::int32_t key) { return Step([=](Checker& c) { return c.Query(key); }); };
    // The queries ask for stored keys as well as for keys below, between and above them, and for
    // the two ends of the key type, where stepping past a key would overflow.
    RunCases({
        {"empty", {query(0), query(kMin), query(kMax)}},
        {"one element", {Set(4, 1), query(4), query(3), query(5)}},
        {"extremes", {Set(kMin, 1), Set(kMax, 2), query(kMin), query(kMax), query(0)}},
        {"between", {Set(0, 1), Set(10, 2), Set(20, 3), query(10), query(9), query(11), query(21)}},
    });
}

TEST(KeyrowVocabulary, Erasure)
{
    auto range = [](std::int32_t from, std::int32_t to) {
        return Step([=](Checker& c) { return c.EraseRange(from, to); });
    };
    auto eraseIf = [](std::uint8_t mask) { return Step([=](Checker& c) { return c.EraseIf(mask); }); };
    auto walk = [](Checker& c) { return c.First(); };
    auto next = [](Checker& c) { return c.Next(); };
    // Keys -10 to 10, 21 elements, each with its key as the value.
    std::vector<Step> fill;
    for (int i = -10; i <= 10; ++i) {
        fill.push_back(Set(i, i));
    }
    // Works on a copy of the common filling, so each case that uses it starts from the same 21
    // elements followed by its own steps.
    auto with = [&fill](std::vector<Step> more) {
        std::vector<Step> steps = fill;
        steps.insert(steps.end(), more.begin(), more.end());
        return steps;
    };
    // In the case under the cursor, First and two Next calls stop on -8, which lies inside the
    // range erased next; the two steps after it check that the walk goes on correctly. The
    // erase_if case does the same from -9.
    RunCases({
        {"empty range", with({range(3, 3), range(100, 200)})},
        {"the middle", with({range(-3, 4)})},
        {"from the head", with({range(kMin, 0)})},
        {"to the end", with({range(5, kMax)})},
        {"everything", with({range(kMin, kMax), range(kMax, kMax)})},
        {"under the cursor", with({walk, next, next, range(-9, -7), next, next})},
        {"erase_if none, some, all", with({eraseIf(0), eraseIf(0x55), eraseIf(0xFF)})},
        {"erase_if under the cursor", with({walk, next, eraseIf(0x0F), next})},
        {"clear",
         with({[](Checker& c) { return c.Clear(1); }, Set(1, 1), [](Checker& c) { return c.Clear(1); }})},
    });
}

TEST(KeyrowVocabulary, ConstructionAssignmentAndOrder)
{
    auto build = [](std::int32_t key, int value) {
        return Step([=](Checker& c) { return c.BuildAndCompare(key, value); });
    };
    // In the second case (2, 2) repeats a stored pair, (2, 3) and (2, 1) raise and lower its
    // value, and (3, 0) and (0, 0) are new keys behind the tail and before the head.
    RunCases({
        {"from empty", {build(0, 0), build(kMin, 1)}},
        {"a prefix, a change, an addition",
         {Set(1, 1), Set(2, 2), build(2, 2), build(2, 3), build(2, 1), build(3, 0), build(0, 0)}},
        {"extremes", {Set(kMin, 0), Set(kMax, 0), build(kMax, 0), build(kMax, -1), build(kMin, 1)}},
    });
    // The first of equal keys wins, as in std::map.
    const std::vector<std::pair<std::int32_t, int>> pairs{{2, 1}, {1, 1}, {2, 2}};
    // Key 2 comes twice, with 1 and then 2. Both containers keep two elements, and the value under
    // 2 is 1.
    const Row row(pairs.begin(), pairs.end());
    const std::map<std::int32_t, int> map(pairs.begin(), pairs.end());
    EXPECT_EQ(row.size(), map.size());
    EXPECT_EQ(row.at(2), map.at(2));
}

TEST(KeyrowVocabulary, IteratorsAfterSwapAndMove)
{
    auto step = [](std::int32_t key) { return Step([=](Checker& c) { return c.StepAfterSwap(key); }); };
    // One checker grows from no elements to 40, so the steps also cross the 20 elements past
    // which, as noted in Insertion, the index comes into play.
    std::vector<Step> steps{step(0)};
    for (int i = 0; i < 40; ++i) {
        steps.push_back(Set(i * 3, i));
        steps.push_back(step(i * 3));  // on the tail
        steps.push_back(step(i));      // on the head, inside or at the end
    }
    RunCases({{"growing", steps}});
}

TEST(KeyrowVocabulary, EraseIfIsFoundByArgumentDependentLookup)
{
    Row row{{1, 1}, {2, 2}, {3, 3}, {4, 4}};
    EXPECT_EQ(erase_if(row, [](const Row::Node& e) { return e.data % 2 == 0; }), 2u);
    // The extra parentheses keep the commas inside the braces from being read as separators of
    // macro arguments.
    EXPECT_EQ(row, (Row{{1, 1}, {3, 3}}));
    row = {{7, 7}};
    EXPECT_EQ(row, (Row{{7, 7}}));
    // The keys are equal, so the values decide, 7 before 8. Below, the first key decides, 7 after
    // 6, although the other array is longer.
    EXPECT_LT(row, (Row{{7, 8}}));
    EXPECT_GT(row, (Row{{6, 9}, {7, 7}}));
}

// An array deduced from pairs takes the key from first and the value from
// second, whichever way the pairs come.
TEST(KeyrowVocabulary, DeducesItsTypesFromPairs)
{
    // The template takes the value type first and the key type second, the reverse of a pair, so a
    // pair of int and long gives Keyrow<long, int>.
    Keyrow listed{std::pair{1, 2L}, {2, 3L}};
    static_assert(std::is_same_v<decltype(listed), Keyrow<long, int>>);
    EXPECT_EQ(listed.at(2), 3L);

    // The const on the pair's first member is dropped, so the key type is plain std::uint8_t.
    Keyrow constKeys{std::pair<const std::uint8_t, char>{7, 'a'}};
    static_assert(std::is_same_v<decltype(constKeys), Keyrow<char, std::uint8_t>>);

    const std::map<std::int64_t, std::string> map{{5, "five"}, {-1, "minus one"}};
    Keyrow fromMap(map.begin(), map.end());
    static_assert(std::is_same_v<decltype(fromMap), Keyrow<std::string, std::int64_t>>);
    // Shows the signed key type at work: -1 sorts before 5 and is the first element.
    EXPECT_EQ(fromMap.begin()->data, "minus one");

    const std::vector<std::pair<unsigned, double>> pairs{{3u, 0.5}, {1u, 1.5}, {3u, 9.0}};
    Keyrow fromVector(pairs.begin(), pairs.end());
    static_assert(std::is_same_v<decltype(fromVector), Keyrow<double, unsigned>>);
    EXPECT_EQ(fromVector.size(), 2u);
    EXPECT_EQ(fromVector.at(3u), 0.5) << "the first of equal keys is kept";

    // Copying and moving have to deduce the same array type again, not an array with the source as
    // an element.
    Keyrow copied(fromVector);
    static_assert(std::is_same_v<decltype(copied), Keyrow<double, unsigned>>);
    Keyrow moved(std::move(copied));
    static_assert(std::is_same_v<decltype(moved), Keyrow<double, unsigned>>);
}

}  // namespace
}  // namespace keyrow::testing
