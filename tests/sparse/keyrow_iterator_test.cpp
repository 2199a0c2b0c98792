#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "keyrow/sparse/keyrow.hpp"
#include "tests/support/keyrow_check.hpp"

namespace keyrow::testing {
namespace {

using ::testing::ElementsAre;

using Row = Keyrow<int, std::int32_t>;
using Iterator = Row::iterator;
using ConstIterator = Row::const_iterator;
using Node = Row::Node;

static_assert(
    std::is_same_v<std::iterator_traits<Iterator>::iterator_category, std::bidirectional_iterator_tag>);
static_assert(
    std::is_same_v<std::iterator_traits<ConstIterator>::iterator_category, std::bidirectional_iterator_tag>);
static_assert(std::is_same_v<decltype(std::declval<const Row&>().begin()), ConstIterator>);
static_assert(std::is_same_v<decltype(std::declval<Row&>().begin()), Iterator>);
static_assert(std::is_convertible_v<Iterator, ConstIterator>);
static_assert(!std::is_convertible_v<ConstIterator, Iterator>);

// Values are writable through an iterator and read-only through a
// const_iterator; keys are read-only through both.
static_assert(std::is_assignable_v<decltype((std::declval<Iterator>()->data)), int>);
static_assert(!std::is_assignable_v<decltype((std::declval<ConstIterator>()->data)), int>);
static_assert(!std::is_assignable_v<decltype((std::declval<Iterator>()->key)), std::int32_t>);
static_assert(!std::is_assignable_v<decltype((std::declval<ConstIterator>()->key)), std::int32_t>);

// What an iterator shows of an element is its key and value: the links,
// and the making of elements, belong to the array.
template <class N, class = void>
struct ReachesNext : std::false_type {
};
template <class N>
struct ReachesNext<N, std::void_t<decltype(std::declval<N&>().next)>> : std::true_type {
};
template <class N, class = void>
struct ReachesPrev : std::false_type {
};
template <class N>
struct ReachesPrev<N, std::void_t<decltype(std::declval<N&>().prev)>> : std::true_type {
};
static_assert(!ReachesNext<Node>::value);
static_assert(!ReachesPrev<Node>::value);
static_assert(!ReachesNext<const Node>::value);
static_assert(!ReachesPrev<const Node>::value);
static_assert(!std::is_constructible_v<Node, std::int32_t>);
static_assert(!std::is_copy_constructible_v<Node> && !std::is_copy_assignable_v<Node>);

Row Sample()
{
    Row row;
    for (std::int32_t key : {8, -3, 5, 0, 13}) {
        row[key] = key * 2;
    }
    return row;
}

TEST(KeyrowIterator, WorksWithTheStandardAlgorithms)
{
    Row row = Sample();
    EXPECT_EQ(std::distance(row.begin(), row.end()), 5);
    auto found = std::find_if(row.cbegin(), row.cend(), [](const Node& e) { return e.data > 10; });
    ASSERT_NE(found, row.cend());
    EXPECT_EQ(found->key, 8);
    std::vector<std::int32_t> keys;
    std::transform(row.begin(), row.end(), std::back_inserter(keys), [](const Node& e) { return e.key; });
    EXPECT_THAT(keys, ElementsAre(-3, 0, 5, 8, 13));
    std::vector<std::int32_t> backwards;
    std::transform(row.rbegin(), row.rend(), std::back_inserter(backwards),
                   [](const Node& e) { return e.key; });
    EXPECT_THAT(backwards, ElementsAre(13, 8, 5, 0, -3));
    EXPECT_EQ(std::distance(row.crbegin(), row.crend()), 5);
    Iterator it = row.begin();
    Iterator was = it++;
    EXPECT_EQ(was->key, -3);
    EXPECT_EQ(it->key, 0);
    EXPECT_EQ((--it)->key, -3);
    EXPECT_EQ((it--)->key, -3);
    Row empty;
    EXPECT_EQ(empty.begin(), empty.end());
    EXPECT_EQ(empty.rbegin(), empty.rend());
}

TEST(KeyrowIterator, StepsBackFromTheEndToTheTail)
{
    Row row = Sample();
    EXPECT_EQ((--row.end())->key, 13);
    EXPECT_EQ(std::prev(row.cend(), 5), row.cbegin());
    ConstIterator last = std::prev(std::as_const(row).end());
    EXPECT_EQ(std::next(last), row.cend());
    EXPECT_EQ(last, Iterator(std::prev(row.end()))) << "an iterator and a const_iterator compare";
}

// Through an iterator the value can be changed in place; the list stays
// sound and the model of the array is what was written.
TEST(KeyrowIterator, ChangesValuesInPlace)
{
    Row row = Sample();
    for (auto& entry : row) {
        entry.data += 1;
    }
    for (auto it = row.rbegin(); it != row.rend(); ++it) {
        it->data *= 10;
    }
    std::vector<int> values;
    for (const auto& entry : std::as_const(row)) {
        values.push_back(entry.data);
    }
    EXPECT_THAT(values, ElementsAre(-50, 10, 110, 170, 270));
    EXPECT_TRUE(ListIsSound(row));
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
    Iterator back = std::prev(row.end());  // on 7
    row[4] = 0;                            // inserted after the iterator's element
    row.Remove(1);                         // removed before it
    row.erase(std::next(it, 2));           // 5, after it
    std::vector<std::int32_t> rest;
    for (; it != row.end(); ++it) {
        rest.push_back(it->key);
    }
    EXPECT_THAT(rest, ElementsAre(3, 4, 7));
    EXPECT_EQ((--back)->key, 4);
    EXPECT_EQ(CursorOf(row)->key, 3);
    EXPECT_EQ(row.Next(), 4);
}

// erase gives the element after the one removed, so that a loop can remove
// as it goes; the element is freed at once.
TEST(KeyrowIterator, EraseWhileIterating)
{
    Row row = Sample();
    for (auto it = row.begin(); it != row.end();) {
        it = it->key % 2 != 0 ? row.erase(it) : std::next(it);
    }
    EXPECT_THAT(Keys(row), ElementsAre(0, 8));
    EXPECT_EQ(row.erase(std::prev(row.end())), row.end()) << "erasing the tail gives end()";
    EXPECT_EQ(row.erase(row.cbegin()), row.end());
    EXPECT_TRUE(row.empty());
    EXPECT_TRUE(ListIsSound(row));
}

TEST(KeyrowSearch, FindBoundsAndContains)
{
    const Row row = Sample();  // -3, 0, 5, 8, 13
    struct Case {
        std::int32_t key;
        std::optional<std::int32_t> found, lower, upper;  // keys of the results; none: end()
    };
    const Case cases[] = {
        {INT32_MIN, std::nullopt, -3, -3},
        {-3, -3, -3, 0},
        {-1, std::nullopt, 0, 0},
        {5, 5, 5, 8},
        {7, std::nullopt, 8, 8},
        {13, 13, 13, std::nullopt},
        {14, std::nullopt, std::nullopt, std::nullopt},
    };
    auto keyOf = [&row](Row::const_iterator it) {
        return it == row.end() ? std::nullopt : std::optional<std::int32_t>(it->key);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(keyOf(row.find(c.key)), c.found);
        EXPECT_EQ(row.contains(c.key), c.found.has_value());
        EXPECT_EQ(keyOf(row.lower_bound(c.key)), c.lower);
        EXPECT_EQ(keyOf(row.upper_bound(c.key)), c.upper);
    }
    Row changing = Sample();
    changing.find(5)->data = 55;
    *changing.Lookup(8) = 88;
    EXPECT_EQ(*changing.Lookup(5), 55);
    EXPECT_EQ(changing.find(8)->data, 88);
    EXPECT_EQ(changing.Lookup(6), nullptr) << "nothing is inserted";
    EXPECT_EQ(changing.size(), 5u);
}

// After a swap or a move the elements live in another array, and an
// iterator to one of them steps within that array: to its end and back,
// by every kind of step. The array the iterator came from is changed or
// gone (a moved-from source is destroyed before the steps), so a step that
// still asked it would read the wrong tail or freed memory.
struct Relocation {
    const char* name;
    // Moves the elements of from elsewhere and gives the array now holding
    // them; from is destroyed in the case of a move.
    Row& (*relocate)(std::optional<Row>& from, std::optional<Row>& to);
};

const Relocation kRelocations[] = {
    {"swap",
     [](std::optional<Row>& from, std::optional<Row>& to) -> Row& {
         from->swap(*to);
         return *to;
     }},
    {"std::swap",
     [](std::optional<Row>& from, std::optional<Row>& to) -> Row& {
         using std::swap;
         swap(*from, *to);
         from.reset();
         return *to;
     }},
    {"move construction",
     [](std::optional<Row>& from, std::optional<Row>& to) -> Row& {
         to.emplace(std::move(*from));
         from.reset();
         return *to;
     }},
    {"move assignment",
     [](std::optional<Row>& from, std::optional<Row>& to) -> Row& {
         *to = std::move(*from);
         from.reset();
         return *to;
     }},
};

struct Step {
    const char* name;
    // From an iterator to the tail of row: to end() and back, checked.
    void (*run)(Row& row, Iterator tail);
};

const Step kSteps[] = {
    {"++ then --",
     [](Row& row, Iterator it) {
         ++it;
         EXPECT_EQ(it, row.end());
         --it;
         EXPECT_EQ(it->key, 13);
     }},
    {"postfix",
     [](Row& row, Iterator it) {
         it++;
         EXPECT_EQ(it, row.end());
         Iterator end = it--;
         EXPECT_EQ(end, row.end());
         EXPECT_EQ(it->key, 13);
     }},
    {"std::next and std::prev",
     [](Row& row, Iterator it) {
         EXPECT_EQ(std::prev(std::next(it))->key, 13);
         EXPECT_EQ(std::prev(std::next(it), 5)->key, -3);
         EXPECT_EQ(std::next(std::prev(std::next(it), 5), 5), row.end());
     }},
    {"const_iterator",
     [](Row& row, Iterator it) {
         ConstIterator c = it;
         ++c;
         EXPECT_EQ(c, row.cend());
         --c;
         EXPECT_EQ(c->key, 13);
     }},
    {"reverse_iterator",
     [](Row& row, Iterator it) {
         Row::reverse_iterator r(std::next(it));  // shows the tail
         EXPECT_EQ(r->key, 13);
         ++r;
         EXPECT_EQ(r->key, 8);
         --r;
         EXPECT_EQ(r->key, 13);
         EXPECT_EQ(r.base(), row.end());
     }},
    {"appended after the step",
     [](Row& row, Iterator it) {
         ++it;
         row[20] = 40;
         --it;
         EXPECT_EQ(it->key, 20);
     }},
    {"the last element removed after the step",
     [](Row& row, Iterator it) {
         ++it;
         row.erase(13);
         --it;
         EXPECT_EQ(it->key, 8);
         EXPECT_EQ(std::next(it), row.end());
     }},
    {"the whole walk back",
     [](Row&, Iterator it) {
         std::vector<std::int32_t> keys;
         for (++it; keys.size() < 5;) {
             keys.push_back((--it)->key);
         }
         EXPECT_THAT(keys, ElementsAre(13, 8, 5, 0, -3));
     }},
};

TEST(KeyrowIterator, StepsInTheArrayThatNowHoldsItsElement)
{
    for (const Relocation& relocation : kRelocations) {
        for (const Step& step : kSteps) {
            SCOPED_TRACE(std::string(relocation.name) + ", " + step.name);
            std::optional<Row> from(Sample());
            std::optional<Row> to(Row{});
            (*to)[100] = 1;  // a tail of its own, for a swap to leave behind
            Iterator tail = std::prev(from->end());
            Row& holder = relocation.relocate(from, to);
            step.run(holder, tail);
            EXPECT_TRUE(ListIsSound(holder));
        }
    }
}

// Where assertions are compiled in, erase refuses what is not an element
// of the array: an end, or an element of another array.
TEST(KeyrowIteratorDeathTest, EraseAssertsThatItWasGivenAnElementOfTheArray)
{
#ifdef NDEBUG
    GTEST_SKIP() << "assertions are compiled out of this build";
#else
    Row row = Sample();
    Row other = Sample();
    EXPECT_DEATH(row.erase(row.cend()), "not an end");
    EXPECT_DEATH(row.erase(other.cbegin()), "an element of this array");
    EXPECT_DEATH(static_cast<void>(*row.end()), "shows no element");
    EXPECT_TRUE(ListIsSound(row));
#endif
}

// An end, however it was reached, stays the end of its array when elements
// are removed, the last one above all: stepping back from it gives the new
// last element, as with std::map, also when other arrays of its type were
// swapped or moved before the step that reached it.
struct EndBy {
    const char* name;
    // An end of row, reached from the element with the key last.
    Iterator (*reach)(Row& row, std::int32_t last);
};

const EndBy kEnds[] = {
    {"end()", [](Row& row, std::int32_t) { return row.end(); }},
    {"std::next of find", [](Row& row, std::int32_t last) { return std::next(row.find(last)); }},
    {"postfix ++ from the tail",
     [](Row& row, std::int32_t) {
         Iterator it = std::prev(row.end());
         it++;
         return it;
     }},
    {"a walk from begin()",
     [](Row& row, std::int32_t) {
         Iterator it = row.begin();
         while (it != row.end()) {
             ++it;
         }
         return it;
     }},
    {"a step from before another array moved",
     [](Row& row, std::int32_t last) {
         Iterator it = row.find(last);
         std::vector<Row> others(1);
         others[0][1] = 1;
         others.resize(8);  // moves the first array elsewhere
         return std::next(it);
     }},
    {"made after a swap",
     [](Row& row, std::int32_t last) {
         Row other;
         other.swap(row);
         row.swap(other);
         return std::next(row.find(last));
     }},
};

struct Removal {
    const char* name;
    void (*remove)(Row& row, std::int32_t key);
};

const Removal kRemovals[] = {
    {"erase(iterator)", [](Row& row, std::int32_t key) { row.erase(row.find(key)); }},
    {"erase(key)", [](Row& row, std::int32_t key) { EXPECT_EQ(row.erase(key), 1u); }},
    {"Remove", [](Row& row, std::int32_t key) { EXPECT_TRUE(row.Remove(key)); }},
    {"erase of a range", [](Row& row, std::int32_t key) { row.erase(row.find(key), row.end()); }},
    {"erase_if",
     [](Row& row, std::int32_t key) {
         erase_if(row, [key](const Node& element) { return element.key == key; });
     }},
};

TEST(KeyrowIterator, AnEndOutlivesTheRemovalOfTheLastElement)
{
    for (const EndBy& by : kEnds) {
        for (const Removal& removal : kRemovals) {
            SCOPED_TRACE(std::string(by.name) + ", " + removal.name);
            Row row = Sample();
            Iterator end = by.reach(row, 13);
            ConstIterator constantEnd = end;
            removal.remove(row, 13);
            EXPECT_EQ(end, row.end());
            EXPECT_EQ(std::prev(end)->key, 8);
            EXPECT_EQ(std::prev(constantEnd)->key, 8);
            // And on through the removal of the new last one, and an append.
            removal.remove(row, 8);
            EXPECT_EQ(std::prev(end)->key, 5);
            row[40] = 1;
            EXPECT_EQ(std::prev(end)->key, 40);
            EXPECT_EQ(Row::reverse_iterator(end)->key, 40);
            EXPECT_TRUE(ListIsSound(row));
        }
    }
}

// An end reached by a loop, while every element goes, one end after the
// other, and after the array was emptied and filled again.
TEST(KeyrowIterator, AnEndReachedByASteppingLoopOutlivesEveryRemoval)
{
    Row row = Sample();
    Iterator end = row.begin();
    while (end != row.end()) {
        ++end;
    }
    for (std::int32_t key : {-3, 13, 5, 8}) {
        ASSERT_TRUE(row.Remove(key));
        EXPECT_EQ(std::prev(end), std::prev(row.end())) << "after removing " << key;
    }
    EXPECT_EQ(std::prev(end)->key, 0);
    row.Clear();
    row[7] = 1;
    EXPECT_EQ(std::prev(end)->key, 7);
}

}  // namespace
}  // namespace keyrow::testing
