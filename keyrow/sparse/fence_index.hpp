// FenceIndex: finds a place in a sorted doubly linked list in logarithmic
// time, beside the list and without changing it. Its parts, each in a
// header of its own under detail/:
//
//   FenceTree     the B+ tree of blocks that holds the fences;
//   FenceSpans    the fences over the list and their spans, and the search;
//   FenceFinger   the node found last and the path of the last search;
//   FenceRunners  the runners that fetch ahead of a walk from the head.
//
// All of it lives in one block (State) behind one pointer, allocated when
// the list first grows past kUnindexed nodes, so that a short list costs a
// pointer and no allocation; until then, and while the state is missing
// after a failed allocation, searches walk the list from its head. Once
// there, the state stays until the list is emptied. The tree's first leaf
// is sized for a few fences and doubles as the list grows; the runners
// come in a block of their own with the first walk over a tree of more
// than one leaf.
//
// Invariants (Verify checks them through the parts' own):
//   I1. Without a state, the list is short (at most kUnindexed nodes) or an
//       allocation failed since it last had one; with one, S1 to S3 of the
//       spans hold for the whole list.
//   I2. F1 and R1 to R3 of the finger and the runners hold.
//
// What it expects of its caller: Links as FenceSpans describes; Linked
// after every node is linked (links set, with the list's new size), or,
// while the list is being copied from another one in order, a Copy told of
// each node instead; Unlinking before every node is unlinked (links
// unchanged); the list's size to Search; Clear before every node goes at
// once; Walked for each step of a walk from WalkFromHead, with no change
// between. The index holds plain pointers to the nodes and counts no
// references: the list owns them.
//
// Threads: LowerBound, a Copy from it and Verify only read the index, so
// any number of threads may call them at once while none calls anything
// else. Every other operation needs the index to itself.
//
// Costs: LowerBound and Search, O(log n) blocks and at most kMaxSpan nodes
// (Search: constant time for the finger and a run of its neighbours;
// building a missing state walks the list once). Linked and Unlinking:
// amortized constant time beyond a search the caller made for the same
// node (at the ends, constant time). WalkFromHead, O(log n); Walked,
// constant time. Copy, linear in the source's blocks, and constant time a
// node. Clear, linear in the blocks. Swap, constant time.
//
// The index never makes an operation of the list fail. When a block cannot
// be allocated, the index frees its state and every block: searches walk
// from the head, as if there were no index, and the next non-constant
// search in the middle builds it anew from the list (one walk; when memory
// is still short it stays missing). Allocation goes through the throwing
// operator new, caught here, so that a failure never reaches the caller.
#ifndef KEYROW_SPARSE_FENCE_INDEX_HPP
#define KEYROW_SPARSE_FENCE_INDEX_HPP

#include "keyrow/requires.hpp"
#if KEYROW_REQUIREMENTS_MET

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "keyrow/sparse/detail/fence_finger.hpp"
#include "keyrow/sparse/detail/fence_runners.hpp"
#include "keyrow/sparse/detail/fence_spans.hpp"
#include "keyrow/sparse/detail/fence_tree.hpp"
#include "keyrow/sparse/detail/machine.hpp"

namespace keyrow::detail {

// Gives the tests read access to the parts, to check them against the list.
struct FenceIndexAccess;

template <class Node, class K, class Links>
class FenceIndex {
    using Spans = FenceSpans<Node, K, Links>;
    using Finger = FenceFinger<Node, K, Links>;
    using Runners = FenceRunners<Node, K, Links>;
    using Place = typename Spans::Place;

public:
    // The most nodes one fence covers. A search walks at most this many.
    static constexpr int kMaxSpan = Spans::kMaxSpan;
    // Lists of up to this many nodes have no index: a search walks them.
    // Along so few nodes, all in cache, the walk costs no more than a
    // descent and a span's walk would, a removal spares the index's upkeep,
    // and the index's first blocks would weigh on each of so few nodes.
    static constexpr std::int32_t kUnindexed = 20;
    // Copies of lists up to this many nodes send no runners ahead: the
    // source's nodes are in cache already, or fetched by the processor.
    static constexpr std::int32_t kCachedNodes = 16384;

    FenceIndex() noexcept = default;
    FenceIndex(const FenceIndex&) = delete;
    FenceIndex& operator=(const FenceIndex&) = delete;
    ~FenceIndex() { Clear(); }

    // Whether the list has no index now: it is short, or the index could
    // not be had.
    bool Absent() const noexcept { return state == nullptr; }

    // Exchanges the indexes of two lists that exchange their nodes.
    void Swap(FenceIndex& other) noexcept { std::swap(state, other.state); }

    // The first node from head on whose key is not less than key; key is
    // not above the last node's (the walks along the list take Links::Step,
    // which need not stop after the last node). head is the list's head.
    // Writes nothing: no finger, no kept path, and a missing state is not
    // built (the search walks from head instead).
    Node* LowerBound(Node* head, const K& key) const noexcept
    {
        if (state == nullptr) {
            return Scan(head, key);
        }
        Place at;
        return state->spans.Descend(head, key, at);
    }

    // As LowerBound, but it tries the finger first, builds a missing state
    // for a list of size nodes longer than kUnindexed, keeps the path to
    // the fence for Linked or Unlinking to use when the list changes at the
    // node found, and makes an exact find the finger.
    KEYROW_FENCE_OUT_OF_LINE Node* Search(Node* head, const K& key, std::int32_t size) noexcept
    {
        if (state == nullptr && (size <= kUnindexed || !Build(head))) {
            return Scan(head, key);
        }
        if (Node* hit = state->finger.Near(key)) {
            return hit;
        }
        Node* at = state->spans.Descend(head, key, state->finger.Path());
        state->finger.PathFor(key, at);
        if (at != nullptr && Links::Key(at) == key) {
            state->finger.Point(at);
        }
        return at;
    }

    // node has just been linked into the list, which now holds size nodes.
    // Without an index, one inline test; the index's own upkeep stays out of
    // line, so that the insertion around it stays small where it is inlined
    // into every caller.
    void Linked(Node* node, std::int32_t size) noexcept
    {
        if (state == nullptr) {
            if (size == kUnindexed + 1) {
                BuildAround(node);
            }
            return;
        }
        LinkedIndexed(node);
    }

private:
    KEYROW_FENCE_OUT_OF_LINE void LinkedIndexed(Node* node) noexcept
    {
        State* const s = state;
        if (s->walk != nullptr) {
            s->walk->End();
        }
        Node* after = Links::Next(node);
        bool kept = true;
        if (after == nullptr) {
            s->finger.Spend();
            kept = s->spans.Appended(node);
        } else if (Links::Prev(node) == nullptr) {
            s->finger.Spend();
            kept = s->spans.Prepended(node);
        } else {
            kept = LinkedBefore(node, after);
        }
        if (!kept) {
            Drop();
        }
    }

public:
    // node is about to be unlinked from the list. Allocates nothing; the
    // last node going frees the state.
    void Unlinking(Node* node) noexcept
    {
        State* const s = state;
        if (s == nullptr) {
            return;
        }
        if (s->walk != nullptr) {
            s->walk->End();
        }
        s->finger.Forget(node);
        const bool atHead = Links::Prev(node) == nullptr;
        const bool atTail = Links::Next(node) == nullptr;
        if (atHead && atTail) {
            Drop();
        } else if (atHead) {
            s->finger.Spend();
            s->spans.RemovingHead(node);
        } else if (atTail) {
            s->finger.Spend();
            s->spans.RemovingTail(node);
        } else {
            UnlinkingInside(node);
        }
    }

    // A walk along the list from its head begins; see FenceRunners.
    void WalkFromHead() noexcept
    {
        if (state == nullptr) {
            return;
        }
        // Runners only for a tree of more than one leaf: the nodes of a
        // shorter list stay in cache, and its index stays small.
        if (state->walk == nullptr && state->spans.Blocks().Height() > 1) {
            state->walk = NewIndexPart<Runners>();
        }
        if (state->walk != nullptr) {
            state->walk->Begin(state->spans);
        }
    }

    // The walk has stepped to node.
    void Walked(const Node* node) noexcept
    {
        if (state != nullptr && state->walk != nullptr) {
            state->walk->Walked(node);
        }
    }

private:
    struct State;

public:
    // The index of a list being copied, in order, from the list that
    // source indexes: the copy takes source's fences, at the copies of the
    // same nodes, instead of being told of each node and laying fences of
    // its own, which would search for every fence's place. Where a source
    // of size nodes, too many for the caches, lies scattered, runners over
    // its fences fetch them ahead of the copy, as they do ahead of a walk.
    // The list being copied links each copy at its tail and calls Copied;
    // Finish, after the last node, hands the fences to into's index.
    // Without a state in source, or without memory for one, each node goes
    // to into's Linked instead, as for any list built at its tail.
    //
    // into must be empty, and source unchanged, while a Copy lasts; source
    // is only read. Costs: the constructor, linear in source's blocks
    // (allocating as many); Copied, constant time (as Linked without a
    // state); Finish, constant time.
    class Copy {
    public:
        Copy(FenceIndex& into, const FenceIndex& source, std::int32_t size) noexcept : target(into)
        {
            if (source.state == nullptr || source.state->spans.Blocks().Empty()) {
                return;
            }
            const Spans& spans = source.state->spans;
            made = NewIndexPart<State>();
            if (made != nullptr && !made->spans.CopyShape(spans)) {
                delete made;
                made = nullptr;
            }
            if (made != nullptr) {
                replacing = typename Spans::Replacing(made->spans, spans);
            }
            // Without a copy of the fences the runners go all the way;
            // with one, from the first leaf whose spans lie scattered; and
            // only along a list too long for the processor's own caches,
            // where setting them up and stepping them cost more than they
            // save. Only then are they made at all: clearing their room is
            // a cost that a copy of a hundred elements notices.
            if (size > kCachedNodes) {
                runners.emplace(false);
                if (made == nullptr || replacing.Scattered()) {
                    runners->Begin(spans);
                }
            }
        }
        Copy(const Copy&) = delete;
        Copy& operator=(const Copy&) = delete;
        // A copy abandoned before Finish frees what it made.
        ~Copy() { delete made; }

        // copy, of original, the next node of source's list, has just been
        // linked at the tail of the list, which now holds size nodes.
        void Copied(const Node* original, Node* copy, std::int32_t size) noexcept
        {
            if (made == nullptr) {
                if (runners) {
                    runners->Walked(original);
                }
                target.Linked(copy, size);
                return;
            }
            if (replacing.Copied(original, copy) && runners) {
                runners->BeginAt(replacing.Original());
            }
            if (replacing.Scattered() && runners) {
                runners->Walked(original);
            }
        }

        // Every node of source's list has been copied.
        void Finish() noexcept
        {
            if (made != nullptr) {
                target.state = made;
                made = nullptr;
            }
        }

    private:
        FenceIndex& target;
        // Made only for a copy they go ahead of.
        std::optional<Runners> runners;
        State* made = nullptr;
        typename Spans::Replacing replacing;
    };

    // Every node is about to go, or the index is dropped: frees the state
    // and every block.
    void Clear() noexcept
    {
        delete state;
        state = nullptr;
    }

    // Checks the invariants against the list from head; null when they
    // hold, else the fault. Linear in the list; allocates.
    const char* Verify(const Node* head) const
    {
        if (state == nullptr) {
            return nullptr;
        }
        if (const char* fault = state->spans.Verify(head)) {
            return fault;
        }
        // The nodes that the finger and the runners stand on are few: they
        // are gathered first, and one walk along the list finds them.
        std::vector<const Node*> asked;
        auto gather = [&asked](const Node* node) {
            asked.push_back(node);
            return true;
        };
        state->finger.Verify(gather);
        if (state->walk != nullptr) {
            state->walk->Verify(gather);
        }
        std::vector<const Node*> found;
        for (const Node* node = head; node != nullptr && found.size() < asked.size();
             node = Links::Next(const_cast<Node*>(node))) {
            if (std::find(asked.begin(), asked.end(), node) != asked.end()) {
                found.push_back(node);
            }
        }
        auto inList = [&found](const Node* node) {
            return std::find(found.begin(), found.end(), node) != found.end();
        };
        if (const char* fault = state->finger.Verify(inList)) {
            return fault;
        }
        return state->walk == nullptr ? nullptr : state->walk->Verify(inList);
    }

private:
    friend struct FenceIndexAccess;

    // The parts, in the one block that the index allocates for itself;
    // the runners in a block of their own, allocated by the first walk over
    // more than one leaf (none when it cannot be had).
    struct State {
        State() noexcept = default;
        State(const State&) = delete;
        State& operator=(const State&) = delete;
        ~State() { delete walk; }

        Spans spans;
        Finger finger;
        Runners* walk = nullptr;
    };

    // The first node from head on whose key is not less than key, along
    // the list alone.
    static Node* Scan(Node* head, const K& key) noexcept
    {
        Node* node = head;
        while (node != nullptr && Links::Key(node) < key) {
            node = Links::Step(node);
        }
        return node;
    }

    // A block could not be had: the index goes, to be built anew.
    KEYROW_FENCE_OUT_OF_LINE void Drop() noexcept { Clear(); }

    // node was linked just before after, neither at the head nor after the
    // tail; false when a block could not be had.
    KEYROW_FENCE_OUT_OF_LINE bool LinkedBefore(Node* node, Node* after) noexcept
    {
        Finger& finger = state->finger;
        if (Place* kept = finger.Kept(Links::Key(node), after)) {
            const bool done = state->spans.Inserted(*kept, node);
            finger.Spend();
            return done;
        }
        finger.Spend();
        Place at;
        return !state->spans.Locate(Links::Key(node), at) || state->spans.Inserted(at, node);
    }

    // node, neither head nor tail, is about to be unlinked.
    KEYROW_FENCE_OUT_OF_LINE void UnlinkingInside(Node* node) noexcept
    {
        Finger& finger = state->finger;
        if (Place* kept = finger.Kept(Links::Key(node), node)) {
            state->spans.Removing(*kept, node);
            finger.Spend();
            return;
        }
        finger.Spend();
        Place at;
        if (state->spans.Locate(Links::Key(node), at)) {
            state->spans.Removing(at, node);
        }
    }

    // The list has just grown past kUnindexed nodes, node among them.
    KEYROW_FENCE_OUT_OF_LINE void BuildAround(Node* node) noexcept
    {
        Node* head = node;
        while (Node* before = Links::Prev(head)) {
            head = before;
        }
        Build(head);
    }

    // A state with fences for the whole list from head; false, with no
    // state, when memory is short.
    bool Build(Node* head) noexcept
    {
        state = NewIndexPart<State>();
        if (state != nullptr && !state->spans.Build(head)) {
            Clear();
        }
        return state != nullptr;
    }

    State* state = nullptr;
};

}  // namespace keyrow::detail

#endif  // KEYROW_REQUIREMENTS_MET
#endif  // KEYROW_SPARSE_FENCE_INDEX_HPP
