// FenceFinger: what the fence index remembers of the search before, for
// the operations of a list that change it: the finger (the node found
// last), so that a run of neighbouring keys costs constant time a key, and
// the kept path of the last search to its fence, so that the insertion or
// removal that follows a search updates the fences without descending
// again.
//
// Invariants (Verify checks F1; the index keeps F2 by spending the path at
// every change):
//   F1. The finger is null or a node of the list.
//   F2. A kept path (depth > 0) leads through the tree as it is to the
//       fence covering found, the node the search for searchedKey gave; a
//       path is spent (depth 0) by every change to the tree.
//
// What it expects of its caller: Forget for a node about to be unlinked;
// Spend before any change to the tree that did not use the kept path;
// only one thread at a time (it is the index's one state that searches
// write, and only non-constant searches use it).
//
// Costs: every operation takes constant time: Near one comparison for a key
// elsewhere, two and a step along the list during a run.
#ifndef KEYROW_SPARSE_DETAIL_FENCE_FINGER_HPP
#define KEYROW_SPARSE_DETAIL_FENCE_FINGER_HPP

#include "keyrow/sparse/detail/fence_tree.hpp"

namespace keyrow::detail {

template <class Node, class K, class Links>
class FenceFinger {
public:
    using Place = typename FenceTree<K>::Place;

    // The node stored under key when it is the finger, or one of its
    // neighbours while a run of neighbouring keys goes on (the neighbour
    // then becomes the finger); else null. A run costs constant time a key;
    // a key elsewhere costs one comparison, and ends the run.
    Node* Near(const K& key) noexcept
    {
        if (finger == nullptr) {
            return nullptr;
        }
        const K& here = Links::Key(finger);
        if (key == here) {
            return finger;
        }
        if (!run) {
            return nullptr;
        }
        Node* other = here < key ? Links::Next(finger) : Links::Prev(finger);
        if (other == nullptr || !(key == Links::Key(other))) {
            run = false;
            return nullptr;
        }
        finger = other;
        return other;
    }

    // node was found by a search: it is the finger now, and a run begins
    // when it is a neighbour of the finger before it.
    void Point(Node* node) noexcept
    {
        run = finger != nullptr && (Links::Next(finger) == node || Links::Prev(finger) == node);
        finger = node;
    }

    // node is about to leave the list.
    void Forget(const Node* node) noexcept
    {
        if (finger == node) {
            finger = nullptr;
        }
    }

    // The path that a search for key took to node, to be kept.
    Place& PathFor(const K& key, const Node* node) noexcept
    {
        searchedKey = key;
        found = node;
        return searched;
    }
    Place& Path() noexcept { return searched; }
    const Place& Path() const noexcept { return searched; }

    // The kept path, when the last search found node for key, for the
    // change at that node to use in place; else null. The change may move
    // it, and the caller spends it after.
    Place* Kept(const K& key, const Node* node) noexcept
    {
        return searched.depth > 0 && found == node && searchedKey == key ? &searched : nullptr;
    }

    void Spend() noexcept { searched.depth = 0; }

    // F1, with inList(node) telling whether node is one of the list's;
    // null when it holds.
    template <class InList>
    const char* Verify(const InList& inList) const
    {
        return finger == nullptr || inList(finger) ? nullptr : "F1: the finger is not a node of the list";
    }

private:
    // The last search: its path (depth 0 once spent), key and result.
    Place searched{};
    K searchedKey{};
    const Node* found = nullptr;
    // The node found last, and whether the search before found one of its
    // neighbours.
    Node* finger = nullptr;
    bool run = true;
};

}  // namespace keyrow::detail

#endif  // KEYROW_SPARSE_DETAIL_FENCE_FINGER_HPP
