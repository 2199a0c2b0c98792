// What the tests see inside a Keyrow, and a checker that applies every
// operation both to an array and to a std::map model, verifying the array
// (its own Verify) after each one.
#ifndef KEYROW_TESTS_SUPPORT_KEYROW_CHECK_HPP
#define KEYROW_TESTS_SUPPORT_KEYROW_CHECK_HPP

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "keyrow/sparse/keyrow.hpp"
#include "tests/support/fence_check.hpp"

namespace keyrow::detail {

// What the tests see of a Keyrow beyond its public members: the cursor
// (and whether it stands in for a removed element), the index, and the
// links, to hold an element from outside the list or to look at one that
// left it.
struct KeyrowAccess {
    template <class T, class K>
    static const typename Keyrow<T, K>::Link& Head(const Keyrow<T, K>& row)
    {
        return row.head;
    }
    template <class T, class K>
    static const typename Keyrow<T, K>::Link& Cursor(const Keyrow<T, K>& row)
    {
        return row.cursor;
    }
    // Whether the element under the cursor was removed, and its key.
    template <class T, class K>
    static std::optional<K> CursorRemoved(const Keyrow<T, K>& row)
    {
        return row.cursorRemoved ? std::optional<K>(row.removedKey) : std::nullopt;
    }
    // The fences beside the list.
    template <class T, class K>
    static const auto& Index(const Keyrow<T, K>& row)
    {
        return row.index;
    }
    // The link itself: on the last element it holds the mark that names
    // the array, so walk with After.
    template <class N>
    static const Pointer<N>& Next(const N& node)
    {
        return node.next;
    }
    template <class N>
    static const N* After(const N& node)
    {
        return N::After(&node);
    }
    // Names owner as the array whose end follows node, the last element.
    template <class N>
    static void MarkEnd(const N& node, const void* owner)
    {
        N::MarkEnd(const_cast<N*>(&node), owner);
    }
    template <class N>
    static const Pointer<N>& Prev(const N& node)
    {
        return node.prev;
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
    return row.empty() ? nullptr : &*std::prev(row.end());
}
template <class T, class K>
const typename Keyrow<T, K>::Node* CursorOf(const Keyrow<T, K>& row)
{
    return Target(KeyrowAccess::Cursor(row));
}
template <class N>
const N* NextOf(const N* node)
{
    return KeyrowAccess::After(*node);
}
template <class N>
const N* PrevOf(const N* node)
{
    return Target(KeyrowAccess::Prev(*node));
}

// The keys along next from the head.
template <class T, class K>
std::vector<K> Keys(const Keyrow<T, K>& row)
{
    std::vector<K> keys;
    for (auto* node = HeadOf(row); node != nullptr; node = NextOf(node)) {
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

// The array's own Verify, as an assertion.
template <class T, class K>
::testing::AssertionResult ListIsSound(const Keyrow<T, K>& row)
{
    if (const char* fault = row.Verify()) {
        return ::testing::AssertionFailure() << fault;
    }
    return ::testing::AssertionSuccess();
}

// Whether a search of every stored key, and of a key just above each one
// when it is not stored, gives what a walk along the list gives.
template <class T, class K>
::testing::AssertionResult FindsAsAWalk(const Keyrow<T, K>& row)
{
    for (auto* node = HeadOf(row); node != nullptr; node = NextOf(node)) {
        auto found = row.lower_bound(node->key);
        if (found == row.end() || &*found != node) {
            return ::testing::AssertionFailure() << "lower_bound(" << node->key << ") is not its element";
        }
        const auto* after = NextOf(node);
        if (node->key == std::numeric_limits<K>::max() || (after != nullptr && after->key == node->key + 1)) {
            continue;
        }
        const K above = static_cast<K>(node->key + 1);
        auto next = row.lower_bound(above);
        if (after == nullptr ? next != row.end() : (next == row.end() || &*next != after)) {
            return ::testing::AssertionFailure()
                   << "lower_bound(" << above << ") is not the element after " << node->key;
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
// The model also follows the cursor: null, on a stored key, or standing in
// for a key removed from under it, from which Next goes to the model's
// upper_bound of that key.
//
// V is the element value; it is made from and compared as an int.
template <class K, class V = int>
class KeyrowAgainstModel {
public:
    using Row = Keyrow<V, K>;
    using Map = std::map<K, int>;
    using Result = ::testing::AssertionResult;

    KeyrowAgainstModel() : row(std::make_unique<Row>()) {}

    Row& Array() { return *row; }
    const Map& Model() const { return model; }

    // The key of the element the cursor rests on, or nothing (null, or
    // after a removal).
    std::optional<K> CursorKey() const
    {
        return cursor.state == Cursor::On ? std::optional<K>(cursor.key) : std::nullopt;
    }

    Result Set(K key, int value)
    {
        (*row)[key] = value;
        model[key] = value;
        return Verify("set");
    }

    Result Lookup(K key)
    {
        const V* found = std::as_const(*row).Lookup(key);
        if (Result same = SameValue("Lookup", key, found, model.find(key), model.end()); !same) {
            return same;
        }
        if (row->contains(key) != (found != nullptr)) {
            return Fail("lookup") << "contains(" << key << ") disagrees with Lookup";
        }
        return Verify("lookup");
    }

    // Changes a stored value in place through the non-constant Lookup.
    Result Write(K key, int value)
    {
        V* found = row->Lookup(key);
        auto it = model.find(key);
        if (Result same = SameValue("Lookup", key, found, it, model.end()); !same) {
            return same;
        }
        if (found != nullptr) {
            *found = value;
            it->second = value;
        }
        return Verify("write");
    }

    // find, lower_bound and upper_bound, each in both forms.
    Result Search(K key)
    {
        const Row& constant = *row;
        const std::pair<const char*, bool> checks[] = {
            {"find", SameAt(row->find(key), model.find(key)) && SameAt(constant.find(key), model.find(key))},
            {"lower_bound", SameAt(row->lower_bound(key), model.lower_bound(key)) &&
                                SameAt(constant.lower_bound(key), model.lower_bound(key))},
            {"upper_bound", SameAt(row->upper_bound(key), model.upper_bound(key)) &&
                                SameAt(constant.upper_bound(key), model.upper_bound(key))},
        };
        for (const auto& check : checks) {
            if (!check.second) {
                return Fail("search") << check.first << "(" << key << ") differs from the model's";
            }
        }
        return Verify("search");
    }

    Result TryEmplace(K key, int value)
    {
        auto got = row->try_emplace(key, value);
        auto want = model.try_emplace(key, value);
        if (got.second != want.second || !SameAt(got.first, want.first)) {
            return Fail("try_emplace") << "try_emplace(" << key << ") gave " << got.second << " and not "
                                       << want.second << ", or another element";
        }
        return Verify("try_emplace");
    }

    Result InsertOrAssign(K key, int value)
    {
        auto got = row->insert_or_assign(key, value);
        auto want = model.insert_or_assign(key, value);
        if (got.second != want.second || !SameAt(got.first, want.first)) {
            return Fail("insert_or_assign") << "insert_or_assign(" << key << ") gave " << got.second
                                            << " and not " << want.second << ", or another element";
        }
        return Verify("insert_or_assign");
    }

    // The other ways in (by how): insert of a pair, with and without a
    // hint, emplace, emplace_hint, and the hinted try_emplace and
    // insert_or_assign; each against the model's own.
    Result Insert(K key, int value, std::uint8_t how)
    {
        const std::pair<K, int> pair(key, value);
        auto hint = row->lower_bound(key);
        auto modelHint = model.lower_bound(key);
        std::pair<typename Row::iterator, bool> got;
        std::pair<typename Map::iterator, bool> want;
        const char* what = "";
        switch (how % 6) {
            case 0:
                what = "insert";
                got = row->insert(pair);
                want = model.insert(pair);
                break;
            case 1:
                what = "insert (hint)";
                got = {row->insert(hint, pair), false};
                want = {model.insert(modelHint, pair), false};
                break;
            case 2:
                what = "emplace";
                got = row->emplace(key, value);
                want = model.emplace(key, value);
                break;
            case 3:
                what = "emplace_hint";
                got = {row->emplace_hint(hint, key, value), false};
                want = {model.emplace_hint(modelHint, key, value), false};
                break;
            case 4:
                what = "try_emplace (hint)";
                got = {row->try_emplace(hint, key, value), false};
                want = {model.try_emplace(modelHint, key, value), false};
                break;
            default:
                what = "insert_or_assign (hint)";
                got = {row->insert_or_assign(hint, key, value), false};
                want = {model.insert_or_assign(modelHint, key, value), false};
                break;
        }
        if (got.second != want.second || !SameAt(got.first, want.first)) {
            return Fail(what) << what << "(" << key << ") gave " << got.second << " and not " << want.second
                              << ", or another element";
        }
        return Verify(what);
    }

    // insert of a range (keys from key on, by step, some repeated) and of
    // an initializer list; both keep the first of equal keys.
    Result InsertRange(K key, std::uint8_t step)
    {
        std::vector<std::pair<K, int>> pairs;
        pairs.reserve(6);
        for (int i = 0; i < 6; ++i) {
            pairs.emplace_back(Shifted(key, (i % 4) * (step % 5)), i);
        }
        row->insert(pairs.begin(), pairs.end());
        model.insert(pairs.begin(), pairs.end());
        row->insert({{Shifted(key, -1), 7}, {key, 8}});
        model.insert({{Shifted(key, -1), 7}, {key, 8}});
        return Verify("insert (range)");
    }

    // count, equal_range and at, through the array and through the constant
    // array; at throws std::out_of_range for a key not stored.
    Result Query(K key)
    {
        const Row& constant = *row;
        if (row->count(key) != model.count(key)) {
            return Fail("count") << "count(" << key << ") gave " << row->count(key);
        }
        auto range = row->equal_range(key);
        auto constantRange = constant.equal_range(key);
        auto want = model.equal_range(key);
        if (!SameAt(range.first, want.first) || !SameAt(range.second, want.second) ||
            !SameAt(constantRange.first, want.first) || !SameAt(constantRange.second, want.second)) {
            return Fail("equal_range") << "equal_range(" << key << ") differs from the model's";
        }
        bool threw = false;
        int value = 0;
        try {
            value = static_cast<int>(row->at(key));
            if (static_cast<int>(constant.at(key)) != value) {
                return Fail("at") << "the two forms of at(" << key << ") disagree";
            }
        } catch (const std::out_of_range&) {
            threw = true;
        }
        auto it = model.find(key);
        if (threw != (it == model.end()) || (!threw && value != it->second)) {
            return Fail("at") << "at(" << key << ") " << (threw ? "threw" : "gave a value");
        }
        return Verify("count, equal_range and at");
    }

    // erase of [lower_bound(from), lower_bound(to)), the keys put in order.
    Result EraseRange(K from, K to)
    {
        if (to < from) {
            std::swap(from, to);
        }
        for (auto it = model.lower_bound(from); it != model.lower_bound(to); ++it) {
            Removed(it->first);
        }
        auto got = row->erase(row->lower_bound(from), row->lower_bound(to));
        auto want = model.erase(model.lower_bound(from), model.lower_bound(to));
        if (!SameAt(got, want)) {
            return Fail("erase (range)") << "erase of [" << from << ", " << to << ") gave another element";
        }
        return Verify("erase (range)");
    }

    // erase_if of the elements whose key's low three bits mask picks out.
    Result EraseIf(std::uint8_t mask)
    {
        auto picked = [mask](K key) { return (mask >> (static_cast<unsigned>(key) & 7) & 1) != 0; };
        std::size_t want = 0;
        for (auto it = model.begin(); it != model.end();) {
            if (picked(it->first)) {
                Removed(it->first);
                it = model.erase(it);
                ++want;
            } else {
                ++it;
            }
        }
        const auto got = erase_if(*row, [&picked](const auto& element) {
            const auto& [key, value] = element;
            static_cast<void>(value);
            return picked(key);
        });
        if (got != want) {
            return Fail("erase_if") << "erase_if removed " << got << " and not " << want;
        }
        return Verify("erase_if");
    }

    // An array built from the model's pairs, as a range and (for the first
    // two) as a list, assigned from a list, compared with the array and, by
    // <, <=, >, >= (and <=>), with the array changed at key; then the
    // array carries on with the one built, its cursor null.
    Result BuildAndCompare(K key, int value)
    {
        Row built(model.begin(), model.end());
        if (Result same = VerifyCopy(built); !same) {
            return same;
        }
        if (!(built == *row)) {
            return Fail("construction from a range") << "it differs from the array";
        }
        Row listed{{key, value}, {Shifted(key, 1), value}, {key, value + 1}};
        listed = {{key, value}};
        if (listed.size() != 1 || listed.begin()->key != key ||
            static_cast<int>(listed.begin()->data) != value) {
            return Fail("assignment from a list") << "it does not hold " << key << "=" << value << " alone";
        }
        Map other = model;
        other[key] = value;
        Row changed(other.begin(), other.end());
        const bool orders[] = {
            (*row < changed) == (model < other),
            (*row <= changed) == (model <= other),
            (*row > changed) == (model > other),
            (*row >= changed) == (model >= other),
            (changed < *row) == (other < model),
            (changed >= *row) == (other >= model),
#if defined(__cpp_lib_three_way_comparison) && __cpp_lib_three_way_comparison >= 201907L
            ((*row <=> changed) < 0) == (model < other),
            ((*row <=> changed) == 0) == (model == other),
#endif
        };
        if (std::find(std::begin(orders), std::end(orders), false) != std::end(orders)) {
            return Fail("comparison")
                   << "the order against the array changed at " << key << " differs from the model's";
        }
        *row = std::move(built);
        cursor = {};
        return Verify("construction from a range");
    }

    // An iterator to the element at lower_bound(key) keeps stepping in the
    // array that holds its element, after a swap and after a move.
    Result StepAfterSwap(K key)
    {
        auto it = row->lower_bound(key);
        auto want = model.lower_bound(key);
        Row other;
        other.swap(*row);
        Row moved(std::move(other));
        if (want != model.end()) {
            auto back = std::next(it);
            --back;
            auto last = moved.end();
            --last;
            auto stepped = it;
            while (stepped != moved.end()) {
                ++stepped;
            }
            --stepped;
            if (!SameAt(back, want) || stepped != last || !SameAt(stepped, std::prev(model.end()))) {
                return Fail("swap") << "an iterator to " << want->first << " steps elsewhere after a swap";
            }
        }
        row->swap(moved);
        return Verify("swap and move (iterators)");
    }

    Result Remove(K key)
    {
        const bool stored = model.erase(key) != 0;
        Removed(key);
        const bool result = row->Remove(key);
        if (result != stored) {
            return Fail("remove") << "Remove(" << key << ") gave " << result;
        }
        return Verify("remove");
    }

    Result EraseKey(K key)
    {
        const std::size_t want = model.erase(key);
        Removed(key);
        const std::size_t got = row->erase(key);
        if (got != want) {
            return Fail("erase") << "erase(" << key << ") gave " << got;
        }
        return Verify("erase (key)");
    }

    // erase of the element at lower_bound(key), when there is one.
    Result EraseAt(K key)
    {
        auto at = model.lower_bound(key);
        auto it = row->lower_bound(key);
        if (!SameAt(it, at)) {
            return Fail("erase") << "lower_bound(" << key << ") differs from the model's";
        }
        if (at == model.end()) {
            return Verify("erase (nothing)");
        }
        const K erased = at->first;
        auto after = model.erase(at);
        Removed(erased);
        if (!SameAt(row->erase(it), after)) {
            return Fail("erase") << "erase of " << erased << " gave another element than the next";
        }
        return Verify("erase (iterator)");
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
            cursor = {Cursor::On, key};
        } catch (typename Row::Exception e) {
            if (!model.empty() || e != Row::Exception::Empty) {
                return Fail("first") << "First threw " << static_cast<int>(e);
            }
            cursor = {};
        }
        return Verify("first");
    }

    Result Next()
    {
        // Where the step should land: on an element; at the end; or, with a
        // null cursor on a non-empty array, on a null access.
        enum class Outcome { Step, End, NullAccess } outcome = Outcome::End;
        typename Map::const_iterator to = model.end();
        switch (cursor.state) {
            case Cursor::Null:
                outcome = model.empty() ? Outcome::End : Outcome::NullAccess;
                break;
            case Cursor::On:
            case Cursor::Removed:
                // Both the successor of a stored key and the element after
                // a removed one are the first greater key.
                to = model.upper_bound(cursor.key);
                outcome = to == model.end() ? Outcome::End : Outcome::Step;
                break;
        }
        try {
            K key = row->Next();
            if (outcome != Outcome::Step) {
                return Fail("next") << "Next gave " << key << " where it should throw";
            }
            if (key != to->first) {
                return Fail("next") << "Next gave " << key << " for " << to->first;
            }
            cursor = {Cursor::On, key};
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

    // Copies the array, compares the copy, and lets it go again. The copy
    // from a non-constant array leaves its cursor on the tail.
    Result Copy()
    {
        {
            Row copy(*row);
            if (Result same = VerifyCopy(copy); !same) {
                return same;
            }
        }
        cursor = model.empty() ? CursorAt{} : CursorAt{Cursor::On, model.rbegin()->first};
        return Verify("copy (source)");
    }

    // A copy from the constant array, which is left untouched, cursor and all.
    Result CopyConstant()
    {
        Row copy(std::as_const(*row));
        if (Result same = VerifyCopy(copy); !same) {
            return same;
        }
        if (!(copy == *row) || copy != *row) {
            return Fail("copy") << "a copy does not compare equal to its source";
        }
        if (!model.empty()) {
            auto last = --copy.end();
            last->data = static_cast<int>(last->data) + 1;
            if (copy == *row) {
                return Fail("copy") << "arrays with different values compare equal";
            }
            copy.erase(last);
            if (copy == *row) {
                return Fail("copy") << "arrays with different sizes compare equal";
            }
        }
        return Verify("copy (constant source)");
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
        cursor = {};
        return Verify("copy (switched)");
    }

    // Copy assignment onto an array with elements of its own, then moves
    // the result back: the array ends with its own elements again but a
    // null cursor.
    Result Assign(K key)
    {
        Row target;
        target[key] = 1;
        target.First();
        target = std::as_const(*row);
        if (Result same = VerifyCopy(target); !same) {
            return same;
        }
        if (Result same = Verify("copy assignment (source)"); !same) {
            return same;
        }
        *row = std::move(target);
        cursor = {};
        // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is checked
        if (Result moved = Empty(target, "a moved-from array"); !moved) {
            return moved;
        }
        return Verify("move assignment");
    }

    // Moves the array out and swaps it back: elements and cursor travel
    // along, and the moved-from array is empty.
    Result MoveAndSwap()
    {
        Row moved(std::move(*row));
        if (Result empty = Empty(*row, "a moved-from array"); !empty) {
            return empty;
        }
        swap(*row, moved);
        if (Result empty = Empty(moved, "the array swapped with a moved-from one"); !empty) {
            return empty;
        }
        return Verify("move and swap");
    }

    // Clear, or clear by how.
    Result Clear(std::uint8_t how = 0)
    {
        if (how % 2 == 0) {
            row->Clear();
        } else {
            row->clear();
        }
        if (!model.empty()) {
            model.clear();
            cursor = {};
        }
        return Verify("clear");
    }

    // Destroys the array and starts again with an empty one.
    Result Destroy()
    {
        row = std::make_unique<Row>();
        model.clear();
        cursor = {};
        return Verify("destroy");
    }

    Result Verify(const char* after)
    {
        if (const char* fault = row->Verify()) {
            return Fail(after) << fault;
        }
        if (Result same = Same(*row); !same) {
            return Fail(after) << same.message();
        }
        if (Result finds = FindsAsAWalk(*row); !finds) {
            return Fail(after) << finds.message();
        }
        const auto* node = CursorOf(*row);
        const auto removed = KeyrowAccess::CursorRemoved(*row);
        switch (cursor.state) {
            case Cursor::Null:
                if (node != nullptr || removed) {
                    return Fail(after) << "the cursor is not null";
                }
                break;
            case Cursor::On:
                if (node == nullptr || removed || node->key != cursor.key) {
                    return Fail(after) << "the cursor does not rest on key " << cursor.key;
                }
                break;
            case Cursor::Removed:
                if (!removed || *removed != cursor.key) {
                    return Fail(after) << "the cursor does not stand in for removed key " << cursor.key;
                }
                break;
        }
        return ::testing::AssertionSuccess();
    }

private:
    enum class Cursor { Null, On, Removed };
    struct CursorAt {
        Cursor state = Cursor::Null;
        K key{};
    };

    // key + by, wrapping around at the ends of K.
    static K Shifted(K key, int by)
    {
        using U = std::make_unsigned_t<K>;
        return static_cast<K>(static_cast<U>(static_cast<U>(key) + static_cast<U>(by)));
    }

    static Result Fail(const char* after)
    {
        return ::testing::AssertionFailure() << "after " << after << ": ";
    }

    // The element under the cursor was removed: Next goes on after its key.
    void Removed(K key)
    {
        if (cursor.state == Cursor::On && cursor.key == key) {
            cursor.state = Cursor::Removed;
        }
    }

    template <class Iterator>
    bool SameAt(Iterator got, typename Map::const_iterator want) const
    {
        if (want == model.end()) {
            return got == row->cend();
        }
        return got != row->cend() && got->key == want->first && static_cast<int>(got->data) == want->second;
    }

    static Result SameValue(const char* what, K key, const V* found, typename Map::const_iterator want,
                            typename Map::const_iterator end)
    {
        if ((found == nullptr) != (want == end)) {
            return Fail(what) << what << "(" << key << ") "
                              << (found == nullptr ? "missed a stored key"
                                                   : "found a key that is not stored");
        }
        if (found != nullptr && static_cast<int>(*found) != want->second) {
            return Fail(what) << what << "(" << key << ") gave " << static_cast<int>(*found) << " for "
                              << want->second;
        }
        return ::testing::AssertionSuccess();
    }

    static Result Empty(const Row& other, const char* what)
    {
        if (Result sound = ListIsSound(other); !sound) {
            return Fail(what) << sound.message();
        }
        if (!other.empty() || CursorOf(other) != nullptr || KeyrowAccess::CursorRemoved(other)) {
            return Fail(what) << "it is not empty with a null cursor";
        }
        return ::testing::AssertionSuccess();
    }

    // Forward through the iterators, backward through the reverse ones:
    // the list's links are checked by the array's Verify.
    Result Same(const Row& other) const
    {
        std::vector<std::pair<K, int>> got;
        for (const auto& entry : other) {
            got.emplace_back(entry.key, static_cast<int>(entry.data));
        }
        std::vector<std::pair<K, int>> want(model.begin(), model.end());
        std::vector<std::pair<K, int>> backwards;
        for (auto it = other.rbegin(); it != other.rend(); ++it) {
            backwards.emplace_back(it->key, static_cast<int>(it->data));
        }
        if (got != want || !std::equal(backwards.begin(), backwards.end(), want.rbegin(), want.rend())) {
            auto out = ::testing::AssertionFailure() << "the array holds";
            for (const auto& entry : got) {
                out << " " << entry.first << "=" << entry.second;
            }
            out << " (" << backwards.size() << " backwards); the model";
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
        if (CursorOf(copy) != nullptr || KeyrowAccess::CursorRemoved(copy)) {
            return Fail("copy") << "a copy's cursor is not null";
        }
        if (Result same = Same(copy); !same) {
            return Fail("copy") << same.message();
        }
        return ::testing::AssertionSuccess();
    }

    std::unique_ptr<Row> row;
    Map model;
    CursorAt cursor;
};

// The checker for int values, as tests use it: assert on each result,
//   ASSERT_TRUE(checker.Set(5, 50));
// so that a mismatch stops the test at the step that showed it.
template <class K>
using ModelChecker = KeyrowAgainstModel<K>;

}  // namespace keyrow::testing

#endif  // KEYROW_TESTS_SUPPORT_KEYROW_CHECK_HPP
