// Keyrow<T, K>: an array without bounds. Any value of the integral key type
// K (bool excepted: it is refused at compile time) is an index, and only the
// elements that have been touched exist. They form one doubly linked list
// in strictly ascending key order (detail/keyrow_list.hpp), beside an index
// that finds keys in the middle (fence_index.hpp).
//
//   {
//       keyrow::Keyrow<int, std::int32_t> row;  // empty: allocates nothing
//       row[10] = 1;                 // makes element 10; the array owns it
//       int& v = row[10];            // refers into the element while stored
//       row.try_emplace(3, 3);       // element 3, made in place
//       for (auto& [key, value] : row) { value += key; }  // 3, then 10
//       keyrow::Keyrow copy(std::as_const(row));  // elements of its own
//       row.erase(3);                // freed here; copy keeps its own 3
//   }                                // each array frees what it still holds
//
// Invariants (Verify checks them):
//   K1. head and tail are null together, exactly when the count is 0.
//   K2. From head, next visits every element once, in strictly ascending
//       key order, and ends at tail; the head's prev is null, the tail's
//       next names this array, and every other prev refers to the element
//       whose next refers to it.
//   K3. The count is the number of elements along next.
//   K4. The cursor is null or on an element of the list. After the element
//       under it was removed it stands in for that element: on one whose
//       key is below the removed key, or null for before the head.
//   K5. Each element is held by its two links (one on each side: head or
//       its predecessor's next, tail or its successor's prev) and by the
//       cursor when the cursor rests on it, and its reference count says
//       so; nothing else of the array holds an element.
//   K6. The index describes the list (its invariants I1 and I2).
//
// Costs, for n elements:
//   indexing, Lookup, find, contains, count,   constant time for the head's key,
//   at, lower_bound, upper_bound, equal_range,  the tail's key and keys outside
//   try_emplace, insert_or_assign, insert,      them, and, in the non-constant
//   emplace, erase(key), Remove                 forms, for the element found last
//                                               and its neighbours; otherwise
//                                               O(log n), through the index
//   First, Next, erase(iterator), iterator      constant time
//   steps, Count, size, empty, swap, moving
//   copying, ==, the orderings, Clear,          O(n)
//   destruction, Verify, erase_if
//   erase(first, last)                          linear in the elements removed
//   insert(range), Keyrow(range), = {pairs}     one insert each: O(n) in all
//                                               for ascending keys
//   memory                                      each element allocated on its
//                                               own; past 20 elements an index
//                                               of some 2 bytes an element,
//                                               freed when the array empties
//
// Threads, in the standard's terms: the constant member functions, and a
// copy of a constant array, may run on one array from any number of
// threads at once, and every other operation (the non-constant Lookup,
// find, lower_bound, upper_bound, equal_range and at among them, since they
// move the finger, and First and Next, since they move the cursor) is a
// modification that needs the array to itself; arrays share nothing.
//
// Of std::map's members, those that an integral key has no use for are left
// out: comparators, allocators and heterogeneous lookup (a key has one
// order, one type, and the elements one heap), and node handles (extract,
// merge, insert of a node), since an element is a reference-counted node of
// its list rather than a value to hand about. An element shows key and
// data, not first and second.
#ifndef KEYROW_SPARSE_KEYROW_HPP
#define KEYROW_SPARSE_KEYROW_HPP

#include "keyrow/requires.hpp"
#if KEYROW_REQUIREMENTS_MET

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>
#if __cplusplus > 201703L
#include <compare>
#include <concepts>
#endif

#include "keyrow/sparse/detail/keyrow_list.hpp"
#include "keyrow/sparse/fence_index.hpp"
#include "keyrow/sparse/pointer.hpp"

namespace keyrow {

template <class T, class K>
class Keyrow;

#if defined(__cpp_lib_three_way_comparison) && __cpp_lib_three_way_comparison >= 201907L
namespace detail {
// Whether values can be ordered as std::map orders its pairs' values: by
// <=>, or failing that by <.
template <class T>
inline constexpr bool kOrderedValue = std::three_way_comparable<T> || requires(const T& x, const T& y)
{
    static_cast<bool>(x < y);
};
}  // namespace detail
#endif

template <class T, class K>
class Keyrow {
    // bool is refused: an array of at most two elements is no use, and the
    // index's arithmetic on keys has no meaning for it.
    static_assert(std::is_integral_v<K> && !std::is_same_v<std::remove_cv_t<K>, bool>,
                  "Keyrow<T, K> needs an integral key type K other than bool");

    template <bool Constant>
    class Iterator;

public:
    // One element, KeyrowNode<T, K> by its name within the array: always
    // instantiated with the array's own T and K.
    template <class ElementT, class ElementK>
    using KeyrowNode = ::keyrow::KeyrowNode<ElementT, ElementK>;

    using Node = KeyrowNode<T, K>;
    using Link = Pointer<Node>;

    using key_type = K;
    using mapped_type = T;
    using value_type = Node;  // what an iterator shows: key and data
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = Node&;
    using const_reference = const Node&;
    using pointer = Node*;
    using const_pointer = const Node*;
    // Bidirectional, in ascending key order. An iterator shows key
    // (read-only) and data; a const_iterator shows both read-only. They
    // never move the cursor and count no references, and an iterator is
    // invalidated only when its own element is removed. A swap or a move
    // takes the elements along, and their iterators step within the array
    // that now holds them; an end() the array gave out goes on naming that
    // array, so a swap or a move invalidates it, as with std::map. An end
    // is otherwise never invalidated, however it was reached: stepping back
    // from it gives the last element, whatever was removed or appended
    // since.
    using iterator = Iterator<false>;
    using const_iterator = Iterator<true>;
    using reverse_iterator = std::reverse_iterator<iterator>;
    using const_reverse_iterator = std::reverse_iterator<const_iterator>;

    // Errors are thrown by value: Exception::Empty from First on an empty
    // array, Exception::End from Next at the end, and
    // Pointer<Node>::Exceptions when an element cannot be allocated (the
    // array is then unchanged). A key that is not stored is no error. The
    // index never makes an operation fail: when a block of it cannot be
    // had it is dropped, searches walk from the head as if there were
    // none, and the next search in the middle by a non-constant operation
    // builds it anew from the list. A constant operation never allocates
    // and never builds the index.
    enum class Exception {
        Empty = 0,  // First on an empty array
        End = 1,    // Next with no element left to step to
        // The one value on which a copy fails and passes the exception on
        // rather than ending; the array raises it nowhere itself, so that
        // an element's copy may throw it to fail the copy.
        CopyFailed = 2,
    };

    // An empty array: no element, null cursor. Allocates nothing.
    Keyrow() noexcept = default;

    // Builds an array with the same keys and copies of the same values (each
    // copy-constructed), in linear time; the new array owns them and its
    // cursor is null. The source's cursor moves as First and Next up to the
    // tail would move it, and rests on its tail (null when it is empty);
    // nothing else of the source changes. Any exception from allocation
    // (Pointer<Node>::Exceptions) or from T's copy fails the copy: the
    // elements copied so far are freed, the source's cursor rests on the
    // element whose copy failed, and the exception passes on.
    Keyrow(Keyrow& source);

    // As above, but the source is left entirely untouched, its cursor too.
    Keyrow(const Keyrow& source);

    // Takes over source's elements and cursor, leaving source empty with a
    // null cursor. Constant time; allocates nothing.
    Keyrow(Keyrow&& source) noexcept;

    // A deep copy of source (left untouched), with the strong guarantee:
    // when a copy fails, this array keeps its elements, values and cursor
    // and the exception passes on. Otherwise the old elements are freed and
    // the cursor is null. Linear time.
    Keyrow& operator=(const Keyrow& source);

    // Frees this array's elements, then takes over source's elements and
    // cursor, leaving source empty. Linear in the elements freed.
    Keyrow& operator=(Keyrow&& source) noexcept;

    // Builds an array of the pairs (key first, value second) of a range or
    // list, in their order: the first of equal keys is kept, as by insert.
    // Each element is made as by insert; when one fails, the elements made
    // so far are freed and the exception passes on. Linear time for
    // ascending keys (each an append at the tail), n log n at most.
    template <class InputIt, class = std::enable_if_t<!std::is_integral_v<InputIt>>>
    Keyrow(InputIt first, InputIt last)
    {
        try {
            insert(first, last);
        } catch (...) {
            Clear();
            throw;
        }
    }
    Keyrow(std::initializer_list<std::pair<const K, T>> pairs) : Keyrow(pairs.begin(), pairs.end()) {}

    // Replaces the elements with those of pairs, with the strong guarantee
    // of copy assignment.
    Keyrow& operator=(std::initializer_list<std::pair<const K, T>> pairs)
    {
        Keyrow built(pairs);
        Exchange(built);
        return *this;
    }

    // Removes and frees every element. Virtual, so that a class derived
    // from Keyrow is destroyed whole when it is deleted as a Keyrow.
    virtual ~Keyrow() { Clear(); }

    // Exchanges the elements and cursors of the two arrays. Constant time.
    void swap(Keyrow& other) noexcept;
    friend void swap(Keyrow& a, Keyrow& b) noexcept { a.swap(b); }

    // The element stored under key, made (with a value-initialised value)
    // when there is none; the array owns it. Allocates one element when it
    // inserts and nothing otherwise; never moves the cursor. When the element
    // cannot be allocated, throws Pointer<Node>::Exceptions and leaves the
    // array unchanged. The reference is valid while the element is stored.
    T& operator[](const K& key);

    // The value stored under key, or nullptr when there is none; changes
    // nothing. The non-constant form lets the value be changed in place
    // without inserting.
    const T* Lookup(const K& key) const;
    T* Lookup(const K& key);

    // The element stored under key, or end().
    iterator find(const K& key);
    const_iterator find(const K& key) const;
    // The first element whose key is not less than key, or end().
    iterator lower_bound(const K& key);
    const_iterator lower_bound(const K& key) const;
    // The first element whose key is greater than key, or end().
    iterator upper_bound(const K& key);
    const_iterator upper_bound(const K& key) const;
    bool contains(const K& key) const { return Lookup(key) != nullptr; }

    // The value stored under key; throws std::out_of_range when there is
    // none (Lookup gives null instead). Costs as find.
    T& at(const K& key)
    {
        T* value = Lookup(key);
        return value != nullptr ? *value : OutOfRange();
    }
    const T& at(const K& key) const
    {
        const T* value = Lookup(key);
        return value != nullptr ? *value : OutOfRange();
    }

    // The elements under key: [lower_bound(key), upper_bound(key)), empty
    // or one element. One search.
    std::pair<iterator, iterator> equal_range(const K& key)
    {
        Node* at = Seek(key);
        Node* above = at != nullptr && at->key == key ? After(at) : at;
        return {iterator(at, this), iterator(above, this)};
    }
    std::pair<const_iterator, const_iterator> equal_range(const K& key) const
    {
        Node* at = Seek(key);
        Node* above = at != nullptr && at->key == key ? After(at) : at;
        return {const_iterator(at, this), const_iterator(above, this)};
    }
    // 1 when key is stored, else 0.
    size_type count(const K& key) const { return contains(key) ? 1 : 0; }

    // Inserts an element for key whose value is constructed in place from
    // args, when key is not stored; otherwise changes nothing (args are not
    // used). Gives the element under key and whether it was inserted. T
    // needs no default constructor. When the allocation fails (throwing
    // Pointer<Node>::Exceptions) or T's constructor throws, the array is
    // unchanged. Never moves the cursor.
    template <class... Args>
    std::pair<iterator, bool> try_emplace(const K& key, Args&&... args);

    // Inserts value under key as try_emplace does, or assigns it to the
    // value already stored there. Gives the element and whether it was
    // inserted. A failed insertion leaves the array unchanged.
    template <class M>
    std::pair<iterator, bool> insert_or_assign(const K& key, M&& value);

    // The hinted forms give the element alone. The hint is not needed and
    // not used: a key next to the element found last, or at either end,
    // costs constant time already (see the costs at the top).
    template <class... Args>
    iterator try_emplace(const_iterator /*hint*/, const K& key, Args&&... args)
    {
        return try_emplace(key, std::forward<Args>(args)...).first;
    }
    template <class M>
    iterator insert_or_assign(const_iterator /*hint*/, const K& key, M&& value)
    {
        return insert_or_assign(key, std::forward<M>(value)).first;
    }

    // Inserts the value of a pair (key first, value second) under its key
    // when that key is not stored, as try_emplace(pair.first, pair.second)
    // (the value is moved from an rvalue pair), and otherwise changes
    // nothing; gives the element under the key and whether it was
    // inserted. Fails as try_emplace.
    std::pair<iterator, bool> insert(const std::pair<const K, T>& pair)
    {
        return try_emplace(pair.first, pair.second);
    }
    std::pair<iterator, bool> insert(std::pair<const K, T>&& pair)
    {
        return try_emplace(pair.first, std::move(pair.second));
    }
    template <class P, class = decltype(std::declval<P&>().first, std::declval<P&&>().second)>
    std::pair<iterator, bool> insert(P&& pair)
    {
        return try_emplace(pair.first, std::forward<P>(pair).second);
    }
    iterator insert(const_iterator /*hint*/, const std::pair<const K, T>& pair) { return insert(pair).first; }
    iterator insert(const_iterator /*hint*/, std::pair<const K, T>&& pair)
    {
        return insert(std::move(pair)).first;
    }
    template <class P, class = decltype(std::declval<P&>().first, std::declval<P&&>().second)>
    iterator insert(const_iterator /*hint*/, P&& pair)
    {
        return insert(std::forward<P>(pair)).first;
    }
    // Each pair in turn, as above. An insertion that fails passes its
    // exception on, leaving the pairs before it inserted.
    template <class InputIt, class = std::enable_if_t<!std::is_integral_v<InputIt>>>
    void insert(InputIt first, InputIt last)
    {
        for (; first != last; ++first) {
            insert(*first);
        }
    }
    void insert(std::initializer_list<std::pair<const K, T>> pairs) { insert(pairs.begin(), pairs.end()); }

    // As try_emplace(key, args...): the value is made from args in place,
    // and only when key is not stored. A single pair-like argument is
    // inserted as by insert.
    template <class... Args>
    std::pair<iterator, bool> emplace(const K& key, Args&&... args)
    {
        return try_emplace(key, std::forward<Args>(args)...);
    }
    template <class P, class = decltype(std::declval<P&>().first, std::declval<P&&>().second)>
    std::pair<iterator, bool> emplace(P&& pair)
    {
        return insert(std::forward<P>(pair));
    }
    template <class... Args>
    iterator emplace_hint(const_iterator /*hint*/, Args&&... args)
    {
        return emplace(std::forward<Args>(args)...).first;
    }

    // Removes and frees the element at pos, which must be an element of this
    // array, and gives the element after it (or end()): the way to remove
    // while iterating. Only iterators to that element are invalidated; a
    // cursor on it follows the walk rule (at First). Constant time.
    iterator erase(const_iterator pos);

    // Removes and frees the element stored under key: 1 when there was one,
    // 0 otherwise. As Remove.
    size_type erase(const K& key) { return Remove(key) ? 1 : 0; }

    // Removes and frees the elements of [first, last), a range of this
    // array, and gives last. Linear in the elements removed.
    iterator erase(const_iterator first, const_iterator last)
    {
        while (first != last) {
            first = erase(first);
        }
        return iterator(const_cast<Node*>(last.node), this);
    }

    // First and Next walk the array with its cursor, and a walk may remove
    // as it goes (the walk rule): after Remove or erase of the element under
    // the cursor, the next Next gives the smallest key still stored that is
    // greater than the removed key, or throws Exception::End when there is
    // none, whatever was inserted or removed in between. Removing any other
    // element leaves the cursor where it is. Such a Next costs a search
    // instead of a step when elements were inserted since between the
    // removed key and the element before it.
    //
    //   for (auto k = row.First();; k = row.Next()) {  // until Exception::End
    //       if (k < 0) { row.Remove(k); }
    //   }

    // Puts the cursor on the head and gives its key. Throws Exception::Empty
    // on an empty array, leaving the cursor null. Constant time.
    const K& First();

    // Moves the cursor to the next element and gives its key. Throws
    // Exception::End when the cursor is on the tail, or after the element
    // under it was removed when no greater key is stored (or when the array
    // is empty), leaving the cursor where it was. With the cursor null on a
    // non-empty array (before any First) it throws Pointer<Node>::Exceptions.
    const K& Next();

    // Takes out the element stored under key, frees it within the call and
    // gives true, or gives false when there is none and changes nothing.
    // When the cursor rests on the element, it follows the walk rule above;
    // otherwise it stays where it is. key may refer into the element
    // removed. Allocates no element.
    bool Remove(const K& key);

    // Removes every element, in ascending key order, in linear time. On a
    // non-empty array the cursor ends null; on an empty one nothing changes.
    void Clear() noexcept;
    void clear() noexcept { Clear(); }

    // The most elements an array can hold: as many as Count can tell, or
    // as K has values when that is fewer.
    size_type max_size() const noexcept
    {
        constexpr int bits = std::numeric_limits<K>::digits + (std::is_signed_v<K> ? 1 : 0);
        constexpr int countBits = std::numeric_limits<std::int32_t>::digits;
        constexpr int shift = bits < countBits ? bits : 0;
        return shift != 0 ? size_type{1} << shift
                          : static_cast<size_type>(std::numeric_limits<std::int32_t>::max());
    }

    // Checks the invariants K1 to K6 (at the top of this header); null when
    // they hold, else the one that does not. Linear time; only reads, so
    // it is one of the constant operations that threads may share.
    const char* Verify() const;

    // The number of elements. Constant time.
    std::int32_t Count() const noexcept { return elementCount; }
    size_type size() const noexcept { return static_cast<size_type>(elementCount); }
    [[nodiscard]] bool empty() const noexcept { return elementCount == 0; }

    iterator begin() noexcept { return iterator(Raw(head), this); }
    const_iterator begin() const noexcept { return const_iterator(Raw(head), this); }
    iterator end() noexcept { return iterator(nullptr, this); }
    const_iterator end() const noexcept { return const_iterator(nullptr, this); }
    const_iterator cbegin() const noexcept { return begin(); }
    const_iterator cend() const noexcept { return end(); }
    reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
    const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
    reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
    const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }
    const_reverse_iterator crbegin() const noexcept { return rbegin(); }
    const_reverse_iterator crend() const noexcept { return rend(); }

    // Equal when both hold the same keys with equal values (T's ==).
    // Linear time; cursors play no part.
    friend bool operator==(const Keyrow& a, const Keyrow& b)
    {
        if (a.elementCount != b.elementCount) {
            return false;
        }
        for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
            if (!(x->key == y->key) || !(x->data == y->data)) {
                return false;
            }
        }
        return true;
    }
    friend bool operator!=(const Keyrow& a, const Keyrow& b) { return !(a == b); }

#if defined(__cpp_lib_three_way_comparison) && __cpp_lib_three_way_comparison >= 201907L
    // Lexicographic over the elements in key order, each compared by key
    // and then by value: T's <=> where T has one, else its <, as std::map
    // compares its pairs. <, <=, > and >= are rewritten from this one, so
    // that values that are not totally ordered (a NaN) give what std::map
    // gives; an array whose T has neither is not three-way comparable.
    // Linear time.
    friend auto operator<=>(const Keyrow& a, const Keyrow& b) requires detail::kOrderedValue<T>
    {
        using Order = std::common_comparison_category_t<std::strong_ordering,
                                                        decltype(ThreeWay(a.begin()->data, b.begin()->data))>;
        auto y = b.begin();
        for (auto x = a.begin(); x != a.end(); ++x, ++y) {
            if (y == b.end()) {
                return Order(std::strong_ordering::greater);
            }
            if (auto c = x->key <=> y->key; std::is_neq(c)) {
                return Order(c);
            }
            if (auto c = ThreeWay(x->data, y->data); std::is_neq(c)) {
                return Order(c);
            }
        }
        return Order(y == b.end() ? std::strong_ordering::equal : std::strong_ordering::less);
    }
#else
    // Lexicographic over the elements in key order, each compared by key
    // and then by value (T's <), as std::map's pairs are. Linear time.
    friend bool operator<(const Keyrow& a, const Keyrow& b)
    {
        return Less(a, b);
    }
    friend bool operator>(const Keyrow& a, const Keyrow& b)
    {
        return Less(b, a);
    }
    friend bool operator<=(const Keyrow& a, const Keyrow& b)
    {
        return !Less(b, a);
    }
    friend bool operator>=(const Keyrow& a, const Keyrow& b)
    {
        return !Less(a, b);
    }
#endif

private:
    friend struct detail::KeyrowAccess;

    [[noreturn]] static T& OutOfRange()
    {
        throw std::out_of_range("Keyrow::at: the key is not stored");
    }

    static bool Less(const Keyrow& a, const Keyrow& b)
    {
        auto y = b.begin();
        for (auto x = a.begin(); x != a.end(); ++x, ++y) {
            if (y == b.end() || y->key < x->key) {
                return false;
            }
            if (x->key < y->key) {
                return true;
            }
            if (x->data < y->data) {
                return true;
            }
            if (y->data < x->data) {
                return false;
            }
        }
        return y != b.end();
    }
#if defined(__cpp_lib_three_way_comparison) && __cpp_lib_three_way_comparison >= 201907L
    static auto ThreeWay(const T& x, const T& y)
    {
        if constexpr (std::three_way_comparable<T>) {
            return x <=> y;
        } else {
            return x < y   ? std::weak_ordering::less
                   : y < x ? std::weak_ordering::greater
                           : std::weak_ordering::equivalent;
        }
    }
#endif

    template <bool Constant>
    class Iterator {
        using Element = std::conditional_t<Constant, const Node, Node>;

    public:
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = Node;
        using difference_type = std::ptrdiff_t;
        using pointer = Element*;
        using reference = Element&;

        Iterator() noexcept = default;
        // An iterator converts to a const_iterator, never the other way.
        template <bool FromConstant, class = std::enable_if_t<Constant && !FromConstant>>
        Iterator(const Iterator<FromConstant>& other) noexcept  // NOLINT: implicit, as the standard's
            : node(other.node), row(other.row)
        {
        }

        reference operator*() const noexcept
        {
            assert(node != nullptr && "an end() shows no element");
            return *node;
        }
        pointer operator->() const noexcept
        {
            assert(node != nullptr && "an end() shows no element");
            return node;
        }
        Iterator& operator++() noexcept
        {
            assert(node != nullptr && "no step past an end()");
            Element* here = node;
            node = List::Next(here);
            if (node == nullptr) {
                // Past the last element: the end of the array that holds
                // the list now, which the last element names. That end
                // outlives every removal, the last element's too.
                row = static_cast<const Keyrow*>(List::EndOwner(here));
            }
            FetchAhead<false>(here, node);
            return *this;
        }
        Iterator operator++(int) noexcept
        {
            Iterator before = *this;
            ++*this;
            return before;
        }
        // From end() to the tail.
        Iterator& operator--() noexcept
        {
            if (node != nullptr) {
                node = Raw(node->prev);
            } else {
                assert(row != nullptr && row->tail.IsNotNull() &&
                       "no step back from the end() of an empty array");
                node = Raw(row->tail);
            }
            return *this;
        }
        Iterator operator--(int) noexcept
        {
            Iterator before = *this;
            --*this;
            return before;
        }
        friend bool operator==(const Iterator& a, const Iterator& b) noexcept { return a.node == b.node; }
        friend bool operator!=(const Iterator& a, const Iterator& b) noexcept { return a.node != b.node; }

    private:
        friend Keyrow;
        template <bool>
        friend class Iterator;

        Iterator(Element* n, const Keyrow* r) noexcept : node(n), row(r) {}

        Element* node = nullptr;
        // On an end, the array it ends. On an element, the array that made
        // the iterator, which a swap or a move may since have made another:
        // the step past the last element asks the element instead.
        const Keyrow* row = nullptr;
    };

    using List = detail::KeyrowList<T, K>;
    static Node* Raw(const Link& link) noexcept
    {
        return List::Raw(link);
    }
    // The element after node, or null after the last.
    static Node* After(const Node* node) noexcept
    {
        return List::Next(node);
    }
    template <bool Write>
    static void FetchAhead(const Node* from, const Node* to) noexcept
    {
        List::template FetchAhead<Write>(from, to);
    }

    // Every search for a key comes here: the first element whose key is not
    // less than key, or null when there is none. The head's key, the tail's
    // key and keys outside the range between them take constant time;
    // anything else goes through the index. The non-constant form tries the
    // finger first (the element found last and, during a run of
    // neighbouring keys, its neighbours) and keeps what it found for the
    // change that may follow; the constant form writes nothing at all, so
    // that any number of threads may search at once.
    Node* Seek(const K& key);
    Node* Seek(const K& key) const;

    // The element Seek finds when its key equals key, else null.
    template <class Self>
    static Node* FindIn(Self& self, const K& key)
    {
        Node* at = self.Seek(key);
        return at != nullptr && at->key == key ? at : nullptr;
    }
    Node* Find(const K& key)
    {
        return FindIn(*this, key);
    }
    Node* Find(const K& key) const
    {
        return FindIn(*this, key);
    }

    // The first element whose key is greater than key, or null.
    template <class Self>
    static Node* AboveIn(Self& self, const K& key)
    {
        Node* at = self.Seek(key);
        return at != nullptr && at->key == key ? After(at) : at;
    }
    Node* Above(const K& key)
    {
        return AboveIn(*this, key);
    }
    Node* Above(const K& key) const
    {
        return AboveIn(*this, key);
    }

    // Whether Seek is decided by the ends of the list alone, and then where.
    bool AtTheEnds(const K& key, Node*& at) const noexcept
    {
        Node* first = Raw(head);
        if (first == nullptr || !(first->key < key)) {
            at = first;
            return true;
        }
        Node* last = Raw(tail);
        if (last->key < key) {
            at = nullptr;
            return true;
        }
        if (!(key < last->key)) {
            at = last;
            return true;
        }
        return false;
    }

    // Every insertion comes here: makes an element for key, its value from
    // args, links it in before at (after the tail when at is null), tells
    // the index and gives it. key must lie between at's predecessor's key
    // and at's. References move between links rather than being counted up
    // and down again. Fails as List::Make, before anything changes.
    template <class... Args>
    Node* InsertBefore(Node* at, const K& key, Args&&... args);

    // Links fresh after the tail (or as the only element) and counts it,
    // telling the index nothing: InsertBefore tells it.
    Node* LinkLast(Link&& fresh) noexcept;

    // Every removal comes here: tells the index, unlinks node, moves a
    // cursor resting on it back by the walk rule, and frees node (unless a
    // Pointer outside the list still holds it, detached). Throws nothing.
    void Unlink(Node* node) noexcept;

    // Appends a copy of every element of source to this empty array. When
    // one fails, frees the copies made and passes the exception on, with
    // *reached (when given) on the element whose copy failed.
    void CopyElements(const Keyrow& source, const Node** reached);

    // swap, for the assignments too: the lists change arrays, and their
    // last elements name the new ones.
    void Exchange(Keyrow& other) noexcept;

    // Next after the element under the cursor was removed: the first stored
    // element whose key is greater than the removed key.
    const K& NextAfterRemoval();

    Link head;
    Link tail;
    // On the element under the cursor; after that element was removed, on
    // its predecessor (null: before the head), with removedKey its key.
    Link cursor;
    // The number of elements; not called count, which is std::map's name
    // for the public count(key).
    std::int32_t elementCount = 0;
    bool cursorRemoved = false;
    K removedKey{};

    // The index's view of the list: plain pointers along the links.
    struct IndexLinks {
        static Node* Next(Node* node) noexcept { return List::Next(node); }
        // The searches stop at the last element at the latest (Seek takes
        // keys above the tail's itself), so they need no test of its mark.
        static Node* Step(Node* node) noexcept { return const_cast<Node*>(List::Successor(node)); }
        static Node* Prev(Node* node) noexcept { return Raw(node->prev); }
        static const K& Key(const Node* node) noexcept { return node->key; }
    };
    // Fences beside the list, for keys in the middle. Only the non-constant
    // operations change it; it never changes the list.
    using Index = detail::FenceIndex<Node, K, IndexLinks>;
    Index index;
};

template <class T, class K>
Keyrow<T, K>::Keyrow(const Keyrow& source)
{
    CopyElements(source, nullptr);
}

template <class T, class K>
Keyrow<T, K>::Keyrow(Keyrow& source)
{
    // The cursor is set once, where First and Next would have left it: on
    // the tail, or on the element whose copy failed.
    const Node* reached = nullptr;
    source.cursorRemoved = false;
    try {
        CopyElements(source, &reached);
    } catch (...) {
        source.cursor.Reset(const_cast<Node*>(reached));
        throw;
    }
    source.cursor = source.tail;
}

template <class T, class K>
void Keyrow<T, K>::CopyElements(const Keyrow& source, const Node** reached)
{
    try {
        // The keys arrive in ascending order, so every element is linked at
        // the tail, and the last one is marked once, at the end; the
        // source's count ends the walk, which so never tests the mark of
        // the source's last element. The copy's index takes the source's
        // fences, each on the copy of its element, rather than being told
        // of every element and laying fences of its own; runners of the
        // copy's own fetch ahead along the source's fences where its
        // elements lie scattered, writing nothing of the source.
        //
        // The walk's own fetch a stride ahead, as Next makes it, is left
        // out: where the source's elements lie together the processor
        // fetches them on its own, and where they lie scattered the guess
        // would take room from the runners' fetches.
        const Node* from = Raw(source.head);
        if (source.index.Absent()) {
            // No fences to take: each element goes to the index as any
            // element appended does, which lays fences once the copy grows
            // long enough. Index::Copy would do the same, but its setup and
            // its test at each element cost a copy of ten a tenth more.
            for (std::int32_t left = source.elementCount; left > 0; --left) {
                if (reached != nullptr) {
                    *reached = from;
                }
                Node* copy = List::Append(head, tail, List::Make(from->key, from->data));
                ++elementCount;
                index.Linked(copy, elementCount);
                from = List::Successor(from);
            }
            List::MarkEnd(tail, this);
            return;
        }
        typename Index::Copy fences(index, source.index, source.elementCount);
        for (std::int32_t left = source.elementCount; left > 0; --left) {
            if (reached != nullptr) {
                *reached = from;
            }
            Node* copy = List::Append(head, tail, List::Make(from->key, from->data));
            ++elementCount;
            fences.Copied(from, copy, elementCount);
            from = List::Successor(from);
        }
        List::MarkEnd(tail, this);
        fences.Finish();
    } catch (...) {
        // No destructor runs for an array whose construction fails.
        Clear();
        throw;
    }
}

template <class T, class K>
Keyrow<T, K>::Keyrow(Keyrow&& source) noexcept
    : head(std::move(source.head)),
      tail(std::move(source.tail)),
      cursor(std::move(source.cursor)),
      elementCount(source.elementCount),
      cursorRemoved(source.cursorRemoved),
      removedKey(source.removedKey)
{
    source.elementCount = 0;
    source.cursorRemoved = false;
    index.Swap(source.index);
    List::MarkEnd(tail, this);
}

template <class T, class K>
Keyrow<T, K>& Keyrow<T, K>::operator=(const Keyrow& source)
{
    if (this != std::addressof(source)) {
        Keyrow copy(source);
        Exchange(copy);
    }
    return *this;
}

template <class T, class K>
Keyrow<T, K>& Keyrow<T, K>::operator=(Keyrow&& source) noexcept
{
    Keyrow taken(std::move(source));
    Exchange(taken);
    return *this;
}

template <class T, class K>
void Keyrow<T, K>::swap(Keyrow& other) noexcept
{
    Exchange(other);
}

template <class T, class K>
void Keyrow<T, K>::Exchange(Keyrow& other) noexcept
{
    using std::swap;
    swap(head, other.head);
    swap(tail, other.tail);
    swap(cursor, other.cursor);
    swap(elementCount, other.elementCount);
    swap(removedKey, other.removedKey);
    swap(cursorRemoved, other.cursorRemoved);
    index.Swap(other.index);
    List::MarkEnd(tail, this);
    List::MarkEnd(other.tail, std::addressof(other));
}

template <class T, class K>
auto Keyrow<T, K>::Seek(const K& key) -> Node*
{
    Node* at = nullptr;
    if (AtTheEnds(key, at)) {
        return at;
    }
    // Strictly between head and tail.
    return index.Search(Raw(head), key, elementCount);
}

template <class T, class K>
auto Keyrow<T, K>::Seek(const K& key) const -> Node*
{
    Node* at = nullptr;
    if (AtTheEnds(key, at)) {
        return at;
    }
    return index.LowerBound(Raw(head), key);
}

template <class T, class K>
T& Keyrow<T, K>::operator[](const K& key)
{
    Node* at = Seek(key);
    if (at != nullptr && at->key == key) {
        return at->data;
    }
    return InsertBefore(at, key)->data;
}

template <class T, class K>
template <class... Args>
auto Keyrow<T, K>::try_emplace(const K& key, Args&&... args) -> std::pair<iterator, bool>
{
    Node* at = Seek(key);
    if (at != nullptr && at->key == key) {
        return {iterator(at, this), false};
    }
    return {iterator(InsertBefore(at, key, std::forward<Args>(args)...), this), true};
}

template <class T, class K>
template <class M>
auto Keyrow<T, K>::insert_or_assign(const K& key, M&& value) -> std::pair<iterator, bool>
{
    Node* at = Seek(key);
    if (at != nullptr && at->key == key) {
        at->data = std::forward<M>(value);
        return {iterator(at, this), false};
    }
    return {iterator(InsertBefore(at, key, std::forward<M>(value)), this), true};
}

template <class T, class K>
const T* Keyrow<T, K>::Lookup(const K& key) const
{
    const Node* at = Find(key);
    return at != nullptr ? std::addressof(at->data) : nullptr;
}

template <class T, class K>
T* Keyrow<T, K>::Lookup(const K& key)
{
    Node* at = Find(key);
    return at != nullptr ? std::addressof(at->data) : nullptr;
}

template <class T, class K>
auto Keyrow<T, K>::find(const K& key) -> iterator
{
    return iterator(Find(key), this);
}

template <class T, class K>
auto Keyrow<T, K>::find(const K& key) const -> const_iterator
{
    return const_iterator(Find(key), this);
}

template <class T, class K>
auto Keyrow<T, K>::lower_bound(const K& key) -> iterator
{
    return iterator(Seek(key), this);
}

template <class T, class K>
auto Keyrow<T, K>::lower_bound(const K& key) const -> const_iterator
{
    return const_iterator(Seek(key), this);
}

template <class T, class K>
auto Keyrow<T, K>::upper_bound(const K& key) -> iterator
{
    return iterator(Above(key), this);
}

template <class T, class K>
auto Keyrow<T, K>::upper_bound(const K& key) const -> const_iterator
{
    return const_iterator(Above(key), this);
}

template <class T, class K>
auto Keyrow<T, K>::erase(const_iterator pos) -> iterator
{
    // The first and the last element of another array are caught at no
    // cost; any other would take a walk to tell.
    assert(pos.node != nullptr && "erase needs an element, not an end()");
    assert(List::MayHold(head, pos.node, this) && "erase needs an element of this array");
    Node* node = const_cast<Node*>(pos.node);
    Node* after = After(node);
    Unlink(node);
    return iterator(after, this);
}

template <class T, class K>
bool Keyrow<T, K>::Remove(const K& key)
{
    // key is read only here, before anything is unlinked: it may lie in the
    // very element that is removed.
    Node* at = Find(key);
    if (at == nullptr) {
        return false;
    }
    Unlink(at);
    return true;
}

template <class T, class K>
template <class... Args>
auto Keyrow<T, K>::InsertBefore(Node* at, const K& key, Args&&... args) -> Node*
{
    Link fresh = List::Make(key, std::forward<Args>(args)...);
    if (at == nullptr) {
        Node* node = LinkLast(std::move(fresh));
        index.Linked(node, elementCount);
        return node;
    }
    Node* node = List::LinkBefore(head, at, std::move(fresh));
    ++elementCount;
    index.Linked(node, elementCount);
    return node;
}

// Counted after the links change, so that the count the index is told
// next is still at hand rather than read back after the reference counts
// were written.
template <class T, class K>
auto Keyrow<T, K>::LinkLast(Link&& fresh) noexcept -> Node*
{
    Node* node = List::LinkLast(head, tail, std::move(fresh), this);
    ++elementCount;
    return node;
}

template <class T, class K>
void Keyrow<T, K>::Unlink(Node* node) noexcept
{
    // Before any link changes: the index may move a fence to node's
    // successor.
    index.Unlinking(node);
    // The cursor steps back first, while node's prev still leads to the
    // predecessor; a cursor already standing in for a removed element keeps
    // that element's key.
    if (Raw(cursor) == node) {
        if (!cursorRemoved) {
            removedKey = node->key;
            cursorRemoved = true;
        }
        cursor = node->prev;
    }
    List::Unlink(head, tail, node, this);
    --elementCount;
}

template <class T, class K>
const K& Keyrow<T, K>::First()
{
    cursor = head;
    cursorRemoved = false;
    if (cursor.IsNull()) {
        throw Exception::Empty;
    }
    index.WalkFromHead();
    return cursor->key;
}

template <class T, class K>
const K& Keyrow<T, K>::Next()
{
    if (cursorRemoved) {
        return NextAfterRemoval();
    }
    if (cursor == tail) {
        throw Exception::End;
    }
    const Node* here = Raw(cursor);
    cursor = cursor->next;
    const Node* step = Raw(cursor);
    FetchAhead<true>(here, step);
    index.Walked(step);
    return step->key;
}

template <class T, class K>
const K& Keyrow<T, K>::NextAfterRemoval()
{
    // The stand-in's key is below the removed key, so its successor is the
    // answer unless elements inserted since lie between them; then the
    // search finds the first one past the removed key, however many there
    // are.
    const Node* step = cursor.IsNull() ? Raw(head) : After(Raw(cursor));
    if (step != nullptr && !(removedKey < step->key)) {
        step = Above(removedKey);
    }
    if (step == nullptr) {
        throw Exception::End;
    }
    cursor.Reset(const_cast<Node*>(step));
    cursorRemoved = false;
    return step->key;
}

template <class T, class K>
const char* Keyrow<T, K>::Verify() const
{
    const Node* first = Raw(head);
    const Node* last = Raw(tail);
    if ((first == nullptr) != (last == nullptr) || (first == nullptr) != (elementCount == 0)) {
        return "K1: head and tail are not null together, exactly when the count is 0";
    }
    const Node* under = Raw(cursor);
    bool cursorLinked = under == nullptr;
    std::int32_t length = 0;
    const Node* before = nullptr;
    for (const Node* node = first; node != nullptr; node = After(node)) {
        // Also ends a walk that would go round a cycle.
        if (length == elementCount) {
            return "K3: the list is longer than the count";
        }
        if (Raw(node->prev) != before) {
            return "K2: a prev does not refer to the element whose next refers to it";
        }
        if (before != nullptr && !(before->key < node->key)) {
            return "K2: the keys do not ascend strictly along next";
        }
        if (node->RefCount() != (node == under ? 3 : 2)) {
            return "K5: an element's reference count is not that of the links and the cursor that hold it";
        }
        cursorLinked = cursorLinked || node == under;
        before = node;
        ++length;
    }
    if (before != last) {
        return "K2: the walk along next does not end at the tail";
    }
    if (last != nullptr && List::EndOwner(last) != this) {
        return "K2: the last element does not name this array";
    }
    if (length != elementCount) {
        return "K3: the count is not the number of elements along next";
    }
    if (!cursorLinked) {
        return "K4: the cursor rests on an element outside the list";
    }
    if (cursorRemoved && under != nullptr && !(under->key < removedKey)) {
        return "K4: the cursor stands in for a removed key on an element that is not below it";
    }
    return index.Verify(first);
}

template <class T, class K>
void Keyrow<T, K>::Clear() noexcept
{
    index.Clear();
    if (head.IsNull()) {
        return;
    }
    cursor.Reset();
    cursorRemoved = false;
    List::FreeAll(head, tail, elementCount);
}

// The array of a range or list of pairs takes its key type from each
// pair's first and its value type from its second, the reverse of the
// order of Keyrow's parameters:
//   keyrow::Keyrow row{std::pair{1, 2L}, {2, 3L}};  // Keyrow<long, int>
//   keyrow::Keyrow copy(map.begin(), map.end());   // from a std::map<K, T>
namespace detail {
template <class InputIt>
using PairKeyOf = std::remove_const_t<typename std::iterator_traits<InputIt>::value_type::first_type>;
template <class InputIt>
using PairValueOf = typename std::iterator_traits<InputIt>::value_type::second_type;
}  // namespace detail
template <class InputIt, class = std::enable_if_t<!std::is_integral_v<InputIt>>>
Keyrow(InputIt, InputIt) -> Keyrow<detail::PairValueOf<InputIt>, detail::PairKeyOf<InputIt>>;
template <class K, class T>
Keyrow(std::initializer_list<std::pair<K, T>>) -> Keyrow<T, K>;

// Removes and frees every element for which predicate(element) is true,
// in ascending key order, and gives how many went; found by argument-
// dependent lookup, as std::erase_if for a std::map. Linear time.
template <class T, class K, class Predicate>
typename Keyrow<T, K>::size_type erase_if(Keyrow<T, K>& row, Predicate predicate)
{
    const auto before = row.size();
    for (auto it = row.begin(); it != row.end();) {
        if (predicate(*it)) {
            it = row.erase(it);
        } else {
            ++it;
        }
    }
    return before - row.size();
}

}  // namespace keyrow

#endif  // KEYROW_REQUIREMENTS_MET
#endif  // KEYROW_SPARSE_KEYROW_HPP
