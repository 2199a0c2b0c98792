// A value type that takes its own address away, as some handle types do:
// its unary operator& is deleted, and so is every unary operator& that
// argument-dependent lookup finds through it (for the array, its elements
// and their Pointers too, whose template arguments name it). Every
// operation of the array must compile and work with it.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <memory>
#include <utility>

#include "keyrow/sparse/keyrow.hpp"

namespace handle {

struct Handle {
    Handle() = default;
    explicit Handle(int v) : value(v) {}
    int value = 0;
    void operator&() const = delete;
    friend bool operator==(const Handle& a, const Handle& b) { return a.value == b.value; }
    friend bool operator<(const Handle& a, const Handle& b) { return a.value < b.value; }
};

template <class U>
void operator&(const U&) = delete;

}  // namespace handle

// Every member function that is no template, compiled.
template class keyrow::Keyrow<handle::Handle, std::int32_t>;

namespace keyrow::testing {
namespace {

using handle::Handle;
using Row = Keyrow<Handle, std::int32_t>;

TEST(KeyrowHandle, EveryOperationCompilesAndWorks)
{
    Row row;
    for (std::int32_t key = 0; key < 40; ++key) {  // past the size that builds the index
        row[key * 2] = Handle(key);
    }
    EXPECT_TRUE(row.try_emplace(1, 7).second);
    EXPECT_FALSE(row.insert_or_assign(1, Handle(8)).second);
    EXPECT_EQ(row.find(1)->data.value, 8);
    EXPECT_EQ(row.lower_bound(3)->key, 4);
    EXPECT_EQ(row.upper_bound(4)->key, 6);
    EXPECT_EQ(std::as_const(row).find(6)->data.value, 3);
    EXPECT_TRUE(row.contains(1));
    EXPECT_EQ(row.count(1), 1u);
    ASSERT_NE(row.Lookup(1), nullptr);
    EXPECT_EQ(std::as_const(row).Lookup(2)->value, 1);

    Row copy(std::as_const(row));
    Row other(row);  // from a non-constant source
    EXPECT_TRUE(copy == row);
    EXPECT_FALSE(copy != other);
    copy = other;
    Row moved(std::move(other));
    moved = std::move(copy);
    moved.swap(copy);
    swap(moved, copy);

    EXPECT_EQ(row.First(), 0);
    EXPECT_EQ(row.Next(), 1);
    EXPECT_TRUE(row.Remove(1));
    EXPECT_EQ(row.Next(), 2);
    EXPECT_EQ(row.erase(2), 1u);
    auto it = row.erase(row.find(4));
    EXPECT_EQ(it->key, 6);
    EXPECT_EQ(std::prev(row.end())->key, 78);
    EXPECT_EQ((--std::next(it))->key, 6);
    EXPECT_EQ(row.rbegin()->key, 78);
    int sum = 0;
    for (const auto& e : std::as_const(row)) {
        sum += e.data.value;
    }
    EXPECT_EQ(sum, 39 * 40 / 2 - 1 - 2);  // 1 and 2 removed, under keys 2 and 4

    // std::map's vocabulary.
    EXPECT_TRUE(row.insert(std::pair<std::int32_t, Handle>(-1, Handle(5))).second);
    EXPECT_EQ(row.insert(row.end(), {-2, Handle(6)})->key, -2);
    EXPECT_TRUE(row.emplace(-3, 7).second);
    EXPECT_EQ(row.emplace_hint(row.begin(), -4, 8)->key, -4);
    EXPECT_EQ(row.try_emplace(row.begin(), -5, 9)->key, -5);
    EXPECT_EQ(row.insert_or_assign(row.begin(), -5, Handle(10))->data.value, 10);
    const std::pair<const std::int32_t, Handle> pairs[] = {{-7, Handle(1)}, {-6, Handle(2)}};
    row.insert(std::begin(pairs), std::end(pairs));
    row.insert({{-8, Handle(3)}});
    EXPECT_EQ(row.at(-8).value, 3);
    EXPECT_EQ(std::as_const(row).at(-7).value, 1);
    EXPECT_EQ(row.equal_range(-6).first->key, -6);
    EXPECT_EQ(row.erase(row.find(-8), row.find(-5))->key, -5);
    EXPECT_EQ(erase_if(row, [](const auto& e) { return e.key < 0; }), 5u);
    int bound = 0;
    for (auto& [key, value] : row) {
        value = Handle(value.value + (key % 2));
        bound += value.value;
    }
    EXPECT_GT(bound, 0);
    Row listed{{1, Handle(1)}};
    listed = {{2, Handle(2)}};
    EXPECT_TRUE(listed > row && row < listed && listed >= row && row <= listed);
#if defined(__cpp_lib_three_way_comparison) && __cpp_lib_three_way_comparison >= 201907L
    EXPECT_TRUE((row <=> listed) < 0);
#endif
    Row ranged(std::begin(pairs), std::end(pairs));
    EXPECT_EQ(ranged.count(-7), 1u);
    row.Clear();
    EXPECT_TRUE(row.empty());
    ranged.clear();
    EXPECT_EQ(moved.size(), 41u);
}

}  // namespace
}  // namespace keyrow::testing
