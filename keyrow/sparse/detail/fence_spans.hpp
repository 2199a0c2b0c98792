// FenceSpans: the fences over a sorted doubly linked list, kept in a
// FenceTree. The list stays what it is; a fence is one of its nodes, and
// its span is the number of nodes it covers: itself and those after it up
// to the next fence. A search descends the tree to the last fence whose key
// is not greater than the key sought and walks the list from there, or back
// from the next fence, so it visits O(log n) blocks and at most kMaxSpan
// nodes, two on average.
//
// Invariants (Verify checks them, with the tree's T1 to T5):
//   S1. The fences are nodes of the list, in list order, each entry keyed
//       with its node's own key.
//   S2. The first fence is the head of the list; an empty tree goes with an
//       empty list.
//   S3. Each span is the number of nodes from its fence to the next fence
//       (to the end of the list for the last), between 1 and kMaxSpan.
//
// What it expects of its caller: Links gives static Node* Next(Node*),
// static Node* Prev(Node*) (null past either end), static Node*
// Step(Node*) (Next for any node but the last, whose step is never taken
// by a search for a key not above the last key, and may give anything) and
// static const K& Key(const Node*), none of which throws, and keys ascend
// strictly along the list. Descend is asked only for keys not above the
// last node's. The caller tells of every node linked (after the links are set)
// and of every node about to be unlinked (before they change), with a path
// to the node's fence made since the last change. The index holds plain
// pointers and counts no references.
//
// Costs: Descend, O(log n) blocks and at most kMaxSpan nodes; it writes
// nothing. Appended, Prepended and the removals at either end: constant
// time unless a fence comes or goes, then as FenceTree::InsertEntry or
// RemoveEntry. Inserted and Removing: constant time beyond the path, plus
// at most a span of steps along the list when a span splits or merges.
// Build: linear in the list. CopyShape: linear in the source's blocks. A
// change that reports false could not have a block: the spans are then
// unsound, and the caller must drop them.
#ifndef KEYROW_SPARSE_DETAIL_FENCE_SPANS_HPP
#define KEYROW_SPARSE_DETAIL_FENCE_SPANS_HPP

#include <algorithm>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "keyrow/sparse/detail/fence_tree.hpp"
#include "keyrow/sparse/detail/machine.hpp"

namespace keyrow::detail {

template <class Node, class K, class Links>
class FenceSpans {
public:
    using Tree = FenceTree<K>;
    using Block = typename Tree::Block;
    using Place = typename Tree::Place;

    // The most nodes one fence covers. A search walks at most this many.
    static constexpr int kMaxSpan = 8;
    static_assert(kMaxSpan < Tree::kNoWalk, "spans, and places in a span, are stored in a byte");

    static Node* NodeAt(const Block* block, int s) noexcept { return static_cast<Node*>(block->Item(s)); }

    const Tree& Blocks() const noexcept { return tree; }

    // The first node from head on whose key is not less than key, a key not
    // above the last node's, with the path to its fence in at (depth 0
    // without a tree). head is the list's head.
    //
    // Between two fences of one leaf the walk goes forward from the first
    // or back from the second, whichever key lies nearer, so that it visits
    // about a quarter of a span on average; walking back, it stops at a
    // node of the very key. When the nodes between lie close together in
    // memory, as a list built in order leaves them, those the walk will
    // read are fetched all at once before it: the part of the span between
    // its fence and the key's place, which for integral keys the key's
    // distance from the two fences' keys tells.
    Node* Descend(Node* head, const K& key, Place& at) const noexcept
    {
        at.depth = 0;
        if (head == nullptr) {
            return nullptr;
        }
        Node* node = head;
        if (tree.Locate(key, at)) {
            Block* block = at.path[0];
            const int s = at.slot[0];
            node = NodeAt(block, s);
            if (s + 1 < block->count) {
                const int span = block->Span(s);
                Node* end = NodeAt(block, s + 1);
                const K& low = block->Key(s);
                const K& high = block->Key(s + 1);
                const bool backwards = NearerTheEnd(low, key, high);
                PrefetchWalk(node, end, span, low, key, high, backwards);
                if (backwards) {
                    int back = 0;
                    for (node = end; back < span; ++back) {
                        Node* before = Links::Prev(node);
                        const K& passed = Links::Key(before);
                        if (passed < key) {
                            break;
                        }
                        node = before;
                        if (!(key < passed)) {
                            // The key itself: no node before it can be the
                            // answer, so the one before is never read.
                            ++back;
                            break;
                        }
                    }
                    at.reached = static_cast<std::uint8_t>(span - back);
                    at.back = true;
                    return node;
                }
            }
        }
        int steps = 0;
        while (node != nullptr && Links::Key(node) < key) {
            node = Links::Step(node);
            ++steps;
        }
        at.reached = at.depth > 0 ? static_cast<std::uint8_t>(steps) : Tree::kNoWalk;
        at.back = false;
        return node;
    }

    // The path to the fence covering node, of key.
    bool Locate(const K& key, Place& at) const noexcept { return tree.Locate(key, at); }

    // Fences for the whole list from head, one every kMaxSpan nodes, in an
    // empty tree.
    bool Build(Node* head) noexcept
    {
        for (Node* node = head; node != nullptr; node = Links::Next(node)) {
            if (!Appended(node)) {
                return false;
            }
        }
        return true;
    }

    // Fences for a list being copied from the one that source covers: the
    // same fences, to stand on the copies of the same nodes, so that the
    // copy's spans hold with nothing counted. The tree takes source's
    // shape, its fences still on source's nodes until a Replacing puts the
    // copies in their place. False, with no fences, when a block cannot be
    // had. Linear in source's blocks.
    bool CopyShape(const FenceSpans& source) noexcept { return tree.CopyShape(source.tree); }

    // Puts the copies of the fences in place, in list order, as the nodes of
    // a list whose spans CopyShape made are copied one by one from the
    // head. Until every node has been copied, the fences not yet reached
    // still stand on the source's nodes, and S1 does not hold.
    //
    // A test of each node for a fence, taken once a span, would be
    // mispredicted at nearly every fence. So each node's test chooses what
    // is written, not whether: the fence awaited is kept, or the copy put
    // in its place. The only branch taken comes at the end of a leaf.
    //
    // Whether the source's nodes lie together in memory, leaf by leaf, is
    // told to the caller: its runners fetch ahead only where they lie
    // scattered. Constant time a node; a leaf's entries are read once more
    // when the copy comes to it.
    class Replacing {
    public:
        Replacing() noexcept = default;
        // copy's tree is a CopyShape of source's, which is not empty.
        Replacing(FenceSpans& copy, const FenceSpans& source) noexcept
        {
            copy.tree.EdgePath(false, at);
            source.tree.EdgePath(false, original);
            Enter();
        }

        // copy is the copy of node, the next node of the source's list.
        // True when the copy has come to a leaf of scattered spans after
        // one of spans together: the caller's runners start again at
        // Original(). (Whether the first leaf lies scattered, Scattered
        // tells from the start.)
        bool Copied(const Node* node, Node* copy) noexcept
        {
            void* const awaited = *item;
            const bool reached = awaited == node;
            *item = reached ? static_cast<void*>(copy) : awaited;
            item += static_cast<int>(reached);
            return item == end && Leave();
        }

        // Whether the spans of the leaf the copy is in lie scattered.
        bool Scattered() const noexcept { return scattered; }
        // In the source's tree, the path to the first fence of that leaf.
        const Place& Original() const noexcept { return original; }

    private:
        // The copy has reached the last fence of its leaf: on to the next.
        KEYROW_FENCE_OUT_OF_LINE bool Leave() noexcept
        {
            const bool was = scattered;
            at.slot[0] = at.path[0]->count - 1;
            original.slot[0] = at.slot[0];
            if (!Tree::StepOn(at)) {
                // Past the last fence no node of the source is awaited: the
                // last fence, now on its copy, matches none, and is only
                // written again with itself.
                --item;
                end = nullptr;
                return false;
            }
            Tree::StepOn(original);
            Enter();
            return scattered && !was;
        }

        // The copy comes to the leaf of at, whose fences still stand on the
        // source's nodes. Its spans lie scattered when more than half of
        // them are not together.
        void Enter() noexcept
        {
            Block* const leaf = at.path[0];
            item = &leaf->Item(0);
            end = item + leaf->count;
            int apart = 0;
            for (int s = 0; s + 1 < leaf->count; ++s) {
                apart += Together(NodeAt(leaf, s), NodeAt(leaf, s + 1), leaf->Span(s)) ? 0 : 1;
            }
            scattered = 2 * apart > leaf->count - 1;
        }

        Place at{};             // the copy's leaf
        Place original{};       // the same leaf of the source's tree
        void** item = nullptr;  // the fence awaited
        void** end = nullptr;   // past the leaf's last fence
        bool scattered = false;
    };

    // fresh was linked just before the node `before`, neither at the head
    // nor after the tail; at is the path to the fence covering before.
    // Inline while the span has room, as it mostly has; the rest out of
    // line.
    bool Inserted(Place& at, Node* fresh) noexcept
    {
        std::uint8_t& span = at.path[0]->Span(at.slot[0]);
        if (span < kMaxSpan) {
            ++span;
            return true;
        }
        return Overfull(at, fresh);
    }

    // fresh was linked after the tail, or as the only node of an empty list.
    bool Appended(Node* fresh) noexcept
    {
        if (tree.GrowLast(Links::Key(fresh), fresh, kMaxSpan)) {
            return true;
        }
        Block* last = tree.Last();
        if (last != nullptr && last->Span(last->count - 1) < kMaxSpan) {
            ++last->Span(last->count - 1);
            return true;
        }
        return tree.AppendEntry(Links::Key(fresh), fresh, 1);
    }

    // fresh was linked before the head of a non-empty list.
    bool Prepended(Node* fresh) noexcept
    {
        if (tree.GrowFirst(Links::Key(fresh), fresh, kMaxSpan)) {
            return true;
        }
        Block* first = tree.First();
        // The head is the first fence; it moves to fresh while its span has
        // room. Separators never read the first key of a block, so nothing
        // above the first leaf changes.
        if (first->Span(0) < kMaxSpan) {
            first->Key(0) = Links::Key(fresh);
            first->Item(0) = fresh;
            ++first->Span(0);
            return true;
        }
        return tree.PrependEntry(Links::Key(fresh), fresh, 1);
    }

    // node, neither head nor tail, is about to be unlinked; at is the path
    // to the fence covering it.
    KEYROW_FENCE_OUT_OF_LINE void Removing(Place& at, Node* node) noexcept { Shrink(at, node); }

    // The head is about to be unlinked. Constant time unless the fence it
    // has goes too.
    void RemovingHead(Node* head) noexcept
    {
        Block* first = tree.First();
        // The head is the first fence; it moves on to the next node while
        // that is still in its span.
        const int span = first->Span(0) - 1;
        if (span > 0 && (first->count == 1 || span + first->Span(1) > kMaxSpan / 2)) {
            Node* next = Links::Next(head);
            first->Key(0) = Links::Key(next);
            first->Item(0) = next;
            first->Span(0) = static_cast<std::uint8_t>(span);
            return;
        }
        ShrinkEdge(false, head);
    }

    // The tail of a list of two or more is about to be unlinked.
    void RemovingTail(Node* tail) noexcept
    {
        Block* last = tree.Last();
        const int s = last->count - 1;
        const int span = last->Span(s) - 1;
        if (span > 0 && (s == 0 || last->Span(s - 1) + span > kMaxSpan / 2)) {
            last->Span(s) = static_cast<std::uint8_t>(span);
            return;
        }
        ShrinkEdge(true, tail);
    }

    // Whether the nodes from one fence's node to the next lie together in
    // memory, in either order: no further apart than twice a node each.
    // (Freed nodes are handed out again last first, so a list built in
    // order may well run downwards in memory.)
    static bool Together(const Node* from, const Node* to, int span) noexcept
    {
        auto low = reinterpret_cast<std::uintptr_t>(from);
        auto high = reinterpret_cast<std::uintptr_t>(to);
        if (high < low) {
            std::swap(low, high);
        }
        return high - low <= 2 * sizeof(Node) * static_cast<std::uintptr_t>(span);
    }

    // Asks for the memory from one fence's node to the next at once, when
    // the nodes between lie together; whether they do.
    static bool Prefetch(const Node* from, const Node* to, int span) noexcept
    {
        if (!kFetches || !Together(from, to, span)) {
            return false;
        }
        FetchNodes(from, to, span, 0, span);
        return true;
    }

    // The same for the nodes that a walk for key from a fence of key low,
    // towards the next of key high (back from it, when backwards), will
    // read: from the walk's start to the key's place. The place is guessed
    // only when the nodes lie together, since nothing is fetched otherwise.
    static void PrefetchWalk(const Node* from, const Node* to, int span, const K& low, const K& key,
                             const K& high, bool backwards) noexcept
    {
        if (!kFetches || !Together(from, to, span)) {
            return;
        }
        const int place = PlaceInSpan(low, key, high, span, !backwards);
        FetchNodes(from, to, span, backwards ? place : 0, backwards ? span : place);
    }

    // Checks S1 to S3 (and the tree's T1 to T5) against the list from head;
    // null when they hold, else the fault.
    const char* Verify(const Node* head) const
    {
        const char* fault = nullptr;
        const Node* node = head;
        bool firstFence = true;
        auto visit = [&](const Block& leaf) {
            for (int i = 0; i < leaf.count && fault == nullptr; ++i) {
                const Node* fence = NodeAt(std::addressof(leaf), i);
                if (firstFence && fence != head) {
                    fault = "S2: the first fence is not the head";
                    return;
                }
                firstFence = false;
                if (node != fence) {
                    fault = "S1: a fence is not the next node of the list, or a span is wrong";
                    return;
                }
                if (!(Links::Key(fence) == leaf.Key(i))) {
                    fault = "S1: a fence's key is not its node's";
                    return;
                }
                const int span = leaf.Span(i);
                if (span < 1 || span > kMaxSpan) {
                    fault = "S3: a span out of range";
                    return;
                }
                for (int step = 0; step < span && node != nullptr; ++step) {
                    node = Links::Next(const_cast<Node*>(node));
                    if (step + 1 < span && node == nullptr) {
                        fault = "S3: a span runs past the end of the list";
                        return;
                    }
                }
            }
        };
        const char* treeFault = nullptr;
        if (!tree.Verify(visit, &treeFault)) {
            return treeFault;
        }
        if (fault != nullptr) {
            return fault;
        }
        if (tree.Empty() ? head != nullptr : node != nullptr) {
            return tree.Empty() ? "S2: no fences over a list" : "S3: the last span ends before the list";
        }
        return nullptr;
    }

private:
    // fresh has joined the span of at's fence, which was full already.
    KEYROW_FENCE_OUT_OF_LINE bool Overfull(Place& at, Node* fresh) noexcept
    {
        Block* leaf = at.path[0];
        const int s = at.slot[0];
        const int span = kMaxSpan + 1;
        // A neighbour in the same leaf with room takes the node at the
        // boundary over, so that spans stay near full and fences few. The
        // first fence of the list never moves off the head. The boundary
        // that the search walked from is tried first: its nodes are in
        // cache, where the other boundary's would each be a wait on memory
        // when the nodes lie scattered. Not in a lone leaf of up to
        // kCounted fences, though: a split there moves few entries, and
        // the halves take the next insertions with room to spare, where
        // spans kept full would come here again at nearly every one.
        const bool lend = at.depth > 1 || leaf->count > Tree::kCounted;
        const bool toNext = lend && s + 1 < leaf->count && leaf->Span(s + 1) < kMaxSpan;
        const bool toPrevious = lend && s > 0 && leaf->Span(s - 1) < kMaxSpan;
        if (toNext && (at.back || !toPrevious)) {
            Node* last = Links::Prev(NodeAt(leaf, s + 1));
            Move(leaf, s + 1, last);
            ++leaf->Span(s + 1);
            return true;
        }
        if (toPrevious) {
            Move(leaf, s, Links::Next(NodeAt(leaf, s)));
            ++leaf->Span(s - 1);
            return true;
        }
        // Split in two: a new fence at the node `cut` steps on takes the
        // rest. Any cut between a third and two thirds keeps both spans
        // well filled; the one nearest the new node is reached through the
        // nodes the search has just passed, the middle one from the fence
        // when the path came from elsewhere.
        static_assert(kMaxSpan + 1 - (kMaxSpan + 1) / 3 <= kMaxSpan, "both parts of a split fit a span");
        int cut = span / 2;
        Node* split = NodeAt(leaf, s);
        int from = 0;
        if (at.reached != Tree::kNoWalk) {
            const int reached = at.reached;
            cut = std::clamp(reached, span / 3, span - span / 3);
            split = fresh;
            from = reached;
        }
        for (; from < cut; ++from) {
            split = Links::Next(split);
        }
        for (; from > cut; --from) {
            split = Links::Prev(split);
        }
        leaf->Span(s) = static_cast<std::uint8_t>(cut);
        return tree.InsertEntry(at, s + 1, Links::Key(split), split, span - cut);
    }

    // Whether key lies nearer to the end of the span from `from` to `to`
    // (from <= key < to) than to its start; for keys that cannot be
    // subtracted, never.
    static bool NearerTheEnd(const K& from, const K& key, const K& to) noexcept
    {
        if constexpr (std::is_integral_v<K>) {
            // Differences in the unsigned type are exact for from <= key < to.
            using U = std::make_unsigned_t<K>;
            return static_cast<U>(static_cast<U>(to) - static_cast<U>(key)) <
                   static_cast<U>(static_cast<U>(key) - static_cast<U>(from));
        } else {
            return false;
        }
    }

    // Where in a span from a fence of key low to the next, of key high, the
    // first node of a key not less than key lies, guessed from the keys as
    // if they stood at even steps: 0 the fence, span the next fence. Rounded
    // up for a walk forward, which reads the nodes up to that one, and down
    // for a walk back, which reads them down to the one before it unless it
    // holds the key. For keys that cannot be subtracted, the whole span.
    static int PlaceInSpan(const K& low, const K& key, const K& high, int span, bool up) noexcept
    {
        if constexpr (std::is_integral_v<K>) {
            using U = std::make_unsigned_t<K>;
            // In a double: the product would overflow a 64-bit key's type.
            // Exact while the two fences' keys lie less than 2^49 apart, and
            // near enough beyond.
            const double place =
                static_cast<double>(static_cast<U>(static_cast<U>(key) - static_cast<U>(low))) * span /
                static_cast<double>(static_cast<U>(static_cast<U>(high) - static_cast<U>(low)));
            const int whole = static_cast<int>(place);
            return up && whole < place ? whole + 1 : whole;
        } else {
            return up ? span : 0;
        }
    }

    // Fetches the nodes first to last of a span that lies together (0 the
    // fence's own node, span the next fence's), their places taken as even
    // steps from one fence's node to the next.
    static void FetchNodes(const Node* from, const Node* to, int span, int first, int last) noexcept
    {
        const auto a = static_cast<std::intptr_t>(reinterpret_cast<std::uintptr_t>(from));
        const auto step = static_cast<std::intptr_t>(reinterpret_cast<std::uintptr_t>(to)) - a;
        const std::intptr_t x = a + step * first / span;
        const std::intptr_t y = a + step * last / span;
        const std::intptr_t end = std::max(x, y) + static_cast<std::intptr_t>(sizeof(Node));
        // From the start of the first line: a start within it would pass
        // over the last line when the range ends early in one.
        for (std::intptr_t line = std::min(x, y) & ~std::intptr_t{63}; line < end; line += 64) {
            Fetch(static_cast<std::uintptr_t>(line));
        }
    }

    // The fence at slot `at` (not the first of its leaf) is now node.
    static void Move(Block* leaf, int at, Node* node) noexcept
    {
        leaf->Key(at) = Links::Key(node);
        leaf->Item(at) = node;
    }

    // node, at the head or the tail, is about to go, and with it a fence or
    // a span that merges.
    KEYROW_FENCE_OUT_OF_LINE void ShrinkEdge(bool rightmost, Node* node) noexcept
    {
        Place at;
        tree.EdgePath(rightmost, at);
        Shrink(at, node);
    }

    // node, covered by the fence of at's leaf slot, is about to go.
    void Shrink(Place& at, Node* node) noexcept
    {
        Block* leaf = at.path[0];
        const int s = at.slot[0];
        int span = leaf->Span(s) - 1;
        if (NodeAt(leaf, s) == node) {
            if (span == 0) {
                tree.RemoveEntry(at, 0);
                return;
            }
            // The fence moves on to the next node, which it covers already.
            Node* next = Links::Next(node);
            leaf->Key(s) = Links::Key(next);
            leaf->Item(s) = next;
            if (s == 0) {
                Tree::NewFirstKey(at, 0, leaf->Key(0));
            }
        }
        leaf->Span(s) = static_cast<std::uint8_t>(span);
        // Two short neighbours in one leaf become one fence, so that a list
        // that shrinks keeps few fences.
        if (s > 0 && leaf->Span(s - 1) + span <= kMaxSpan / 2) {
            leaf->Span(s - 1) = static_cast<std::uint8_t>(leaf->Span(s - 1) + span);
            tree.RemoveEntry(at, 0);
        } else if (s + 1 < leaf->count && span + leaf->Span(s + 1) <= kMaxSpan / 2) {
            leaf->Span(s) = static_cast<std::uint8_t>(span + leaf->Span(s + 1));
            at.slot[0] = s + 1;
            tree.RemoveEntry(at, 0);
        }
    }

    Tree tree;
};

}  // namespace keyrow::detail

#endif  // KEYROW_SPARSE_DETAIL_FENCE_SPANS_HPP
