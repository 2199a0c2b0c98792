// The list under a Keyrow<T, K>: its element, KeyrowNode<T, K>, with the
// tuple protocol that lets an element bind as a key and a value, and
// KeyrowList, the operations that link elements in and out. The array
// (keyrow.hpp) keeps the ends, the count, the cursor and the index, and
// decides where an element goes; these operations only move links.
//
// Each element is allocated on its own and reference counted; the
// Pointers that link it to its neighbours, and the array's head and tail,
// own it jointly (pointer.hpp). A linked element is held by exactly two
// links, one on each side (head or its predecessor's next, tail or its
// successor's prev), and by the cursor when the cursor rests on it.
//
// What the operations expect of their caller: head and tail are the ends
// of one well-formed list (the array's K1 and K2); a node handed in is an
// element of that list, and an element to be linked in comes fresh from
// Make, held by its Pointer alone. Each operation moves references from
// one link to another rather than counting them up and down again, takes
// constant time (FreeAll: linear) and throws nothing but Make.
#ifndef KEYROW_SPARSE_DETAIL_KEYROW_LIST_HPP
#define KEYROW_SPARSE_DETAIL_KEYROW_LIST_HPP

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

#include "keyrow/sparse/detail/machine.hpp"
#include "keyrow/sparse/pointer.hpp"

namespace keyrow {

template <class T, class K>
class Keyrow;

namespace detail {
// Grants the test suite read access to the links and the cursor.
struct KeyrowAccess;
template <class T, class K>
struct KeyrowList;
}  // namespace detail

// One element of a Keyrow<T, K>, shown by its iterators. Bound by
// reference, its parts are a const K and a T (const T through a
// const_iterator): for (auto& [key, value] : row) or
// const auto& [key, value] = *it. An element cannot be copied, so a binding
// by value does not compile.
template <class T, class K>
class KeyrowNode final : public RefCounted {
public:
    KeyrowNode(const KeyrowNode&) = delete;
    KeyrowNode& operator=(const KeyrowNode&) = delete;
    // Overrides RefCounted's, through which the last Pointer to let go
    // deletes the element. Whatever takes the last element out of its list
    // clears the mark first, which next's own destructor would take for an
    // element.
    ~KeyrowNode() override { assert(!Marked(this) && "an element freed with its mark"); }

    const K key;  // fixed for the element's life: the list is ordered by it
    T data;

private:
    // Only the array makes elements and links them, so that nothing from
    // outside can cut the list or change a value through a constant array.
    friend class Keyrow<T, K>;
    friend struct detail::KeyrowList<T, K>;
    friend struct detail::KeyrowAccess;

    // The value is made from args; with none it is value-initialised, so
    // that a plain T starts as zero rather than as indeterminate bytes that
    // a copy would read.
    template <class... Args>
    explicit KeyrowNode(const K& k, Args&&... args) : key(k), data(std::forward<Args>(args)...)
    {
    }

    // An element's room comes from NewElementBytes, null when it cannot be
    // had: the new-expression then makes no element and gives null. When
    // the constructor throws, the room goes back at once.
    struct Room {};
    static void* operator new(std::size_t bytes, Room) noexcept { return detail::NewElementBytes(bytes); }
    static void operator delete(void* room, Room) noexcept { ::operator delete(room); }
    // Every element is freed here, into the global operator new's room.
    static void operator delete(void* room) noexcept { ::operator delete(room); }

    // Hands over the reference that link holds, leaving link null, for
    // FreeAll to free the list in one pass without counting each reference
    // down on its own.
    static KeyrowNode* TakeFrom(Pointer<KeyrowNode>& link) noexcept { return link.Detach(); }

    // Moves the reference that from holds into to, which holds none, so
    // that no count changes: the Pointer's own move assignment, without its
    // test of what to held and the call it may keep out of line.
    static void MoveInto(Pointer<KeyrowNode>& to, Pointer<KeyrowNode>& from) noexcept
    {
        assert(to.IsNull() && "a link moved into one that holds a reference");
        to.target = from.Detach();
    }
    // Makes to, which holds no reference, refer to node, counting it.
    static void Refer(Pointer<KeyrowNode>& to, KeyrowNode* node) noexcept
    {
        assert(to.IsNull() && "a link pointed at a node while it holds a reference");
        to.target = node;
        node->AddRef();
    }

    // Gives back count references to node that the caller took: the last
    // one frees it, directly (the type is final).
    static void GiveBack(KeyrowNode* node, std::int32_t count) noexcept
    {
        if (node->RefCount() == count) {
            delete node;
            return;
        }
        while (count-- > 0) {
            node->Release();
        }
    }

    // The last element's next names the array that holds the list, with
    // its lowest bit set (an array is never at an odd address), rather than
    // nothing: a step past the last element then finds that array's end,
    // and the end outlives every removal, though an element carries nothing
    // more and the array may have been swapped or moved since the step
    // began. Only these members read or write the mark, and it is cleared
    // before any operation of the Pointer itself, which would take it for
    // an element.
    static constexpr std::uintptr_t kEndMark = 1;
    // Whether a next's target is the mark rather than an element.
    static bool IsMark(const KeyrowNode* target) noexcept
    {
        return (reinterpret_cast<std::uintptr_t>(target) & kEndMark) != 0;
    }
    static bool Marked(const KeyrowNode* node) noexcept { return IsMark(node->next.target); }
    static KeyrowNode* Successor(const KeyrowNode* node) noexcept { return node->next.target; }
    // The element after node, or null after the last.
    static KeyrowNode* After(const KeyrowNode* node) noexcept
    {
        KeyrowNode* after = node->next.target;
        return IsMark(after) ? nullptr : after;
    }
    // The array that the last element names, or null for any other.
    static const void* EndOwner(const KeyrowNode* node) noexcept
    {
        // Byte steps rather than arithmetic on the address as a number, so
        // that the compiler still knows which object the result points to.
        return Marked(node) ? reinterpret_cast<const char*>(node->next.target) - kEndMark : nullptr;
    }
    static void MarkEnd(KeyrowNode* last, const void* owner) noexcept
    {
        assert((last->next.IsNull() || Marked(last)) && "the mark replaces no link");
        assert((reinterpret_cast<std::uintptr_t>(owner) & kEndMark) == 0 && "an array at an odd address");
        last->next.target =
            reinterpret_cast<KeyrowNode*>(const_cast<char*>(static_cast<const char*>(owner)) + kEndMark);
    }
    // Replaces the mark (or nothing) in last's next with a reference to
    // node, its new successor: there is no reference to give back.
    static void LinkAfterLast(KeyrowNode* last, KeyrowNode* node) noexcept
    {
        assert((last->next.IsNull() || Marked(last)) && "only the last element is linked after");
        last->next.target = node;
        node->AddRef();
    }
    // Takes from node its next's reference, as TakeFrom does, and gives
    // the element after node, or null (with the mark gone) after the last.
    static KeyrowNode* TakeNext(KeyrowNode* node) noexcept
    {
        KeyrowNode* after = node->next.Detach();
        return IsMark(after) ? nullptr : after;
    }
    static void ClearEnd(KeyrowNode* node) noexcept
    {
        if (Marked(node)) {
            node->next.target = nullptr;
        }
    }

    // Both null once the element is unlinked, so that an element never
    // keeps another alive after it has left the list; on the last element,
    // next is the mark above.
    Pointer<KeyrowNode> next;
    Pointer<KeyrowNode> prev;
};

// The parts of an element for a structured binding: 0 the key, 1 the value.
template <std::size_t I, class T, class K>
decltype(auto) get(KeyrowNode<T, K>& node) noexcept
{
    static_assert(I < 2, "a Keyrow element has two parts: key and value");
    if constexpr (I == 0) {
        return static_cast<const K&>(node.key);
    } else {
        return static_cast<T&>(node.data);
    }
}
template <std::size_t I, class T, class K>
decltype(auto) get(const KeyrowNode<T, K>& node) noexcept
{
    static_assert(I < 2, "a Keyrow element has two parts: key and value");
    if constexpr (I == 0) {
        return static_cast<const K&>(node.key);
    } else {
        return static_cast<const T&>(node.data);
    }
}

namespace detail {

template <class T, class K>
struct KeyrowList {
    using Node = KeyrowNode<T, K>;
    using Link = Pointer<Node>;

    // The element a link refers to, or null. The array's elements are never
    // constant objects, so a constant array may hand out its own elements
    // for its non-constant callers to change.
    static Node* Raw(const Link& link) noexcept
    {
        return link.IsNull() ? nullptr : const_cast<Node*>(std::addressof(*link));
    }

    // The element after node, or null after the last: node's next is read
    // only through here, since the last one's names its array.
    static Node* Next(const Node* node) noexcept { return Node::After(node); }
    // What node's next holds, read as an element: the element after node,
    // or after the last the mark, which must not be followed. For walks
    // that the count ends, which then need no test of the mark.
    static const Node* Successor(const Node* node) noexcept { return Node::Successor(node); }
    // The array (owner, as LinkLast and Unlink were given it) that holds
    // the list whose last element is node; null when node is not the last.
    static const void* EndOwner(const Node* node) noexcept { return Node::EndOwner(node); }
    // Names owner in the last element's next: after the arrays swapped or
    // moved their lists.
    static void MarkEnd(const Link& tail, const void* owner) noexcept
    {
        if (tail.IsNotNull()) {
            Node::MarkEnd(Raw(tail), owner);
        }
    }
    // Whether node may be an element of the list that owner holds from
    // head, as far as the links of node itself tell in constant time.
    static bool MayHold(const Link& head, const Node* node, const void* owner) noexcept
    {
        return (node->prev.IsNotNull() || Raw(head) == node) &&
               (Next(node) != nullptr || EndOwner(node) == owner);
    }

    // A new element for key, its value made from args, in a local Pointer;
    // throws the Pointer's exception before anything is linked when it
    // cannot be allocated, and T's own exception when its constructor fails.
    template <class... Args>
    static Link Make(const K& key, Args&&... args)
    {
        Link node(new (typename Node::Room{}) Node(key, std::forward<Args>(args)...));
        static_cast<void>(*node);
        return node;
    }

    // Links fresh after the tail, or as the only element, of the list that
    // owner holds, and gives it.
    static Node* LinkLast(Link& head, Link& tail, Link&& fresh, const void* owner) noexcept
    {
        Node* node = Append(head, tail, std::move(fresh));
        Node::MarkEnd(node, owner);
        return node;
    }

    // LinkLast without the mark, for a run of appends that marks the last
    // one when it ends: the old last element's next may hold the mark or
    // nothing, and the new one's holds nothing.
    static Node* Append(Link& head, Link& tail, Link&& fresh) noexcept
    {
        Node* node = Raw(fresh);
        assert((tail.IsNull() || Raw(tail)->key < node->key) && "a key appended after a greater one");
        if (tail.IsNull()) {
            Node::Refer(head, node);
            Node::MoveInto(tail, fresh);
        } else {
            // tail's reference to the old last element moves into the new
            // element's prev, and the local one to the new element into
            // tail: only the old last element's next is counted afresh,
            // where its mark was.
            Node* last = Raw(tail);
            Node::MoveInto(node->prev, tail);
            Node::LinkAfterLast(last, node);
            Node::MoveInto(tail, fresh);
        }
        return node;
    }

    // Links fresh just before at, an element of the list, and gives it.
    static Node* LinkBefore(Link& head, Node* at, Link&& fresh) noexcept
    {
        Node* node = Raw(fresh);
        assert(at != nullptr && node->key < at->key &&
               (at->prev.IsNull() || Raw(at->prev)->key < node->key) && "a key linked in out of order");
        if (at->prev.IsNull()) {
            // head's reference to the old first element moves into the new
            // element's next: only the old first element's prev is new.
            Node::MoveInto(node->next, head);
            Node::Refer(at->prev, node);
            Node::MoveInto(head, fresh);
        } else {
            // The two references between at and its predecessor move into
            // the new element's links; the two to the new element are new.
            Node* before = Raw(at->prev);
            Node::MoveInto(node->prev, at->prev);
            Node::MoveInto(node->next, before->next);
            Node::Refer(at->prev, node);
            Node::MoveInto(before->next, fresh);
        }
        return node;
    }

    // Takes node out of the list that owner holds and frees it, unless a
    // Pointer outside the list still holds it; then it stays detached, with
    // both links null.
    static void Unlink(Link& head, Link& tail, Node* node, const void* owner) noexcept
    {
        assert(node != nullptr && (node->prev.IsNull() ? Raw(head) == node : Next(Raw(node->prev)) == node) &&
               MayHold(head, node, owner) && "an element of this list");
        Node* after = Next(node);
        Link& toNode = node->prev.IsNull() ? head : Raw(node->prev)->next;
        // The link from the predecessor (or head) hands its reference to
        // self; node's own links then move into the neighbours' links that
        // referred to node, so that node leaves with both links null and is
        // freed when self goes, without reaching any other element.
        Link self = std::move(toNode);
        if (after == nullptr) {
            // The predecessor, if any, becomes the last element and takes
            // over the mark.
            Node::ClearEnd(node);
            tail = std::move(node->prev);
            MarkEnd(tail, owner);
        } else {
            toNode = std::move(node->next);
            after->prev = std::move(node->prev);
        }
    }

    // Frees every element, in ascending key order, counting count down by
    // one for each; head and tail end null. An element that a Pointer
    // outside the list still holds is left detached.
    static void FreeAll(Link& head, Link& tail, std::int32_t& count) noexcept
    {
        // From the head on, every reference the list holds to an element is
        // taken before the element is freed, so that each is freed on its
        // own and freeing never runs along the list.
        Node* node = Node::TakeFrom(head);
        while (node != nullptr) {
            // The two references to node: from head or its predecessor's
            // next, taken already, and from its successor's prev or tail.
            Node* after = Node::TakeNext(node);
            if (after != nullptr) {
                Node::TakeFrom(after->prev);
            } else {
                Node::TakeFrom(tail);
            }
            --count;
            Node::GiveBack(node, 2);
            node = after;
        }
    }

    // A walk along the list waits for each element in turn, since only the
    // one before tells where it is. Elements allocated one after the other
    // tend to lie at a constant distance from each other, so the memory
    // kAhead steps of the last one's length further on is asked for now,
    // with write intent for a walk that counts references on the way; but
    // only after a step of at most kNear bytes either way. Where the
    // elements lie scattered, the guess lands anywhere, often on a page
    // that is not mapped, and the processor then walks the page tables for
    // nothing, each time.
    static constexpr std::uintptr_t kAhead = 16;
    static constexpr std::uintptr_t kNear = 512;
    template <bool Write>
    static void FetchAhead(const Node* from, const Node* to) noexcept
    {
        const auto a = reinterpret_cast<std::uintptr_t>(from);
        const auto b = reinterpret_cast<std::uintptr_t>(to);
        const std::uintptr_t stride = b - a;
        // A step back wraps around: shifted by kNear, both directions are
        // one unsigned comparison. After a longer step, to itself is
        // fetched, which costs nothing (it is being read), so that the
        // choice is a select and not a branch.
        const bool close = stride + kNear <= 2 * kNear;
        Fetch<Write>(close ? b + kAhead * stride : b);
    }
};

}  // namespace detail
}  // namespace keyrow

// The tuple protocol of an element, for structured bindings.
namespace std {
template <class T, class K>
struct tuple_size<keyrow::KeyrowNode<T, K>> : integral_constant<size_t, 2> {
};
template <class T, class K>
struct tuple_element<0, keyrow::KeyrowNode<T, K>> {
    using type = const K;
};
template <class T, class K>
struct tuple_element<1, keyrow::KeyrowNode<T, K>> {
    using type = T;
};
}  // namespace std

#endif  // KEYROW_SPARSE_DETAIL_KEYROW_LIST_HPP
