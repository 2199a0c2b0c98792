// Looking inside a Keyrow: its list invariants, and a checker that applies
// every operation both to an array and to a std::map model.
#ifndef KEYROW_TESTS_SUPPORT_KEYROW_CHECK_HPP
#define KEYROW_TESTS_SUPPORT_KEYROW_CHECK_HPP

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "keyrow/sparse/keyrow.hpp"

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

// Stores each of keys with its key as value: a number, or the value member
// of an element such as Tracked (set in place, so that no temporary element
// is made and destroyed).
template <class T, class K>
void Fill(Keyrow<T, K>& row, const std::vector<K>& keys)
{
    for (const K& key : keys) {
        T& data = row[key];
        if constexpr (std::is_arithmetic_v<T>) {
            data = static_cast<T>(key);
        } else {
            data.value = static_cast<int>(key);
        }
    }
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

// Applies each operation to a Keyrow<V, K> and to a std::map model, and
// after each one compares them and verifies the list. Every operation gives
// an AssertionResult instead of asserting, so that the caller decides: a
// test asserts on it at the call, which stops the test at the step that
// went wrong (a fatal assertion inside a helper would only leave the
// helper); a fuzzer aborts with the message.
//
// The model also follows the cursor: null, on a stored key, or on an
// element that Remove took out while the cursor rested on it. A removed
// element keeps the successor it had when it was removed (null for a
// removed tail), so Next from it steps there, possibly into a run of
// removed elements; the model records that successor for every removed
// element the cursor may still reach.
//
// V is the element value; it is made from and compared as an int.
template <class K, class V = int>
class KeyrowAgainstModel {
public:
    using Row = Keyrow<V, K>;
    using Result = ::testing::AssertionResult;

    KeyrowAgainstModel() : row(std::make_unique<Row>()) {}

    Row& Array() { return *row; }
    const std::map<K, int>& Model() const { return model; }

    // The key of the element the cursor rests on, stored or removed.
    std::optional<K> CursorKey() const
    {
        if (!cursor) {
            return std::nullopt;
        }
        auto linked = keyOf.find(*cursor);
        return linked != keyOf.end() ? linked->second : removed.at(*cursor).key;
    }

    Result Set(K key, int value)
    {
        (*row)[key] = value;
        if (model.emplace(key, value).second) {
            ids[key] = nextId;
            keyOf[nextId] = key;
            ++nextId;
        } else {
            model[key] = value;
        }
        return Verify("set");
    }

    Result Lookup(K key)
    {
        const V* found = row->Lookup(key);
        auto it = model.find(key);
        if (it == model.end() && found != nullptr) {
            return Fail("lookup") << "Lookup(" << key << ") found a key that is not stored";
        }
        if (it != model.end() && found == nullptr) {
            return Fail("lookup") << "Lookup(" << key << ") missed a stored key";
        }
        if (found != nullptr && static_cast<int>(*found) != it->second) {
            return Fail("lookup") << "Lookup(" << key << ") gave " << static_cast<int>(*found) << " for "
                                  << it->second;
        }
        return Verify("lookup");
    }

    Result Remove(K key)
    {
        auto it = ids.find(key);
        const bool stored = it != ids.end();
        if (stored) {
            const std::uint64_t id = it->second;
            auto after = std::next(it);
            std::optional<std::uint64_t> successor;
            if (after != ids.end()) {
                successor = after->second;
            }
            if (cursor == id && it == ids.begin()) {
                cursor = successor;  // the head case moves the cursor on
            }
            removed[id] = Removed{key, successor};
            keyOf.erase(id);
            ids.erase(it);
            model.erase(key);
        }
        const bool result = row->Remove(key);
        if (result != stored) {
            return Fail("remove") << "Remove(" << key << ") gave " << result;
        }
        return Verify("remove");
    }

    Result First()
    {
        try {
            K key = row->First();
            if (model.empty()) {
                return Fail("first") << "First on an empty array gave " << key;
            }
            if (key != model.begin()->first) {
                return Fail("first") << "First gave " << key << " for " << model.begin()->first;
            }
            cursor = ids.begin()->second;
        } catch (typename Row::Exception e) {
            if (!model.empty() || e != Row::Exception::Empty) {
                return Fail("first") << "First threw " << static_cast<int>(e);
            }
            cursor.reset();
        }
        return Verify("first");
    }

    Result Next()
    {
        // Where the step should land: on an element; at the end (the
        // cursor on the tail, or null on an empty array); or on a null
        // access (a null cursor on a non-empty array, which stays null; or
        // a removed tail, whose null successor the cursor takes before the
        // read of its key fails).
        enum class Outcome { Step, End, NullAccess } outcome = Outcome::NullAccess;
        std::optional<std::uint64_t> to;
        if (!cursor) {
            outcome = ids.empty() ? Outcome::End : Outcome::NullAccess;
        } else if (auto linked = keyOf.find(*cursor); linked != keyOf.end()) {
            auto after = std::next(ids.find(linked->second));
            outcome = after == ids.end() ? Outcome::End : Outcome::Step;
            if (after != ids.end()) {
                to = after->second;
            }
        } else {
            to = removed.at(*cursor).next;
            outcome = to ? Outcome::Step : Outcome::NullAccess;
            if (!to) {
                cursor.reset();
            }
        }
        try {
            K key = row->Next();
            if (outcome != Outcome::Step) {
                return Fail("next") << "Next gave " << key << " where it should throw";
            }
            cursor = to;
            if (key != *CursorKey()) {
                return Fail("next") << "Next gave " << key << " for " << *CursorKey();
            }
        } catch (typename Row::Exception e) {
            if (outcome != Outcome::End || e != Row::Exception::End) {
                return Fail("next") << "Next threw Exception " << static_cast<int>(e);
            }
        } catch (typename Row::Link::Exceptions e) {
            if (outcome != Outcome::NullAccess || static_cast<int>(e) != 0) {
                return Fail("next") << "Next threw a null access (" << static_cast<int>(e) << ")";
            }
        }
        return Verify("next");
    }

    // Copies the array, compares the copy, and lets it go again.
    Result Copy()
    {
        {
            Row copy(*row);
            if (Result same = VerifyCopy(copy); !same) {
                return same;
            }
        }
        CopiedFromSource();
        return Verify("copy (source)");
    }

    // Copies the array and carries on with the copy; the source is
    // destroyed.
    Result CopyAndSwitch()
    {
        auto copy = std::make_unique<Row>(*row);
        if (Result same = VerifyCopy(*copy); !same) {
            return same;
        }
        row = std::move(copy);
        std::map<K, int> values = model;
        Forget();
        model = values;
        for (const auto& entry : model) {
            ids[entry.first] = nextId;
            keyOf[nextId] = entry.first;
            ++nextId;
        }
        return Verify("copy (switched)");
    }

    Result Clear()
    {
        row->Clear();
        if (!model.empty()) {
            Forget();
        }
        return Verify("clear");
    }

    // Destroys the array and starts again with an empty one.
    Result Destroy()
    {
        row = std::make_unique<Row>();
        Forget();
        return Verify("destroy");
    }

    Result Verify(const char* after)
    {
        if (Result sound = ListIsSound(*row); !sound) {
            return Fail(after) << sound.message();
        }
        if (Result same = Same(*row); !same) {
            return Fail(after) << same.message();
        }
        const auto* node = CursorOf(*row);
        if (!cursor) {
            if (node != nullptr) {
                return Fail(after) << "the cursor rests on key " << node->key << " instead of nothing";
            }
        } else if (node == nullptr || node->key != *CursorKey()) {
            return Fail(after) << "the cursor does not rest on key " << *CursorKey();
        } else if (keyOf.count(*cursor) == 0) {
            for (auto* linked = HeadOf(*row); linked != nullptr; linked = Target(linked->next)) {
                if (linked == node) {
                    return Fail(after) << "the cursor rests on a stored key " << node->key
                                       << " instead of a removed element";
                }
            }
        } else if (row->Lookup(node->key) != &node->data) {
            return Fail(after) << "the cursor rests on a removed element instead of stored key " << node->key;
        } else {
            removed.clear();  // nothing can reach them any more
        }
        if (!cursor) {
            removed.clear();
        }
        return ::testing::AssertionSuccess();
    }

private:
    struct Removed {
        K key;
        std::optional<std::uint64_t> next;  // the successor when removed
    };

    static Result Fail(const char* after)
    {
        return ::testing::AssertionFailure() << "after " << after << ": ";
    }

    Result Same(const Row& other) const
    {
        // Through the iterators: the list's links are checked by ListIsSound.
        std::vector<std::pair<K, int>> got;
        for (const auto& entry : other) {
            got.emplace_back(entry.key, static_cast<int>(entry.data));
        }
        std::vector<std::pair<K, int>> want(model.begin(), model.end());
        if (got != want) {
            auto out = ::testing::AssertionFailure() << "the array holds";
            for (const auto& entry : got) {
                out << " " << entry.first << "=" << entry.second;
            }
            out << "; the model";
            for (const auto& entry : want) {
                out << " " << entry.first << "=" << entry.second;
            }
            return out;
        }
        return ::testing::AssertionSuccess();
    }

    Result VerifyCopy(const Row& copy) const
    {
        if (Result sound = ListIsSound(copy); !sound) {
            return Fail("copy") << sound.message();
        }
        if (CursorOf(copy) != nullptr) {
            return Fail("copy") << "a copy's cursor is not null";
        }
        if (Result same = Same(copy); !same) {
            return Fail("copy") << same.message();
        }
        return ::testing::AssertionSuccess();
    }

    // The source of a copy: First, then Next up to the tail.
    void CopiedFromSource()
    {
        if (ids.empty()) {
            cursor.reset();  // First let go of whatever it held
        } else {
            cursor = ids.rbegin()->second;
        }
    }

    // An empty array with a null cursor.
    void Forget()
    {
        model.clear();
        ids.clear();
        keyOf.clear();
        removed.clear();
        cursor.reset();
    }

    std::unique_ptr<Row> row;
    std::map<K, int> model;
    // Each element has an identity of its own, so that a removed element
    // can be told from a later one under the same key.
    std::map<K, std::uint64_t> ids;
    std::unordered_map<std::uint64_t, K> keyOf;  // stored elements
    std::unordered_map<std::uint64_t, Removed> removed;
    std::optional<std::uint64_t> cursor;
    std::uint64_t nextId = 0;
};

// The checker for int values, as tests use it: assert on each result,
//   ASSERT_TRUE(checker.Set(5, 50));
// so that a mismatch stops the test at the step that showed it.
template <class K>
using ModelChecker = KeyrowAgainstModel<K>;

}  // namespace keyrow::testing

#endif  // KEYROW_TESTS_SUPPORT_KEYROW_CHECK_HPP
