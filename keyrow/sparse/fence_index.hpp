// FenceIndex: finds a place in a sorted linked list in logarithmic time.
//
// The list stays what it is; the index keeps a sorted sample of its nodes,
// the fences, in a B+ tree of fixed-size blocks. Each fence knows how many
// nodes it covers (its span): itself and those after it up to the next
// fence, at most kMaxSpan. A search descends the tree to the last fence
// whose key is not greater than the key sought and walks the list from
// there, or back from the next fence, so it visits O(log n) blocks and at
// most kMaxSpan nodes, two on average. The first fence is always the head
// of the list. A finger, the node found last, makes a run of neighbouring
// keys cost constant time each.
//
// The index holds plain pointers to the nodes and counts no references: the
// list owns them, and tells the index of every node it links or unlinks,
// before an unlinked node can be freed.
//
// A walk along the list from its head may tell the index of each step;
// while the list does not change, the index then sends runners ahead from
// its fences, which fetch scattered nodes several at once (WalkFromHead,
// Walked).
//
// The index never makes an operation of the list fail. When a block cannot
// be allocated, the index frees all of its blocks and is stale: searches
// walk from the head, as if there were no index, and the next search that
// needs the index builds it anew from the list (which takes one walk; when
// memory is still short it stays stale). Allocation goes through the
// throwing operator new, caught here, so that a failed block never reaches
// the caller.
#ifndef KEYROW_SPARSE_FENCE_INDEX_HPP
#define KEYROW_SPARSE_FENCE_INDEX_HPP

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

// The index's longer paths stay out of line, so that the list's own
// operations around them stay small enough to be inlined where they are
// used.
#if defined(__GNUC__)
#define KEYROW_FENCE_OUT_OF_LINE __attribute__((noinline))
#else
#define KEYROW_FENCE_OUT_OF_LINE
#endif

namespace keyrow::detail {

// A test seam: when set, every block the index is about to allocate asks it
// first, and a true answer makes that allocation fail as if memory had run
// out.
inline bool (*refuseIndexBlock)() noexcept = nullptr;

// Gives the tests read access to the blocks, to check them against the list.
struct FenceIndexAccess;

// Fetch asks for the cache line at address ahead of its use, for reading
// or, with Write, for writing; kFetches tells whether this compiler can
// (elsewhere Fetch does nothing). Only fetched, never read through: any
// address is harmless here, even one between two objects.
#if defined(__GNUC__)
inline constexpr bool kFetches = true;
template <bool Write = false>
inline void Fetch(std::uintptr_t address) noexcept
{
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    __builtin_prefetch(reinterpret_cast<const void*>(address), Write ? 1 : 0);
}
#else
inline constexpr bool kFetches = false;
template <bool Write = false>
inline void Fetch(std::uintptr_t) noexcept
{
}
#endif
template <bool Write = false>
inline void Fetch(const void* address) noexcept
{
    Fetch<Write>(reinterpret_cast<std::uintptr_t>(address));
}

// Links is the list's view for the index: static Node* Next(Node*),
// static Node* Prev(Node*) (null past either end) and static const K&
// Key(const Node*), none of which throws.
template <class Node, class K, class Links>
class FenceIndex {
public:
    // The most nodes one fence covers. A search walks at most this many.
    static constexpr int kMaxSpan = 8;
    // Entries per block, for leaves (fences) and inner blocks alike.
    static constexpr int kFanout = 64;
    // Enough levels for more fences than an int32 count of nodes gives.
    static constexpr int kMaxHeight = 8;

private:
    struct Block;

    // A path's place in its span when no walk made it.
    static constexpr std::uint8_t kNoWalk = 255;

    // A path from the root to one fence: the block and slot at every level,
    // the leaf first.
    struct Place {
        Block* path[kMaxHeight];
        int slot[kMaxHeight];
        int depth = 0;  // levels recorded; 0 for no path
        // How the search that made the path walked to its node: the node's
        // place in the fence's span (0 for the fence itself, the span for
        // the next fence), or kNoWalk when no walk made the path; and whether it
        // walked back from the next fence. The nodes it passed are the ones
        // in cache, where a change that follows had better look.
        std::uint8_t reached = kNoWalk;
        bool back = false;
    };

    // A runner ahead of a walk: the node it stands on, and the steps left to
    // the end of its span.
    struct Runner {
        Node* node = nullptr;
        int left = 0;
    };

public:
    FenceIndex() noexcept = default;
    FenceIndex(const FenceIndex&) = delete;
    FenceIndex& operator=(const FenceIndex&) = delete;
    ~FenceIndex() { FreeTree(); }

    // Exchanges the indexes of two lists that exchange their nodes.
    void Swap(FenceIndex& other) noexcept
    {
        std::swap(root, other.root);
        std::swap(first, other.first);
        std::swap(last, other.last);
        std::swap(height, other.height);
        std::swap(stale, other.stale);
        std::swap(searched, other.searched);
        std::swap(searchedKey, other.searchedKey);
        std::swap(found, other.found);
        std::swap(finger, other.finger);
        std::swap(run, other.run);
        std::swap(visited, other.visited);
        std::swap(walk, other.walk);
        std::swap(walkNext, other.walkNext);
        std::swap(runners, other.runners);
        std::swap(turn, other.turn);
        std::swap(ahead, other.ahead);
        std::swap(passed, other.passed);
        std::swap(started, other.started);
        std::swap(scattered, other.scattered);
        std::swap(walking, other.walking);
    }

    // The first node from head on whose key is not less than key, or null
    // when every key is less. head is the list's head (null when empty).
    // Writes nothing, so that any number of threads may search at once
    // while nobody changes the list: no finger, no kept path, and a stale
    // index is not built anew (the search walks from head instead).
    Node* LowerBound(Node* head, const K& key) const noexcept
    {
        Place at;
        int walked = 0;
        return Descend(head, key, at, walked);
    }

    // As LowerBound, but it tries the finger first, builds a stale index
    // anew, keeps the path to the fence for Inserted or Removing to use when
    // the list changes at the node found, and makes an exact find the
    // finger.
    KEYROW_FENCE_OUT_OF_LINE Node* Search(Node* head, const K& key) noexcept
    {
        if (Node* hit = Near(key)) {
            return hit;
        }
        searched.depth = 0;
        if (head == nullptr) {
            return nullptr;
        }
        if (stale) {
            Rebuild(head);
        }
        int walked = 0;
        Node* at = Descend(head, key, searched, walked);
        visited = walked;
        Found(key, at);
        if (at != nullptr && Links::Key(at) == key) {
            Point(at);
        }
        return at;
    }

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

    // A walk along the list from head begins. A walk over nodes scattered
    // in memory would wait for each node in turn, since only the one before
    // tells where it is; but every fence is a place in the list known
    // beforehand. So while the index stays as it is, runners go ahead of
    // the walk, each along the span of a fence a few fences on, fetching
    // every node: kRunners of them take a step in turn, one a step of the
    // walk, each along a node fetched kRunners steps before, so that many
    // nodes are on their way at once and the walk finds them waiting. Any
    // change to the index ends the walk and the runners, so that they never
    // lead into a block or a node that has gone.
    void WalkFromHead() noexcept
    {
        EndWalk();
        if (stale || root == nullptr) {
            return;
        }
        walking = true;
        EdgePath(false, walk);
        WalkOn();
    }

    // The walk has stepped to node: when that is the fence it waited for,
    // it moves on to the next; and one runner takes its step. Constant
    // time: a few comparisons and one node read a step, and a step through
    // the tree a fence.
    void Walked(const Node* node) noexcept
    {
        if (node == walkNext) {
            WalkOn();
        }
        if (!scattered) {
            return;
        }
        Runner& runner = runners[turn];
        turn = (turn + 1) % kRunners;
        if (runner.left > 0) {
            Node* step = Links::Next(runner.node);
            runner.node = step;
            runner.left = step == nullptr ? 0 : runner.left - 1;
            FetchNode(step);
        } else if (ahead.depth > 0 && passed + kLead > started) {
            Start(runner);
        }
    }

    // fresh was linked just before the node `before`, neither at the head
    // nor after the tail.
    KEYROW_FENCE_OUT_OF_LINE void Inserted(Node* fresh, Node* before) noexcept
    {
        EndWalk();
        Place at;
        if (!PlaceOf(Links::Key(fresh), before, at)) {
            return;
        }
        Block* leaf = at.path[0];
        const int s = at.slot[0];
        const int span = leaf->Span(s) + 1;
        if (span <= kMaxSpan) {
            leaf->Span(s) = static_cast<std::uint8_t>(span);
            return;
        }
        // A neighbour in the same leaf with room takes the node at the
        // boundary over, so that spans stay near full and fences few. The
        // first fence of the list never moves off the head. The boundary
        // that the search walked from is tried first: its nodes are in
        // cache, where the other boundary's would each be a wait on memory
        // when the nodes lie scattered.
        const bool toNext = s + 1 < leaf->count && leaf->Span(s + 1) < kMaxSpan;
        const bool toPrevious = s > 0 && leaf->Span(s - 1) < kMaxSpan;
        if (toNext && (at.back || !toPrevious)) {
            Node* last = Links::Prev(NodeAt(leaf, s + 1));
            Move(leaf, s + 1, last);
            ++leaf->Span(s + 1);
            return;
        }
        if (toPrevious) {
            Move(leaf, s, Links::Next(NodeAt(leaf, s)));
            ++leaf->Span(s - 1);
            return;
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
        if (at.reached != kNoWalk) {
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
        InsertEntry(at, s + 1, Links::Key(split), split, span - cut);
    }

    // fresh was linked after the tail, or as the only node of an empty list.
    void Appended(Node* fresh) noexcept
    {
        EndWalk();
        searched.depth = 0;
        if (stale) {
            return;
        }
        if (root != nullptr && last->Span(last->count - 1) < kMaxSpan) {
            ++last->Span(last->count - 1);
            return;
        }
        AppendEntry(Links::Key(fresh), fresh, 1);
    }

    // fresh was linked before the head of a non-empty list.
    void Prepended(Node* fresh) noexcept
    {
        EndWalk();
        searched.depth = 0;
        if (stale || root == nullptr) {
            return;
        }
        // The head is the first fence; it moves to fresh while its span has
        // room. Separators never read the first key of a block, so nothing
        // above the first leaf changes.
        if (first->Span(0) < kMaxSpan) {
            first->Key(0) = Links::Key(fresh);
            first->Item(0) = fresh;
            ++first->Span(0);
            return;
        }
        PrependEntry(fresh);
    }

    // node, neither head nor tail, is about to be unlinked.
    KEYROW_FENCE_OUT_OF_LINE void Removing(Node* node) noexcept
    {
        EndWalk();
        Forget(node);
        Place at;
        if (PlaceOf(Links::Key(node), node, at)) {
            Shrink(at, node);
        }
    }

    // The head, or the tail, is about to be unlinked. Constant time unless
    // the fence it has goes too.
    void RemovingHead(Node* head) noexcept
    {
        EndWalk();
        Forget(head);
        searched.depth = 0;
        if (stale || root == nullptr) {
            return;
        }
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
    void RemovingTail(Node* tail) noexcept
    {
        EndWalk();
        Forget(tail);
        searched.depth = 0;
        if (stale || root == nullptr) {
            return;
        }
        const int s = last->count - 1;
        const int span = last->Span(s) - 1;
        if (span > 0 && (s == 0 || last->Span(s - 1) + span > kMaxSpan / 2)) {
            last->Span(s) = static_cast<std::uint8_t>(span);
            return;
        }
        ShrinkEdge(true, tail);
    }

    // Every node is about to go: frees the blocks. The index is then up to
    // date with an empty list.
    void Clear() noexcept
    {
        FreeTree();
        stale = false;
    }

private:
    friend struct FenceIndexAccess;

    // The search itself: the first node from head on whose key is not
    // less than key, with the path to its fence in at (depth 0 without an
    // index) and the nodes whose keys it read in walked.
    //
    // Between two fences of one leaf the walk goes forward from the first
    // or back from the second, whichever key lies nearer, so that it visits
    // about a quarter of a span on average. When the nodes between lie
    // close together in memory, as a list built in order leaves them, they
    // are fetched all at once before the walk.
    Node* Descend(Node* head, const K& key, Place& at, int& walked) const noexcept
    {
        at.depth = 0;
        if (head == nullptr) {
            walked = 0;
            return nullptr;
        }
        Node* node = head;
        if (Locate(key, at)) {
            Block* block = at.path[0];
            const int s = at.slot[0];
            node = NodeAt(block, s);
            if (s + 1 < block->count) {
                const int span = block->Span(s);
                Node* end = NodeAt(block, s + 1);
                Prefetch(node, end, span);
                if (NearerTheEnd(block->Key(s), key, block->Key(s + 1))) {
                    int back = 0;
                    for (node = end; back < span; ++back) {
                        Node* before = Links::Prev(node);
                        if (Links::Key(before) < key) {
                            break;
                        }
                        node = before;
                    }
                    walked = back + 1;
                    at.reached = static_cast<std::uint8_t>(span - back);
                    at.back = true;
                    return node;
                }
            }
        }
        int steps = 0;
        while (node != nullptr && Links::Key(node) < key) {
            node = Links::Next(node);
            ++steps;
        }
        walked = steps + 1;
        at.reached = at.depth > 0 ? static_cast<std::uint8_t>(steps) : kNoWalk;
        at.back = false;
        return node;
    }

    // Forgets everything, to be built anew from the list when next needed.
    void Drop() noexcept
    {
        FreeTree();
        stale = true;
    }

    // A leaf holds fences: keys, nodes, spans. An inner block holds, for
    // each child, the smallest key below it (unread for the first child)
    // and the child; its spans go unused.
    //
    // The entries lie at start .. start + count - 1 of the arrays, with the
    // room before and after them, so that a new entry moves only the fewer
    // of the entries on either side of it, and a run of new first entries
    // (a list built downwards) moves them only now and then (see Open).
    // Slots count from start.
    struct Block {
        K keys[kFanout];
        void* items[kFanout];
        std::uint8_t spans[kFanout];
        std::uint16_t count;
        std::uint16_t start;

        K& Key(int s) noexcept { return keys[start + s]; }
        const K& Key(int s) const noexcept { return keys[start + s]; }
        void*& Item(int s) noexcept { return items[start + s]; }
        void* Item(int s) const noexcept { return items[start + s]; }
        std::uint8_t& Span(int s) noexcept { return spans[start + s]; }
        std::uint8_t Span(int s) const noexcept { return spans[start + s]; }
    };
    static_assert(kMaxSpan < kNoWalk, "spans, and places in a span, are stored in a byte");
    static_assert(std::is_trivially_copyable_v<K>, "keys are moved with memmove");

    static Block* Child(const Block* block, int s) noexcept { return static_cast<Block*>(block->Item(s)); }
    static Node* NodeAt(const Block* block, int s) noexcept { return static_cast<Node*>(block->Item(s)); }

    // The last slot whose key is not greater than key; slot 0 when none is,
    // so that the first key of a block is never read.
    static int Search(const Block* block, const K& key) noexcept
    {
        // A pointer rather than an index steps down, so that each probe's
        // address is one addition from the last probe's.
        const K* const keys = block->keys + block->start;
        const K* low = keys;
        int n = block->count;
        while (n > 1) {
            const int half = n / 2;
            if (!(key < low[half])) {
                low += half;
            }
            n -= half;
        }
        return static_cast<int>(low - keys);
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
        const auto a = reinterpret_cast<std::uintptr_t>(from);
        const auto b = reinterpret_cast<std::uintptr_t>(to);
        for (std::uintptr_t line = std::min(a, b); line < std::max(a, b) + sizeof(Node); line += 64) {
            Fetch(line);
        }
        return true;
    }

    static Block* NewBlock() noexcept
    {
        if (refuseIndexBlock != nullptr && refuseIndexBlock()) {
            return nullptr;
        }
        try {
            Block* block = new Block;
            block->count = 0;
            block->start = 0;
            return block;
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }

    // Copies n entries (none for n = 0) from array index `from` of source
    // to array index `to` of target; within one block the two may overlap.
    static void CopyEntries(const Block* source, int from, Block* target, int to, int n) noexcept
    {
        if (n <= 0) {
            return;
        }
        std::memmove(&target->keys[to], &source->keys[from], sizeof(K) * n);
        std::memmove(&target->items[to], &source->items[from], sizeof(void*) * n);
        std::memmove(&target->spans[to], &source->spans[from], n);
    }

    // Moves n entries of a block from array index `from` to `to`, either
    // way.
    static void Shift(Block* block, int from, int to, int n) noexcept
    {
        CopyEntries(block, from, block, to, n);
    }

    // Makes room for an entry at slot at of a block that is not full: the
    // entries before it move down into the room in front when they are no
    // more than those after it, or when there is no room behind; else those
    // after it move up.
    // A new first (or last) entry where there is no room in front (behind)
    // would move every entry by one; they move to the middle of the room
    // instead, for the same cost, so that a run of entries at one end (a
    // list built downwards, say) moves them about log2(kFanout) times while
    // it fills a block instead of at every entry. A leaf filled in order
    // never moves them at all.
    static void Open(Block* block, int at) noexcept
    {
        const int count = block->count;
        int start = block->start;
        if (at == count && start + count < kFanout) {
            // A new last entry with room behind, as in a list built in
            // order: nothing moves.
            ++block->count;
            return;
        }
        if (count > 0 && ((at == 0 && start == 0) || (at == count && start + count == kFanout))) {
            const int middle = (kFanout - count + (at == 0 ? 1 : 0)) / 2;
            Shift(block, start, middle, count);
            start = middle;
        }
        if (start > 0 && (at <= count - at || start + count == kFanout)) {
            Shift(block, start, start - 1, at);
            --start;
        } else {
            Shift(block, start + at, start + at + 1, count - at);
        }
        block->start = static_cast<std::uint16_t>(start);
        ++block->count;
    }

    // Takes out the entry at slot at, moving the fewer entries of the two
    // sides.
    static void Close(Block* block, int at) noexcept
    {
        const int start = block->start;
        const int after = block->count - at - 1;
        if (at < after) {
            Shift(block, start, start + 1, at);
            ++block->start;
        } else {
            Shift(block, start + at + 1, start + at, after);
        }
        --block->count;
    }

    // Moves the entries from slot `from` on to the end of `to`, which has
    // room behind for them.
    static void MoveTail(Block* source, int from, Block* to) noexcept
    {
        const int move = source->count - from;
        CopyEntries(source, source->start + from, to, to->start + to->count, move);
        to->count = static_cast<std::uint16_t>(to->count + move);
        source->count = static_cast<std::uint16_t>(from);
    }

    // The fence at slot `at` (not the first of its leaf) is now node.
    static void Move(Block* leaf, int at, Node* node) noexcept
    {
        leaf->Key(at) = Links::Key(node);
        leaf->Item(at) = node;
    }

    static void Put(Block* block, int at, const K& key, void* item, int span) noexcept
    {
        Open(block, at);
        block->Key(at) = key;
        block->Item(at) = item;
        block->Span(at) = static_cast<std::uint8_t>(span);
    }

    // The path to the last fence whose key is not greater than key (the
    // first fence when none is); false when there is no tree.
    bool Locate(const K& key, Place& at) const noexcept
    {
        at.reached = kNoWalk;
        if (root == nullptr) {
            at.depth = 0;
            return false;
        }
        Block* block = root;
        for (int level = height - 1;; --level) {
            const int s = Search(block, key);
            at.path[level] = block;
            at.slot[level] = s;
            if (level == 0) {
                break;
            }
            block = Child(block, s);
            FetchKeys(block);
        }
        at.depth = height;
        return true;
    }

    // Asks at once for the lines of a block that a search reads, its count
    // and start and its keys, which a binary search would otherwise fetch
    // one after the other, each probe waiting for the last.
    static void FetchKeys(const Block* block) noexcept
    {
        Fetch(&block->count);
        const char* keys = reinterpret_cast<const char*>(block->keys);
        for (std::size_t line = 0; line < sizeof(block->keys); line += 64) {
            Fetch(keys + line);
        }
    }

    // The path for a change at node, of key: the last search's when it
    // found node for key, else a new one. Every use changes the index, so
    // the last search's path is spent. False when the index is stale or
    // empty.
    bool PlaceOf(const K& key, const Node* node, Place& at) noexcept
    {
        if (stale) {
            return false;
        }
        if (searched.depth > 0 && found == node && searchedKey == key) {
            at = searched;
            searched.depth = 0;
            return true;
        }
        searched.depth = 0;
        return Locate(key, at);
    }

    void Found(const K& key, const Node* node) noexcept
    {
        found = node;
        searchedKey = key;
    }

    // The path along the first (or the last) child at every level.
    void EdgePath(bool rightmost, Place& at) const noexcept
    {
        Block* block = root;
        for (int level = height - 1;; --level) {
            int s = rightmost ? block->count - 1 : 0;
            at.path[level] = block;
            at.slot[level] = s;
            if (level == 0) {
                break;
            }
            block = Child(block, s);
        }
        at.depth = height;
    }

    // Puts an entry into the leaf of at's path at slot `at_slot`, splitting
    // full blocks up the path. Every block it needs is allocated before
    // anything moves; when one cannot be, the index is dropped.
    void InsertEntry(Place& at, int at_slot, const K& key, void* item, int span) noexcept
    {
        if (height > 1 && at.path[0]->count == kFanout && Lend(at, at_slot, key, item, span)) {
            return;
        }
        int full = 0;
        while (full < height && at.path[full]->count == kFanout) {
            ++full;
        }
        const bool grows = full == height;
        if (grows && height == kMaxHeight) {
            Drop();
            return;
        }
        Block* spare[kMaxHeight + 1] = {};
        const int needed = full + (grows ? 1 : 0);
        for (int i = 0; i < needed; ++i) {
            spare[i] = NewBlock();
            if (spare[i] == nullptr) {
                for (int j = 0; j < i; ++j) {
                    delete spare[j];
                }
                Drop();
                return;
            }
        }
        K carryKey = key;
        void* carry = item;
        int carrySpan = span;
        int slot = at_slot;
        for (int level = 0;; ++level) {
            Block* block = at.path[level];
            if (block->count < kFanout) {
                Put(block, slot, carryKey, carry, carrySpan);
                if (slot == 0) {
                    NewFirstKey(at, level, carryKey);
                }
                return;
            }
            // Split: a new right sibling. At either end the new entry goes
            // alone into a block of its own, so that ascending and
            // descending runs leave full blocks behind.
            Block* right = spare[level];
            if (slot == kFanout) {
                Put(right, 0, carryKey, carry, carrySpan);
            } else if (slot == 0) {
                MoveTail(block, 0, right);
                Put(block, 0, carryKey, carry, carrySpan);
            } else {
                MoveTail(block, kFanout / 2, right);
                if (slot <= kFanout / 2) {
                    Put(block, slot, carryKey, carry, carrySpan);
                } else {
                    Put(right, slot - kFanout / 2, carryKey, carry, carrySpan);
                }
            }
            if (level == 0 && block == last) {
                last = right;
            }
            if (slot == 0) {
                NewFirstKey(at, level, block->Key(0));
            }
            carryKey = right->Key(0);
            carry = right;
            carrySpan = 0;
            if (level + 1 == height) {
                // The root split: a new root above both halves.
                Block* top = spare[level + 1];
                Put(top, 0, block->Key(0), block, 0);
                Put(top, 1, carryKey, carry, 0);
                root = top;
                ++height;
                return;
            }
            slot = at.slot[level + 1] + 1;
        }
    }

    // A full leaf passes its last entry to its right sibling, or its first
    // to its left one, when that sibling has room, and the new entry then
    // goes in without a split: leaves filled in random order stay fuller.
    static bool Lend(Place& at, int slot, const K& key, void* item, int span) noexcept
    {
        Block* leaf = at.path[0];
        Block* parent = at.path[1];
        const int p = at.slot[1];
        if (p + 1 < parent->count && Child(parent, p + 1)->count < kFanout) {
            Block* right = Child(parent, p + 1);
            if (slot == kFanout) {
                Put(right, 0, key, item, span);
            } else {
                const int end = kFanout - 1;
                Put(right, 0, leaf->Key(end), leaf->Item(end), leaf->Span(end));
                --leaf->count;
                Put(leaf, slot, key, item, span);
                if (slot == 0) {
                    NewFirstKey(at, 0, leaf->Key(0));
                }
            }
            parent->Key(p + 1) = right->Key(0);
            return true;
        }
        if (p > 0 && Child(parent, p - 1)->count < kFanout) {
            Block* left = Child(parent, p - 1);
            if (slot == 0) {
                Put(left, left->count, key, item, span);
            } else {
                Put(left, left->count, leaf->Key(0), leaf->Item(0), leaf->Span(0));
                Close(leaf, 0);
                Put(leaf, slot - 1, key, item, span);
                parent->Key(p) = leaf->Key(0);
            }
            return true;
        }
        return false;
    }

    // The smallest key below path[level] is now key: the separators above it
    // follow, up to the first level where it is not the first child.
    static void NewFirstKey(const Place& at, int level, const K& key) noexcept
    {
        for (int up = level + 1; up < at.depth; ++up) {
            at.path[up]->Key(at.slot[up]) = key;
            if (at.slot[up] != 0) {
                return;
            }
        }
    }

    KEYROW_FENCE_OUT_OF_LINE void PrependEntry(Node* fresh) noexcept
    {
        // Separators never read the first key of a block, so a first leaf
        // with room takes the new first fence without a change above it.
        if (first->count < kFanout) {
            Put(first, 0, Links::Key(fresh), fresh, 1);
            return;
        }
        Place at;
        EdgePath(false, at);
        InsertEntry(at, 0, Links::Key(fresh), fresh, 1);
    }

    // node, at the head or the tail, is about to go, and with it a fence or
    // a span that merges.
    KEYROW_FENCE_OUT_OF_LINE void ShrinkEdge(bool rightmost, Node* node) noexcept
    {
        Place at;
        EdgePath(rightmost, at);
        Shrink(at, node);
    }

    KEYROW_FENCE_OUT_OF_LINE void AppendEntry(const K& key, Node* node, int span) noexcept
    {
        if (root == nullptr) {
            Block* leaf = NewBlock();
            if (leaf == nullptr) {
                Drop();
                return;
            }
            Put(leaf, 0, key, node, span);
            root = first = last = leaf;
            height = 1;
            return;
        }
        if (last->count < kFanout) {
            Put(last, last->count, key, node, span);
            return;
        }
        Place at;
        EdgePath(true, at);
        InsertEntry(at, kFanout, key, node, span);
    }

    // node, covered by the fence of at's leaf slot, is about to go.
    void Shrink(Place& at, Node* node) noexcept
    {
        Block* leaf = at.path[0];
        const int s = at.slot[0];
        int span = leaf->Span(s) - 1;
        if (NodeAt(leaf, s) == node) {
            if (span == 0) {
                RemoveEntry(at, 0);
                return;
            }
            // The fence moves on to the next node, which it covers already.
            Node* next = Links::Next(node);
            leaf->Key(s) = Links::Key(next);
            leaf->Item(s) = next;
            if (s == 0) {
                NewFirstKey(at, 0, leaf->Key(0));
            }
        }
        leaf->Span(s) = static_cast<std::uint8_t>(span);
        // Two short neighbours in one leaf become one fence, so that a list
        // that shrinks keeps few fences.
        if (s > 0 && leaf->Span(s - 1) + span <= kMaxSpan / 2) {
            leaf->Span(s - 1) = static_cast<std::uint8_t>(leaf->Span(s - 1) + span);
            RemoveEntry(at, 0);
        } else if (s + 1 < leaf->count && span + leaf->Span(s + 1) <= kMaxSpan / 2) {
            leaf->Span(s) = static_cast<std::uint8_t>(span + leaf->Span(s + 1));
            at.slot[0] = s + 1;
            RemoveEntry(at, 0);
        }
    }

    // Takes the entry at at's slot of `level` out of its block; a block left
    // empty goes too, and so does a root left with one child.
    void RemoveEntry(Place& at, int level) noexcept
    {
        for (;; ++level) {
            Block* block = at.path[level];
            const int s = at.slot[level];
            Close(block, s);
            if (block->count > 0) {
                if (s == 0) {
                    NewFirstKey(at, level, block->Key(0));
                }
                break;
            }
            if (level + 1 == height) {
                // The last entry of the whole tree.
                delete block;
                root = first = last = nullptr;
                height = 0;
                return;
            }
            delete block;
        }
        while (height > 1 && root->count == 1) {
            Block* only = Child(root, 0);
            delete root;
            root = only;
            --height;
        }
        Place edge;
        EdgePath(false, edge);
        first = edge.path[0];
        EdgePath(true, edge);
        last = edge.path[0];
    }

    // Builds the index from the list, one fence every kMaxSpan nodes.
    void Rebuild(Node* head) noexcept
    {
        FreeTree();
        stale = false;
        for (Node* node = head; node != nullptr && !stale; node = Links::Next(node)) {
            Appended(node);
        }
    }

    void Forget(const Node* node) noexcept
    {
        if (finger == node) {
            finger = nullptr;
        }
    }

    // Every change to the index calls this: one test while no walk goes
    // on.
    void EndWalk() noexcept
    {
        if (walking) {
            StopWalk();
        }
    }

    KEYROW_FENCE_OUT_OF_LINE void StopWalk() noexcept
    {
        walking = false;
        walk.depth = 0;
        walkNext = nullptr;
        ahead.depth = 0;
        for (Runner& runner : runners) {
            runner.left = 0;
        }
        passed = 0;
        started = 0;
        scattered = false;
    }

    // Asks for every line of a node that a walk reads or writes (its
    // reference count, links and key).
    static void FetchNode(const Node* node) noexcept
    {
        const char* bytes = reinterpret_cast<const char*>(node);
        Fetch<true>(bytes);
        Fetch<true>(bytes + sizeof(Node) - 1);
    }

    // Moves a path on to the next fence; false past the last.
    static bool StepOn(Place& at) noexcept
    {
        if (at.slot[0] + 1 < at.path[0]->count) {
            ++at.slot[0];
            return true;
        }
        return StepRight(at);
    }

    // Moves a path on to the first fence of the next leaf; false past the
    // last leaf.
    static bool StepRight(Place& at) noexcept
    {
        int level = 1;
        while (level < at.depth && at.slot[level] + 1 >= at.path[level]->count) {
            ++level;
        }
        if (level >= at.depth) {
            return false;
        }
        ++at.slot[level];
        for (; level > 0; --level) {
            at.path[level - 1] = Child(at.path[level], at.slot[level]);
            at.slot[level - 1] = 0;
        }
        return true;
    }

    // The walk's fence is reached: the next fence becomes the one awaited.
    // Past the last fence the walk ends.
    KEYROW_FENCE_OUT_OF_LINE void WalkOn() noexcept
    {
        walkNext = nullptr;
        if (walk.depth == 0) {
            return;
        }
        ++passed;
        const Node* reached = NodeAt(walk.path[0], walk.slot[0]);
        const int span = walk.path[0]->Span(walk.slot[0]);
        if (!StepOn(walk)) {
            walk.depth = 0;
            return;
        }
        walkNext = NodeAt(walk.path[0], walk.slot[0]);
        // Runners only where the nodes lie scattered: along a span that
        // lies together, the fetch a step ahead is enough, and a runner
        // would only wait for what is on its way already. Runners that
        // start again set out from where the walk is.
        const bool wasScattered = scattered;
        scattered = !Together(reached, walkNext, span);
        if (scattered && !wasScattered && started < passed) {
            ahead = walk;
            started = passed;
        }
    }

    // A runner sets out from the next fence ahead, along its span; or, when
    // the span lies together in memory, all of it is fetched at once and
    // the runner stays where it is (it would only wait for what is already
    // on its way).
    KEYROW_FENCE_OUT_OF_LINE void Start(Runner& runner) noexcept
    {
        const Block* leaf = ahead.path[0];
        const int s = ahead.slot[0];
        Node* from = NodeAt(leaf, s);
        const int span = leaf->Span(s);
        ++started;
        if (!StepOn(ahead)) {
            ahead.depth = 0;
        } else if (Prefetch(from, NodeAt(ahead.path[0], ahead.slot[0]), span)) {
            return;
        }
        runner.node = from;
        runner.left = span - 1;
        FetchNode(from);
    }

    static void FreeBlock(Block* block, int height) noexcept
    {
        if (height > 1) {
            for (int i = 0; i < block->count; ++i) {
                FreeBlock(Child(block, i), height - 1);
            }
        }
        delete block;
    }

    void FreeTree() noexcept
    {
        EndWalk();
        searched.depth = 0;
        if (root != nullptr) {
            FreeBlock(root, height);
        }
        root = first = last = nullptr;
        height = 0;
        finger = nullptr;
    }

    Block* root = nullptr;
    Block* first = nullptr;  // the leftmost leaf
    Block* last = nullptr;   // the rightmost leaf
    int height = 0;          // levels, leaves included; 0 without a root
    bool stale = false;
    // The last search: its path (depth 0 once spent), key and result.
    Place searched{};
    K searchedKey{};
    const Node* found = nullptr;
    // The node found last, and whether the search before found one of its
    // neighbours.
    Node* finger = nullptr;
    bool run = true;
    // A walk along the list: the path to the fence it awaits, and that
    // fence's node (null when no walk goes on).
    Place walk{};
    const Node* walkNext = nullptr;
    // Runners ahead of the walk; whose turn it is; the path to the fence where
    // the next one starts (depth 0 past the last), and how many fences the
    // walk has passed and the runners have started from, so that runners
    // stay no more than kLead fences ahead, where what they fetch is still
    // in the cache when the walk arrives.
    static constexpr int kRunners = 8;
    static constexpr long kLead = 2L * kRunners;
    Runner runners[kRunners]{};
    unsigned turn = 0;
    Place ahead{};
    long passed = 0;
    long started = 0;
    bool scattered = false;  // whether the walk's span lies scattered
    bool walking = false;    // whether any of the above is set
    // Nodes whose keys the last walk read, for the tests to watch.
    int visited = 0;
};

}  // namespace keyrow::detail

#undef KEYROW_FENCE_OUT_OF_LINE

#endif  // KEYROW_SPARSE_FENCE_INDEX_HPP
