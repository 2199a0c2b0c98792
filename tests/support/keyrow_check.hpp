// Looking inside a Keyrow: its list invariants, and a checker that applies
// every operation both to an array and to a std::map model.
#ifndef KEYROW_TESTS_SUPPORT_KEYROW_CHECK_HPP
#define KEYROW_TESTS_SUPPORT_KEYROW_CHECK_HPP

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "sparse/keyrow.hpp"

namespace keyrow::detail {

struct KeyrowAccess {
    template <class T, class K>
    static const typename Keyrow<T, K>::Link& Head(const Keyrow<T, K>& row)
    {
        return row.head;
    }
    template <class T, class K>
    static const typename Keyrow<T, K>::Link& Tail(const Keyrow<T, K>& row)
    {
        return row.tail;
    }
    template <class T, class K>
    static const typename Keyrow<T, K>::Link& Cursor(const Keyrow<T, K>& row)
    {
        return row.cursor;
    }
};

}  // namespace keyrow::detail

namespace keyrow::testing {

using detail::KeyrowAccess;

// The element a Pointer refers to, or null; never throws.
template <class N>
const N* Target(const Pointer<N>& link)
{
    return link.IsNull() ? nullptr : &*link;
}

template <class T, class K>
const typename Keyrow<T, K>::Node* HeadOf(const Keyrow<T, K>& row)
{
    return Target(KeyrowAccess::Head(row));
}
template <class T, class K>
const typename Keyrow<T, K>::Node* TailOf(const Keyrow<T, K>& row)
{
    return Target(KeyrowAccess::Tail(row));
}
template <class T, class K>
const typename Keyrow<T, K>::Node* CursorOf(const Keyrow<T, K>& row)
{
    return Target(KeyrowAccess::Cursor(row));
}

// The keys along next from the head.
template <class T, class K>
std::vector<K> Keys(const Keyrow<T, K>& row)
{
    std::vector<K> keys;
    for (auto* node = HeadOf(row); node != nullptr; node = Target(node->next)) {
        keys.push_back(node->key);
    }
    return keys;
}

// Verifies the list: head and tail null together and only when empty;
// strictly ascending keys along next; prev mirroring next; the walk ending
// at the tail; count equal to its length; and every element's reference
// count equal to the number of Pointers that refer to it, counting those
// of removed elements that the cursor still keeps alive.
template <class T, class K>
::testing::AssertionResult ListIsSound(const Keyrow<T, K>& row)
{
    using Node = typename Keyrow<T, K>::Node;
    const Node* head = HeadOf(row);
    const Node* tail = TailOf(row);
    if ((head == nullptr) != (tail == nullptr)) {
        return ::testing::AssertionFailure() << "only one of head and tail is null";
    }
    std::unordered_map<const Node*, std::int32_t> refs;  // Pointers seen
    std::vector<const Node*> linked;
    auto count = [&refs](const Pointer<Node>& link) {
        if (link.IsNotNull()) {
            ++refs[&*link];
        }
    };
    count(KeyrowAccess::Head(row));
    count(KeyrowAccess::Tail(row));
    count(KeyrowAccess::Cursor(row));
    const Node* before = nullptr;
    for (const Node* node = head; node != nullptr; node = Target(node->next)) {
        if (linked.size() > static_cast<std::size_t>(row.Count())) {
            return ::testing::AssertionFailure() << "the list is longer than count " << row.Count();
        }
        if (Target(node->prev) != before) {
            return ::testing::AssertionFailure() << "prev of key " << node->key << " does not mirror next";
        }
        if (before != nullptr && !(before->key < node->key)) {
            return ::testing::AssertionFailure()
                   << "key " << node->key << " follows " << before->key << ": not ascending";
        }
        linked.push_back(node);
        before = node;
    }
    if (before != tail) {
        return ::testing::AssertionFailure() << "the walk along next does not end at the tail";
    }
    if (static_cast<std::int32_t>(linked.size()) != row.Count()) {
        return ::testing::AssertionFailure()
               << "count is " << row.Count() << " for " << linked.size() << " elements";
    }
    // Every element alive: the linked ones, and removed ones reachable from
    // the cursor through the links they kept.
    std::vector<const Node*> alive = linked;
    std::unordered_map<const Node*, bool> seen;
    for (const Node* node : linked) {
        seen[node] = true;
    }
    if (CursorOf(row) != nullptr && !seen[CursorOf(row)]) {
        seen[CursorOf(row)] = true;
        alive.push_back(CursorOf(row));
    }
    for (std::size_t i = 0; i < alive.size(); ++i) {
        for (const Pointer<Node>* link : {&alive[i]->prev, &alive[i]->next}) {
            count(*link);
            const Node* other = Target(*link);
            if (other != nullptr && !seen[other]) {
                seen[other] = true;
                alive.push_back(other);
            }
        }
    }
    for (const Node* node : alive) {
        if (node->RefCount() != refs[node]) {
            return ::testing::AssertionFailure() << "key " << node->key << " has a reference count of "
                                                 << node->RefCount() << " for " << refs[node] << " Pointers";
        }
    }
    return ::testing::AssertionSuccess();
}

// Applies each operation to a Keyrow<int, K> and to a std::map model, and
// after each one compares them and verifies the list. The model also keeps
// where the cursor stands: on a stored key, nowhere, or on a removed element.
template <class K>
class ModelChecker {
public:
    using Row = Keyrow<int, K>;

    Row& Array() { return row; }
    const std::map<K, int>& Model() const { return model; }

    void Set(K key, int value)
    {
        row[key] = value;
        model[key] = value;
        Verify("set");
    }

    void Lookup(K key)
    {
        const int* found = row.Lookup(key);
        auto it = model.find(key);
        if (it == model.end()) {
            EXPECT_EQ(found, nullptr) << "Lookup(" << key << ") found a key that is not stored";
        } else if (found == nullptr) {
            ADD_FAILURE() << "Lookup(" << key << ") missed a stored key";
        } else {
            EXPECT_EQ(*found, it->second) << "Lookup(" << key << ")";
        }
        Verify("lookup");
    }

    void Remove(K key)
    {
        auto it = model.find(key);
        bool stored = it != model.end();
        if (stored && cursor == Cursor::OnKey && cursorKey == key) {
            if (it == model.begin()) {
                auto after = std::next(it);
                cursor = after == model.end() ? Cursor::Null : Cursor::OnKey;
                if (after != model.end()) {
                    cursorKey = after->first;
                }
            } else {
                cursor = Cursor::Detached;
            }
        }
        if (stored) {
            model.erase(it);
        }
        EXPECT_EQ(row.Remove(key), stored) << "Remove(" << key << ")";
        Verify("remove");
    }

    void First()
    {
        try {
            K key = row.First();
            ASSERT_FALSE(model.empty()) << "First on an empty array gave " << key;
            EXPECT_EQ(key, model.begin()->first);
            cursor = Cursor::OnKey;
            cursorKey = key;
        } catch (typename Row::Exception e) {
            EXPECT_TRUE(model.empty()) << "First threw on a non-empty array";
            EXPECT_EQ(e, Row::Exception::Empty);
            cursor = Cursor::Null;
        }
        Verify("first");
    }

    // Next is exercised only from a cursor on a stored key or a null one;
    // stepping from a removed element is covered by its own tests.
    void Next()
    {
        if (cursor == Cursor::Detached) {
            return;
        }
        std::optional<K> expected;
        bool pointerError = false;
        if (cursor == Cursor::OnKey) {
            auto it = model.upper_bound(cursorKey);
            if (it != model.end()) {
                expected = it->first;
            }
        } else {
            pointerError = !model.empty();
        }
        try {
            K key = row.Next();
            ASSERT_TRUE(expected.has_value()) << "Next gave " << key << " past the end";
            EXPECT_EQ(key, *expected);
            cursorKey = key;
        } catch (typename Row::Exception e) {
            EXPECT_FALSE(expected.has_value()) << "Next threw before the end";
            EXPECT_FALSE(pointerError);
            EXPECT_EQ(e, Row::Exception::End);
        } catch (typename Row::Link::Exceptions e) {
            EXPECT_TRUE(pointerError) << "Next threw a null-access error";
            EXPECT_EQ(static_cast<int>(e), 0);
        }
        Verify("next");
    }

    void Copy()
    {
        Row copy(row);
        EXPECT_TRUE(ListIsSound(copy));
        EXPECT_EQ(CursorOf(copy), nullptr) << "a copy's cursor is null";
        ExpectSame(copy, "copy");
        if (model.empty()) {
            cursor = Cursor::Null;  // First let go of whatever it held
        } else {
            cursor = Cursor::OnKey;
            cursorKey = model.rbegin()->first;
        }
        Verify("copy (source)");
    }

    void Clear()
    {
        row.Clear();
        if (!model.empty()) {
            cursor = Cursor::Null;
        }
        model.clear();
        Verify("clear");
    }

    void Verify(const char* after)
    {
        ASSERT_TRUE(ListIsSound(row)) << "after " << after;
        ExpectSame(row, after);
        switch (cursor) {
            case Cursor::Null:
                EXPECT_EQ(CursorOf(row), nullptr) << "after " << after;
                break;
            case Cursor::OnKey:
                ASSERT_NE(CursorOf(row), nullptr) << "after " << after;
                EXPECT_EQ(CursorOf(row)->key, cursorKey) << "after " << after;
                break;
            case Cursor::Detached:
                ASSERT_NE(CursorOf(row), nullptr) << "after " << after;
                break;
        }
    }

private:
    enum class Cursor { Null, OnKey, Detached };

    void ExpectSame(const Row& other, const char* after)
    {
        // Through the iterators: the list's links are checked by ListIsSound.
        std::vector<std::pair<K, int>> got;
        for (const auto& entry : other) {
            got.emplace_back(entry.key, entry.data);
        }
        std::vector<std::pair<K, int>> want(model.begin(), model.end());
        EXPECT_EQ(got, want) << "after " << after;
    }

    Row row;
    std::map<K, int> model;
    Cursor cursor = Cursor::Null;
    K cursorKey{};
};

}  // namespace keyrow::testing

#endif  // KEYROW_TESTS_SUPPORT_KEYROW_CHECK_HPP
