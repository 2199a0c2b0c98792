// Keyrow<T, K>: an array without bounds. Any value of the integral key type
// K is an index, and only the elements that have been touched exist.
//
//   keyrow::Keyrow<int, std::int32_t> row;  // empty: no element exists
//   row[10] = 1;                            // makes element 10; the list owns it
//   row[-5] = 2;                            // before the head: constant time
//   row[3] = 3;                             // between: a walk from the head
//   const int* v = row.Lookup(3);           // *v == 3; nothing is inserted
//   row.Lookup(4);                          // nullptr: 4 is not stored
//   for (auto k = row.First();; k = row.Next()) { ... }  // -5, 3, 10, then
//                                           // Next throws Exception::End
//   for (const auto& e : row) { use(e.key, e.data); }  // the same order;
//                                           // the cursor is left alone
//   keyrow::Keyrow<int, std::int32_t> copy(row);  // three new elements
//   row.Remove(3);                          // element 3 is freed here
//                                           // (unless the cursor rests on it)
//   // ~Keyrow removes and frees every element that is left.
//
// The elements form one doubly linked list in strictly ascending key order.
// Each is a separately allocated KeyrowNode, reference counted and linked to
// its neighbours by Pointers; the array holds Pointers to the head, to the
// tail and to the cursor of First/Next. Neighbours keep each other alive, so
// an element is freed only once Remove has unlinked it and the last Pointer
// to it lets go.
//
// Costs: indexing, Lookup and Remove take constant time for the head's key,
// the tail's key and any key outside the range between them; any other key
// costs a walk from the head, in time proportional to its position. First,
// Next and Count take constant time; copying and Clear take linear time.
//
// Errors are thrown by value: Exception::Empty from First on an empty array,
// Exception::End from Next on the tail, and Pointer<Node>::Exceptions from
// indexing when an element cannot be allocated (the array is then
// unchanged). A key that is not stored is no error. Keyrow is meant for one
// thread at a time.
#ifndef KEYROW_SPARSE_KEYROW_HPP
#define KEYROW_SPARSE_KEYROW_HPP

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>

#include "keyrow/sparse/pointer.hpp"

namespace keyrow {

namespace detail {
// Grants the test suite read access to the list, to verify its invariants.
struct KeyrowAccess;
}  // namespace detail

template <class T, class K>
class Keyrow {
public:
    // One element. Always instantiated with the array's own T and K.
    template <class ElementT, class ElementK>
    class KeyrowNode;

    using Node = KeyrowNode<T, K>;
    using Link = Pointer<Node>;

    enum class Exception {
        Empty = 0,       // First on an empty array
        End = 1,         // Next with the cursor on the tail
        CopyFailed = 2,  // raised by nothing here; a copy passes it on
    };

    template <class ElementT, class ElementK>
    class KeyrowNode final : public RefCounted {
    public:
        // The value is value-initialised: a plain T starts as zero rather
        // than as indeterminate bytes that a copy would read.
        explicit KeyrowNode(const ElementK& k) : key(k), data() {}
        KeyrowNode(const KeyrowNode&) = delete;
        KeyrowNode& operator=(const KeyrowNode&) = delete;
        ~KeyrowNode() override
        {
            // Clear takes an element's links before it deletes the element;
            // such an element has nothing to dismantle.
            if (next.IsNotNull() || prev.IsNotNull()) {
                Dismantle();
            }
        }

        const ElementK key;
        ElementT data;
        Pointer<KeyrowNode> next;
        Pointer<KeyrowNode> prev;

    private:
        // The array's own bulk paths (Clear, copying) move references
        // between its links instead of counting each one up and down again.
        friend Keyrow;

        // Hands over the reference that link holds, leaving link null; the
        // caller now owns that reference and must store or give it back.
        static KeyrowNode* TakeFrom(Pointer<KeyrowNode>& link) noexcept { return link.Detach(); }

        // Stores into the null link a reference that the caller owns (from
        // TakeFrom or Share): node's count does not change.
        static void GiveTo(Pointer<KeyrowNode>& link, KeyrowNode* node) noexcept { link.target = node; }

        // One more reference to node, for the caller to GiveTo a link.
        static KeyrowNode* Share(KeyrowNode* node) noexcept
        {
            node->AddRef();
            return node;
        }

        // Gives back this element's links. A neighbour that only such a link
        // kept alive is taken apart here too, its links taken before it is
        // freed, so that a long run of removed elements (kept alive one by
        // another through next or prev, as a cursor left on a removed
        // element makes them) is freed by this loop in constant stack depth
        // rather than by one nested destructor call per element. Every such
        // element is destroyed before the outermost release returns.
        void Dismantle() noexcept
        {
            // Elements whose two links both led to elements to be freed
            // wait here, the second one parked in next and the stack
            // chained through prev.
            KeyrowNode* parked = nullptr;
            KeyrowNode* node = this;
            for (;;) {
                KeyrowNode* before = Claim(node->prev.Detach());
                KeyrowNode* after = Claim(node->next.Detach());
                if (before != nullptr && after != nullptr) {
                    node->next.target = after;
                    node->prev.target = parked;
                    parked = node;
                    node = before;
                    continue;
                }
                Free(node);
                node = before != nullptr ? before : after;
                if (node != nullptr) {
                    continue;
                }
                if (parked == nullptr) {
                    return;
                }
                KeyrowNode* waiting = parked;
                parked = waiting->prev.Detach();
                node = waiting->next.Detach();
                Free(waiting);
            }
        }

        // Takes over the reference held on node: when others share it, it
        // is simply given back; when it was the last one, node is returned
        // to be taken apart by the caller.
        static KeyrowNode* Claim(KeyrowNode* node) noexcept
        {
            if (node == nullptr) {
                return nullptr;
            }
            if (node->RefCount() > 1) {
                node->Release();
                return nullptr;
            }
            return node;
        }

        // Frees an element whose links are already gone, so that its own
        // destructor has nothing left to release. The element being
        // destroyed already is left to its destructor.
        void Free(KeyrowNode* node) noexcept
        {
            if (node != this) {
                node->Release();
            }
        }
    };

    // An empty array: no element, null cursor. Allocates nothing.
    Keyrow() noexcept = default;

    // Builds an array with the same keys and copies of the same values, in
    // linear time; the new array's cursor is null. The source's cursor
    // walks its list and rests on its tail (stays null when it is empty);
    // nothing else of the source changes. When an element cannot be
    // allocated, the elements copied so far are freed again and the
    // exception passes on; so does Exception::CopyFailed.
    Keyrow(Keyrow& source);

    // Copy assignment would make two arrays share, and then corrupt, one
    // list of elements.
    Keyrow& operator=(const Keyrow&) = delete;

    // Removes and frees every element, then lets go of the cursor (and of
    // an element removed earlier that it may still keep alive).
    virtual ~Keyrow() { Clear(); }

    // The element stored under key, made (with a value-initialised value)
    // when there is none; the array owns it. Constant time at either end and
    // outside the stored range; otherwise a walk from the head. Allocates one
    // element when it inserts and nothing otherwise; never moves the cursor.
    // When the element cannot be allocated, throws Pointer<Node>::Exceptions
    // and leaves the array unchanged. The reference is valid while the
    // element lives.
    T& operator[](const K& key);

    // The value stored under key, or nullptr when there is none; changes
    // nothing. Costs as operator[].
    const T* Lookup(const K& key) const;

    // Puts the cursor on the head and gives its key. Throws Exception::Empty
    // on an empty array, leaving the cursor null. Constant time.
    const K& First();

    // Moves the cursor to the next element and gives its key. Throws
    // Exception::End when the cursor is on the tail (or the array is empty),
    // leaving the cursor where it was. Constant time. With the cursor null
    // on a non-empty array, or on a removed tail, it throws
    // Pointer<Node>::Exceptions (from a removed tail the cursor is left
    // null). From an element that Remove took out while
    // the cursor rested on it, it steps to that element's former successor.
    const K& Next();

    // Takes out the element stored under key and gives true, or gives false
    // when there is none and changes nothing. The element is freed within
    // the call unless the cursor rests on it: removing the head moves the
    // cursor to the new head, but a cursor on a removed tail or middle
    // element keeps it alive (detached) until the cursor moves on. key may
    // refer into the element removed. Constant time at either end and
    // outside the stored range; otherwise a walk from the head. Allocates
    // nothing.
    bool Remove(const K& key);

    // Removes every element, in ascending key order, in linear time. On a
    // non-empty array the cursor ends null; on an empty one nothing changes.
    void Clear();

    // The number of elements. Constant time.
    std::int32_t Count() const noexcept { return count; }

    // A forward walk over the elements in ascending key order, each seen as
    // its node: entry.key and entry.data. It leaves the cursor alone, so it
    // does not disturb First/Next, and it counts no references: an iterator
    // is invalidated when the element it stands on is removed (removing
    // other elements, or inserting, leaves it valid, and it then walks the
    // list as it is when it steps).
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Node;
        using difference_type = std::ptrdiff_t;
        using pointer = const Node*;
        using reference = const Node&;

        const_iterator() noexcept = default;
        reference operator*() const noexcept { return *node; }
        pointer operator->() const noexcept { return node; }
        const_iterator& operator++() noexcept
        {
            node = node->next.IsNull() ? nullptr : &*node->next;
            return *this;
        }
        const_iterator operator++(int) noexcept
        {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const const_iterator& other) const noexcept { return node == other.node; }
        bool operator!=(const const_iterator& other) const noexcept { return node != other.node; }

    private:
        friend class Keyrow;
        explicit const_iterator(const Node* n) noexcept : node(n) {}
        const Node* node = nullptr;
    };
    using iterator = const_iterator;

    const_iterator begin() const noexcept { return const_iterator(head.IsNull() ? nullptr : &*head); }
    const_iterator end() const noexcept { return const_iterator(); }
    const_iterator cbegin() const noexcept { return begin(); }
    const_iterator cend() const noexcept { return end(); }

private:
    friend struct detail::KeyrowAccess;

    // A new element for key, in a local Pointer; throws the Pointer's
    // exception before anything is linked when it cannot be allocated.
    static Link MakeNode(const K& key)
    {
        Link node(new (std::nothrow) Node(key));
        static_cast<void>(*node);
        return node;
    }

    // Links a new element for key after the tail, or as the only element of
    // an empty array, and gives its data. key must be greater than every
    // stored key: this is indexing's append at the tail without the tests
    // that lead to it. Allocation fails as in MakeNode, before anything
    // changes.
    T& Append(const K& key);

    // Links a new element for key before the head of a non-empty array and
    // gives its data; key must be less than every stored key.
    T& Prepend(const K& key);

    Link head;
    Link tail;
    Link cursor;
    std::int32_t count = 0;
};

template <class T, class K>
Keyrow<T, K>::Keyrow(Keyrow& source) : count(source.count)
{
    // The source's cursor walks its list as First and Next would move it,
    // but as a plain pointer, which the source's own links keep valid: the
    // cursor itself is set once, on the tail at the end or, when a copy
    // fails, on the element whose copy failed, where Next would have left
    // it.
    const Node* from = nullptr;
    try {
        source.First();
        from = &*source.cursor;
        const Node* last = &*source.tail;
        for (;;) {
            // The keys arrive in ascending order, so every insertion is an
            // append at the tail.
            Append(from->key) = from->data;
            // Where Next would throw Exception::End: a copy that ends there
            // needs no exception to tell it so.
            if (from == last) {
                break;
            }
            from = &*from->next;
        }
        source.cursor = source.tail;
    } catch (Exception caught) {
        source.cursor.Reset(const_cast<Node*>(from));
        if (caught == Exception::CopyFailed) {
            Clear();
            throw;
        }
    } catch (...) {
        source.cursor.Reset(const_cast<Node*>(from));
        // No destructor runs for an array whose construction fails.
        Clear();
        throw;
    }
}

template <class T, class K>
T& Keyrow<T, K>::operator[](const K& key)
{
    if (head.IsNull()) {
        return Append(key);
    }
    if (key == head->key) {
        return head->data;
    }
    if (key < head->key) {
        return Prepend(key);
    }
    if (key == tail->key) {
        return tail->data;
    }
    if (tail->key < key) {
        return Append(key);
    }
    // Strictly between head and tail: the walk stops at the tail at the
    // latest, so it never meets a null link. It walks a plain pointer: the
    // list keeps every element it passes alive, and nothing is unlinked
    // before the walk ends.
    Node* walker = &*head->next;
    while (walker->key < key) {
        walker = &*walker->next;
    }
    if (walker->key == key) {
        return walker->data;
    }
    Link fresh = MakeNode(key);
    fresh->next.Reset(walker);
    fresh->prev = walker->prev;
    walker->prev = fresh;
    fresh->prev->next = fresh;
    ++count;
    return fresh->data;
}

template <class T, class K>
T& Keyrow<T, K>::Append(const K& key)
{
    Link fresh = MakeNode(key);
    Node* node = &*fresh;
    if (head.IsNull()) {
        tail = fresh;
        head = tail;
        count = 1;
        return node->data;
    }
    // The reference that tail held on the old last element moves into the
    // new element's prev, uncounted; the local Pointer's reference to the
    // new element moves into tail. Only the old last element's next is
    // counted afresh.
    Node* last = Node::TakeFrom(tail);
    Node::GiveTo(node->prev, last);
    last->next = fresh;
    Node::GiveTo(tail, Node::TakeFrom(fresh));
    ++count;
    return node->data;
}

template <class T, class K>
T& Keyrow<T, K>::Prepend(const K& key)
{
    Link fresh = MakeNode(key);
    Node* node = &*fresh;
    // As in Append, mirrored: head's reference on the old first element
    // moves into the new element's next, and the local Pointer's into head.
    Node* first = Node::TakeFrom(head);
    Node::GiveTo(node->next, first);
    first->prev = fresh;
    Node::GiveTo(head, Node::TakeFrom(fresh));
    ++count;
    return node->data;
}

template <class T, class K>
const T* Keyrow<T, K>::Lookup(const K& key) const
{
    // Walks plain pointers: a read needs no references of its own, since the
    // list keeps every element it passes alive. Each step is still checked.
    if (head.IsNull() || key < head->key) {
        return nullptr;
    }
    if (key == head->key) {
        return &head->data;
    }
    if (tail->key < key) {
        return nullptr;
    }
    if (key == tail->key) {
        return &tail->data;
    }
    const Node* walker = &*head->next;
    while (walker->key < key) {
        walker = &*walker->next;
    }
    return walker->key == key ? &walker->data : nullptr;
}

template <class T, class K>
const K& Keyrow<T, K>::First()
{
    cursor = head;
    if (cursor.IsNull()) {
        throw Exception::Empty;
    }
    return cursor->key;
}

template <class T, class K>
const K& Keyrow<T, K>::Next()
{
    if (cursor == tail) {
        throw Exception::End;
    }
    cursor = cursor->next;
    return cursor->key;
}

template <class T, class K>
bool Keyrow<T, K>::Remove(const K& key)
{
    // Every test reads key before the first link changes: key may lie in
    // the very element that is removed.
    if (head.IsNull() || key < head->key || tail->key < key) {
        return false;
    }
    if (key == head->key) {
        // The cursor moves first: once head has moved on, it could no longer
        // be recognised as resting on the element being removed.
        if (cursor == head) {
            cursor = head->next;
        }
        head = head->next;
        if (head.IsNotNull()) {
            head->prev.Reset();
        } else {
            tail.Reset();
        }
        --count;
        return true;
    }
    if (key == tail->key) {
        tail = tail->prev;
        tail->next.Reset();
        --count;
        return true;
    }
    Link walker = head->next;
    while (walker->key < key) {
        walker = walker->next;
    }
    if (!(walker->key == key)) {
        return false;
    }
    // The element keeps its own links until it is destroyed; the walker
    // holds it until then, so both neighbours are rewired first.
    walker->prev->next = walker->next;
    walker->next->prev = walker->prev;
    --count;
    return true;
}

template <class T, class K>
void Keyrow<T, K>::Clear()
{
    // Each pass removes the head with the cursor on it, so the old head is
    // freed within its own pass and freeing never runs along the list.
    if (head.IsNull()) {
        return;
    }
    // As First does, once: it lets go of an element removed earlier that
    // only the cursor kept alive. Every pass leaves the cursor on the new
    // head, where First would put it again.
    cursor = head;
    while (head.IsNotNull()) {
        // head, cursor and the successor's prev (or, for the last element,
        // tail) refer to the head. When something else does too, Remove
        // takes it out and leaves it detached.
        if (head->RefCount() != 3) {
            Remove(head->key);
            continue;
        }
        // Otherwise the passes of Remove's head case run with the
        // references moved rather than counted, along the run of elements
        // that only the list refers to: each element's references are all
        // taken before it is deleted, in ascending order, one at a time.
        // Between two elements, the one reference held here stands for
        // head and cursor.
        Node* node = Node::TakeFrom(head);
        Node::TakeFrom(cursor);
        for (;;) {
            Node* successor = Node::TakeFrom(node->next);
            if (successor == nullptr) {
                Node::TakeFrom(tail);
            } else {
                Node::TakeFrom(successor->prev);
            }
            --count;
            delete node;
            if (successor == nullptr) {
                break;
            }
            // The reference taken from node's next and the one from the
            // successor's own successor (or tail) are all the list has.
            if (successor->RefCount() != 2) {
                Node::GiveTo(head, successor);
                Node::GiveTo(cursor, Node::Share(successor));
                break;
            }
            node = successor;
        }
    }
}

}  // namespace keyrow

#endif  // KEYROW_SPARSE_KEYROW_HPP
