// FenceTree: a B+ tree of fixed-size blocks holding sorted entries (a key,
// an item and a byte of span each), the part of the fence index that knows
// nothing of the list. Its leaves hold the fences; what a fence's item and
// span mean is FenceSpans' business.
//
// Invariants (Verify checks them):
//   T1. root is null exactly when height is 0, and then first and last are
//       null too; otherwise every path from root to a leaf has height
//       blocks.
//   T2. No block is empty, and a block's entries lie within its arrays:
//       start + count <= capacity. Every block holds kFanout entries but
//       the root of a one-leaf tree, which holds kFirstLeaf, or twice as
//       many, and so on up to kFanout, or kOneLeaf, so that a short list's
//       fences take a block sized for them.
//   T3. In an inner block, the key of every entry but the first is the
//       smallest key below that child (the first key of a block is never
//       read, so it may be anything).
//   T4. first and last are the leftmost and the rightmost leaf.
//   T5. Keys ascend across the leaves, in tree order.
//
// What it expects of its caller: keys inserted keep T5 (the caller finds the
// slot with Locate); a Place handed to a change is a path that Locate or
// EdgePath made after the tree's last change; items are opaque.
//
// Costs: Locate and EdgePath descend the height, O(log n) blocks, each a
// search of one block (a count of at most kCounted keys, or halving down
// to a run of at most kCountedRun keys and a count of those). Put
// into a block moves the fewer of the entries on the two sides of the
// slot. InsertEntry and RemoveEntry cost O(height) blocks, amortized
// constant beyond the descent; InsertEntry allocates at most height + 1
// blocks (kOneLeaf / kFanout + 2 when it deals out a one-leaf root), all
// before anything moves, and reports false, having changed nothing, when
// one cannot be had. GrowLast and GrowFirst take constant time and
// allocate nothing.
#ifndef KEYROW_SPARSE_DETAIL_FENCE_TREE_HPP
#define KEYROW_SPARSE_DETAIL_FENCE_TREE_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>

#include "keyrow/sparse/detail/machine.hpp"

namespace keyrow::detail {

template <class K>
class FenceTree {
public:
    // Entries per block, for leaves (fences) and inner blocks alike.
    static constexpr int kFanout = 64;
    // Entries of the first leaf; a one-leaf tree's root doubles until it
    // holds kFanout, then grows to kOneLeaf at once, and only then does the
    // tree grow a level, its entries dealt out to leaves of kFanout. A
    // search of a small tree so descends no level: in one block whose lines
    // are in cache, eight probes cost less than the child's load and a
    // level's probes. The step straight to kOneLeaf spares the block in
    // between, which every list that grows past it would have allocated and
    // freed.
    static constexpr int kFirstLeaf = 8;
    static constexpr int kOneLeaf = 4 * kFanout;
    // Blocks of up to this many entries are searched by counting the keys
    // not above the key, with no branch on any of them: a binary search of
    // so few waits for one probe after another.
    static constexpr int kCounted = 32;
    // Larger blocks are halved until a run of at most this many keys is
    // left, which is counted: the last halvings, each waiting on the probe
    // before, cost more than a count of so few keys, which waits on none.
    static constexpr int kCountedRun = 16;
    // Enough levels for more fences than an int32 count of nodes gives.
    static constexpr int kMaxHeight = 8;
    // A path's place in its span when no walk made it.
    static constexpr std::uint8_t kNoWalk = 255;

    // A leaf holds entries of key, item and span. An inner block holds, for
    // each child, the smallest key below it (unread for the first child)
    // and the child; its spans go unused.
    //
    // The entries lie at start .. start + count - 1 of the arrays, with the
    // room before and after them, so that a new entry moves only the fewer
    // of the entries on either side of it, and a run of new first entries
    // (a list built downwards) moves them only now and then (see Open).
    // Slots count from start.
    //
    // A block is its header followed by its arrays, sized for its capacity:
    // spans, then items, then keys.
    struct alignas(alignof(void*) > alignof(K) ? alignof(void*) : alignof(K)) Block {
        std::uint16_t count = 0;
        std::uint16_t start = 0;
        std::uint16_t capacity = 0;

        std::uint8_t* Spans() noexcept { return reinterpret_cast<std::uint8_t*>(this + 1); }
        const std::uint8_t* Spans() const noexcept { return reinterpret_cast<const std::uint8_t*>(this + 1); }
        void** Items() noexcept { return reinterpret_cast<void**>(Spans() + capacity); }
        void* const* Items() const noexcept { return reinterpret_cast<void* const*>(Spans() + capacity); }
        K* Keys() noexcept { return reinterpret_cast<K*>(Items() + capacity); }
        const K* Keys() const noexcept { return reinterpret_cast<const K*>(Items() + capacity); }

        K& Key(int s) noexcept { return Keys()[start + s]; }
        const K& Key(int s) const noexcept { return Keys()[start + s]; }
        void*& Item(int s) noexcept { return Items()[start + s]; }
        void* Item(int s) const noexcept { return Items()[start + s]; }
        std::uint8_t& Span(int s) noexcept { return Spans()[start + s]; }
        std::uint8_t Span(int s) const noexcept { return Spans()[start + s]; }
    };
    static_assert(kFirstLeaf % alignof(void*) == 0 && sizeof(Block) % alignof(void*) == 0 &&
                      kFirstLeaf * sizeof(void*) % alignof(K) == 0,
                  "the items follow the spans aligned, and the keys the items");

    // The bytes of a block of capacity entries.
    static constexpr std::size_t BlockBytes(int capacity) noexcept
    {
        return sizeof(Block) + static_cast<std::size_t>(capacity) * (sizeof(void*) + sizeof(K) + 1);
    }

    // A block for capacity entries, or null when memory is short (or the
    // test seam refuses it).
    static Block* NewBlock(int capacity) noexcept
    {
        void* raw = NewIndexBytes(BlockBytes(capacity));
        if (raw == nullptr) {
            return nullptr;
        }
        Block* block = new (raw) Block;
        block->capacity = static_cast<std::uint16_t>(capacity);
        const auto n = static_cast<std::size_t>(capacity);
        std::uninitialized_default_construct_n(block->Items(), n);
        std::uninitialized_default_construct_n(block->Keys(), n);
        std::uninitialized_default_construct_n(block->Spans(), n);
        return block;
    }

    static void DeleteBlock(Block* block) noexcept
    {
        block->~Block();
        ::operator delete(block);
    }
    static_assert(std::is_trivially_copyable_v<K>, "keys are moved with memmove");

    // A path from the root to one entry of a leaf: the block and slot at
    // every level, the leaf first.
    struct Place {
        Block* path[kMaxHeight];
        int slot[kMaxHeight];
        int depth = 0;  // levels recorded; 0 for no path
        // How the search that made the path walked to its node: the node's
        // place in the fence's span (0 for the fence itself, the span for
        // the next fence), or kNoWalk when no walk made the path; and whether
        // it walked back from the next fence. The nodes it passed are the
        // ones in cache, where a change that follows had better look.
        std::uint8_t reached = kNoWalk;
        bool back = false;
    };

    FenceTree() noexcept = default;
    FenceTree(const FenceTree&) = delete;
    FenceTree& operator=(const FenceTree&) = delete;
    ~FenceTree() { Free(); }

    bool Empty() const noexcept { return root == nullptr; }
    Block* First() const noexcept { return first; }
    Block* Last() const noexcept { return last; }
    int Height() const noexcept { return height; }

    static Block* Child(const Block* block, int s) noexcept { return static_cast<Block*>(block->Item(s)); }

    // The path to the last entry whose key is not greater than key (the
    // first entry when none is); false when there is no tree.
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

    // The path along the first (or the last) child at every level; the
    // tree must not be empty.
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
        at.reached = kNoWalk;
    }

    // Moves a path on to the next leaf entry; false past the last.
    static bool StepOn(Place& at) noexcept
    {
        if (at.slot[0] + 1 < at.path[0]->count) {
            ++at.slot[0];
            return true;
        }
        return StepRight(at);
    }

    // Puts an entry into the leaf of at's path at slot `at_slot`, splitting
    // full blocks up the path (a full one-leaf root grows instead, or is
    // dealt out to leaves). Every block it needs is allocated before
    // anything moves; false, with nothing changed, when one cannot be (or
    // the tree is as high as it may grow).
    KEYROW_FENCE_OUT_OF_LINE bool InsertEntry(Place& at, int at_slot, const K& key, void* item,
                                              int span) noexcept
    {
        if (height == 1 && root->count == root->capacity) {
            const bool grown = root->capacity < kOneLeaf ? GrowRoot(at) : DealRoot(at, at_slot);
            if (!grown) {
                return false;
            }
        }
        if (height > 1 && at.path[0]->count == kFanout && Lend(at, at_slot, key, item, span)) {
            return true;
        }
        int full = 0;
        while (full < height && at.path[full]->count == at.path[full]->capacity) {
            ++full;
        }
        const bool grows = full == height;
        if (grows && height == kMaxHeight) {
            return false;
        }
        Block* spare[kMaxHeight + 1] = {};
        const int needed = full + (grows ? 1 : 0);
        for (int i = 0; i < needed; ++i) {
            spare[i] = NewBlock(kFanout);
            if (spare[i] == nullptr) {
                for (int j = 0; j < i; ++j) {
                    DeleteBlock(spare[j]);
                }
                return false;
            }
        }
        K carryKey = key;
        void* carry = item;
        int carrySpan = span;
        int slot = at_slot;
        for (int level = 0;; ++level) {
            Block* block = at.path[level];
            if (block->count < block->capacity) {
                Put(block, slot, carryKey, carry, carrySpan);
                if (slot == 0) {
                    NewFirstKey(at, level, carryKey);
                }
                return true;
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
                return true;
            }
            slot = at.slot[level + 1] + 1;
        }
    }

    // A new last entry; false, with nothing changed, when a block cannot be
    // had.
    KEYROW_FENCE_OUT_OF_LINE bool AppendEntry(const K& key, void* item, int span) noexcept
    {
        if (root == nullptr) {
            Block* leaf = NewBlock(kFirstLeaf);
            if (leaf == nullptr) {
                return false;
            }
            Put(leaf, 0, key, item, span);
            root = first = last = leaf;
            height = 1;
            return true;
        }
        if (last->count < last->capacity) {
            Put(last, last->count, key, item, span);
            return true;
        }
        Place at;
        EdgePath(true, at);
        return InsertEntry(at, last->count, key, item, span);
    }

    // A list built in order grows one end span by one node after another,
    // and every most-th node starts a new entry instead. A branch on the
    // span there would be mispredicted at every new entry; these two choose
    // by arithmetic instead, and leave only a block without room to the
    // general path. The slot written beyond a block's entries when the
    // span merely grows is room, which nothing reads.

    // The last entry's span grows by one while it is below most; at most, a
    // new last entry (key, item, span 1) follows it in the last leaf. False,
    // with nothing changed, when the tree is empty or the last leaf has no
    // room behind its entries. Constant time.
    bool GrowLast(const K& key, void* item, int most) noexcept
    {
        Block* const leaf = last;
        if (leaf == nullptr) {
            return false;
        }
        const int count = leaf->count;
        const int end = leaf->start + count;
        if (end >= leaf->capacity) {
            return false;
        }
        std::uint8_t* const spans = leaf->Spans();
        const int span = spans[end - 1];
        const int fresh = span >= most ? 1 : 0;
        leaf->Keys()[end] = key;
        leaf->Items()[end] = item;
        spans[end - 1 + fresh] = static_cast<std::uint8_t>(fresh != 0 ? 1 : span + 1);
        leaf->count = static_cast<std::uint16_t>(count + fresh);
        return true;
    }

    // The first entry becomes (key, item), its span one more, while that
    // is below most; at most, (key, item, span 1) becomes a new first entry
    // before it. Separators never read the first key of a block, so nothing
    // above the first leaf changes. False, with nothing changed, when the
    // tree is empty or the first leaf has no room in front of its entries.
    // Constant time.
    bool GrowFirst(const K& key, void* item, int most) noexcept
    {
        Block* const leaf = first;
        if (leaf == nullptr || leaf->start == 0) {
            return false;
        }
        const int start = leaf->start;
        std::uint8_t* const spans = leaf->Spans();
        const int span = spans[start];
        const int fresh = span >= most ? 1 : 0;
        const int slot = start - fresh;
        leaf->Keys()[slot] = key;
        leaf->Items()[slot] = item;
        spans[slot] = static_cast<std::uint8_t>(fresh != 0 ? 1 : span + 1);
        leaf->start = static_cast<std::uint16_t>(slot);
        leaf->count = static_cast<std::uint16_t>(leaf->count + fresh);
        return true;
    }

    // A new first entry, in a tree that is not empty; as AppendEntry.
    KEYROW_FENCE_OUT_OF_LINE bool PrependEntry(const K& key, void* item, int span) noexcept
    {
        // Separators never read the first key of a block, so a first leaf
        // with room takes the new first entry without a change above it.
        if (first->count < first->capacity) {
            Put(first, 0, key, item, span);
            return true;
        }
        Place at;
        EdgePath(false, at);
        return InsertEntry(at, 0, key, item, span);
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
                DeleteBlock(block);
                root = first = last = nullptr;
                height = 0;
                return;
            }
            DeleteBlock(block);
        }
        while (height > 1 && root->count == 1) {
            Block* only = Child(root, 0);
            DeleteBlock(root);
            root = only;
            --height;
        }
        Place edge;
        EdgePath(false, edge);
        first = edge.path[0];
        EdgePath(true, edge);
        last = edge.path[0];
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

    // Makes this empty tree a copy of source: blocks of the same capacities
    // holding the same keys and spans in the same slots, so that a list
    // copied from the one source covers keeps its fences where they were.
    // The leaves' items are still source's, for the caller to replace.
    // False, with the tree still empty, when a block cannot be had. Linear
    // in source's blocks; allocates as many.
    bool CopyShape(const FenceTree& source) noexcept
    {
        if (source.root == nullptr) {
            return true;
        }
        Block* made = CopyBlock(source.root, source.height);
        if (made == nullptr) {
            return false;
        }
        root = made;
        height = source.height;
        Place edge;
        EdgePath(false, edge);
        first = edge.path[0];
        EdgePath(true, edge);
        last = edge.path[0];
        return true;
    }

    // Frees every block.
    void Free() noexcept
    {
        if (root != nullptr) {
            FreeBlock(root, height);
        }
        root = first = last = nullptr;
        height = 0;
    }

    // Calls visit(const Block&) for every leaf in order, after checking T1
    // to T4; false (naming the fault in *fault) when one does not hold.
    template <class Visit>
    bool Verify(Visit&& visit, const char** fault) const
    {
        if (root == nullptr) {
            if (height != 0 || first != nullptr || last != nullptr) {
                *fault = "T1: an empty tree keeps a height or an edge leaf";
                return false;
            }
            return true;
        }
        const Block* leftmost = nullptr;
        const Block* rightmost = nullptr;
        K smallest{};
        if (!VerifyBlock(root, height, visit, leftmost, rightmost, smallest, fault)) {
            return false;
        }
        if (leftmost != first || rightmost != last) {
            *fault = "T4: the first or last leaf is not where the tree has it";
            return false;
        }
        return true;
    }

private:
    // Moves a path on to the first entry of the next leaf; false past the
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

    // The last slot whose key is not greater than key; slot 0 when none is,
    // so that the first key of a block is never read.
    static int Search(const Block* block, const K& key) noexcept
    {
        // A pointer rather than an index steps down, so that each probe's
        // address is one addition from the last probe's.
        const K* const keys = block->Keys() + block->start;
        int n = block->count;
        // Small blocks count apart from the halving's own count: one loop
        // for both, after a halving skipped, searched a one-leaf tree of a
        // hundred elements a tenth to a quarter slower.
        if (n <= kCounted) {
            int below = 0;
            for (int i = 1; i < n; ++i) {
                below += static_cast<int>(!(key < keys[i]));
            }
            return below;
        }
        const K* low = keys;
        while (n > kCountedRun) {
            const int half = n / 2;
            if (!(key < low[half])) {
                low += half;
            }
            n -= half;
        }
        int below = 0;
        for (int i = 1; i < n; ++i) {
            below += static_cast<int>(!(key < low[i]));
        }
        return static_cast<int>(low - keys) + below;
    }

    // Asks at once for the lines of a block that a search reads, its count
    // and start and its keys, which a binary search would otherwise fetch
    // one after the other, each probe waiting for the last.
    static void FetchKeys(const Block* block) noexcept
    {
        Fetch(&block->count);
        const char* keys = reinterpret_cast<const char*>(block->Keys());
        const std::size_t bytes = sizeof(K) * block->capacity;
        for (std::size_t line = 0; line < bytes; line += 64) {
            Fetch(keys + line);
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
            if (slot == leaf->count) {
                Put(right, 0, key, item, span);
            } else {
                const int end = leaf->count - 1;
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

    // Copies n entries (none for n = 0) from array index `from` of source
    // to array index `to` of target; within one block the two may overlap.
    static void CopyEntries(const Block* source, int from, Block* target, int to, int n) noexcept
    {
        if (n <= 0) {
            return;
        }
        const auto count = static_cast<std::size_t>(n);
        std::memmove(target->Keys() + to, source->Keys() + from, sizeof(K) * count);
        std::memmove(target->Items() + to, source->Items() + from, sizeof(void*) * count);
        std::memmove(target->Spans() + to, source->Spans() + from, count);
    }

    // A one-leaf tree's full root is replaced by a bigger one (twice its
    // capacity, or kOneLeaf from kFanout), its entries in the middle; at, a
    // path into it, follows. False, with nothing changed, when memory is
    // short.
    bool GrowRoot(Place& at) noexcept
    {
        Block* bigger = NewBlock(root->capacity < kFanout ? 2 * root->capacity : kOneLeaf);
        if (bigger == nullptr) {
            return false;
        }
        const int count = root->count;
        const int start = (bigger->capacity - count) / 2;
        CopyEntries(root, root->start, bigger, start, count);
        bigger->start = static_cast<std::uint16_t>(start);
        bigger->count = static_cast<std::uint16_t>(count);
        DeleteBlock(root);
        root = first = last = bigger;
        at.path[0] = bigger;
        return true;
    }

    // A one-leaf tree's full root of kOneLeaf entries is dealt out to new
    // leaves of kFanout, a fifth of each left free, under a new root; at
    // and slot, a path into it and a slot there for an entry to come,
    // follow into the leaf that the entry at slot went to (the end of the
    // last leaf for slot = count). False, with nothing changed, when
    // memory is short.
    bool DealRoot(Place& at, int& slot) noexcept
    {
        constexpr int kMostLeaves = kOneLeaf / kFanout + 1;
        static_assert(kMostLeaves <= kFanout, "the new root holds every leaf");
        const int count = root->count;
        const int leaves = count / kFanout + 1;
        Block* made[kMostLeaves + 1] = {};
        for (int i = 0; i <= leaves; ++i) {
            made[i] = NewBlock(kFanout);
            if (made[i] == nullptr) {
                for (int j = 0; j < i; ++j) {
                    DeleteBlock(made[j]);
                }
                return false;
            }
        }
        Block* const top = made[leaves];
        int leafOfSlot = leaves - 1;
        for (int i = 0, from = 0; i < leaves; ++i) {
            const int to = (i + 1) * count / leaves;
            Block* leaf = made[i];
            const int n = to - from;
            leaf->start = static_cast<std::uint16_t>((kFanout - n) / 2);
            leaf->count = static_cast<std::uint16_t>(n);
            CopyEntries(root, root->start + from, leaf, leaf->start, n);
            Put(top, i, leaf->Key(0), leaf, 0);
            if (from <= slot && slot < to) {
                leafOfSlot = i;
            }
            from = to;
        }
        slot -= leafOfSlot * count / leaves;
        DeleteBlock(root);
        root = top;
        first = made[0];
        last = made[leaves - 1];
        height = 2;
        at.path[0] = made[leafOfSlot];
        at.path[1] = top;
        at.slot[1] = leafOfSlot;
        at.depth = 2;
        return true;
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
        const int capacity = block->capacity;
        int start = block->start;
        if (at == count && start + count < capacity) {
            // A new last entry with room behind, as in a list built in
            // order: nothing moves.
            ++block->count;
            return;
        }
        if (count > 0 && ((at == 0 && start == 0) || (at == count && start + count == capacity))) {
            const int middle = (capacity - count + (at == 0 ? 1 : 0)) / 2;
            Shift(block, start, middle, count);
            start = middle;
        }
        if (start > 0 && (at <= count - at || start + count == capacity)) {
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

    static void Put(Block* block, int at, const K& key, void* item, int span) noexcept
    {
        Open(block, at);
        block->Key(at) = key;
        block->Item(at) = item;
        block->Span(at) = static_cast<std::uint8_t>(span);
    }

    // A copy of source and every block below it (levels of them, source's
    // included), or null, with nothing left allocated, when a block cannot
    // be had.
    static Block* CopyBlock(const Block* source, int levels) noexcept
    {
        Block* block = NewBlock(source->capacity);
        if (block == nullptr) {
            return nullptr;
        }
        block->start = source->start;
        CopyEntries(source, source->start, block, source->start, source->count);
        if (levels == 1) {
            block->count = source->count;
            return block;
        }
        // The count grows with the children copied, so that a failure
        // frees just those.
        for (int i = 0; i < source->count; ++i) {
            Block* child = CopyBlock(Child(source, i), levels - 1);
            if (child == nullptr) {
                FreeBlock(block, levels);
                return nullptr;
            }
            block->Item(i) = child;
            ++block->count;
        }
        return block;
    }

    static void FreeBlock(Block* block, int levels) noexcept
    {
        if (levels > 1) {
            for (int i = 0; i < block->count; ++i) {
                FreeBlock(Child(block, i), levels - 1);
            }
        }
        DeleteBlock(block);
    }

    // T2, T3 and T5 below block, the leaves visited in order; smallest is
    // set to the first key below it, leftmost and rightmost to its edge
    // leaves.
    template <class Visit>
    static bool VerifyBlock(const Block* block, int levels, Visit& visit, const Block*& leftmost,
                            const Block*& rightmost, K& smallest, const char** fault)
    {
        if (block->count == 0) {
            *fault = "T2: an empty block";
            return false;
        }
        if (block->start + block->count > block->capacity) {
            *fault = "T2: a block's entries run past its end";
            return false;
        }
        if (levels == 1) {
            for (int i = 1; i < block->count; ++i) {
                if (!(block->Key(i - 1) < block->Key(i))) {
                    *fault = "T5: the keys of a leaf do not ascend";
                    return false;
                }
            }
            if (rightmost != nullptr && !(rightmost->Key(rightmost->count - 1) < block->Key(0))) {
                *fault = "T5: a leaf's keys do not follow the leaf before";
                return false;
            }
            if (leftmost == nullptr) {
                leftmost = block;
            }
            rightmost = block;
            smallest = block->Key(0);
            visit(*block);
            return true;
        }
        for (int i = 0; i < block->count; ++i) {
            K below{};
            if (!VerifyBlock(Child(block, i), levels - 1, visit, leftmost, rightmost, below, fault)) {
                return false;
            }
            if (i == 0) {
                smallest = below;
            } else if (!(block->Key(i) == below)) {
                *fault = "T3: a separator is not the smallest key below it";
                return false;
            }
        }
        return true;
    }

    Block* root = nullptr;
    Block* first = nullptr;  // the leftmost leaf
    Block* last = nullptr;   // the rightmost leaf
    int height = 0;          // levels, leaves included; 0 without a root
};

}  // namespace keyrow::detail

#endif  // KEYROW_SPARSE_DETAIL_FENCE_TREE_HPP
