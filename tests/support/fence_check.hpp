// Looking inside a FenceIndex: every block, separator, fence and span
// checked against the list that the index describes.
#ifndef KEYROW_TESTS_SUPPORT_FENCE_CHECK_HPP
#define KEYROW_TESTS_SUPPORT_FENCE_CHECK_HPP

#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

#include "keyrow/sparse/fence_index.hpp"

namespace keyrow::detail {

struct FenceIndexAccess {
    template <class Index>
    static bool Stale(const Index& index)
    {
        return index.stale;
    }

    // Nodes whose keys the last search read along the list.
    template <class Index>
    static int Visited(const Index& index)
    {
        return index.visited;
    }

    // The fence that a walk along the list awaits, or null.
    template <class Index>
    static const void* Awaited(const Index& index)
    {
        return index.walkNext;
    }

    // The nodes that runners ahead of a walk stand on, with the steps each
    // has left; runners at rest are left out.
    template <class Node, class Index>
    static std::vector<std::pair<const Node*, int>> Runners(const Index& index)
    {
        std::vector<std::pair<const Node*, int>> active;
        for (const auto& runner : index.runners) {
            if (runner.left > 0) {
                active.emplace_back(runner.node, runner.left);
            }
        }
        return active;
    }

    template <class Index>
    static int Height(const Index& index)
    {
        return index.height;
    }

    template <class Index>
    static int MaxSpan(const Index&)
    {
        return Index::kMaxSpan;
    }

    // The fences in tree order, with their spans, after checking the tree
    // itself: uniform depth, no empty block, each separator the smallest
    // key below it, and the first and last leaves where they are.
    template <class Node, class K, class Index>
    static ::testing::AssertionResult Fences(const Index& index, std::vector<const Node*>& nodes,
                                             std::vector<K>& keys, std::vector<int>& spans)
    {
        nodes.clear();
        keys.clear();
        spans.clear();
        if (index.root == nullptr) {
            if (index.height != 0 || index.first != nullptr || index.last != nullptr) {
                return ::testing::AssertionFailure() << "an empty tree keeps a height or an edge leaf";
            }
            return ::testing::AssertionSuccess();
        }
        std::vector<const typename Index::Block*> leaves;
        ::testing::AssertionResult walked = Walk<K>(index.root, index.height, leaves, nullptr);
        if (!walked) {
            return walked;
        }
        if (leaves.front() != index.first || leaves.back() != index.last) {
            return ::testing::AssertionFailure() << "the first or last leaf is not where the tree has it";
        }
        for (const auto* leaf : leaves) {
            for (int i = 0; i < leaf->count; ++i) {
                nodes.push_back(static_cast<const Node*>(leaf->Item(i)));
                keys.push_back(leaf->Key(i));
                spans.push_back(leaf->Span(i));
            }
        }
        return ::testing::AssertionSuccess();
    }

private:
    // Collects the leaves below block in order; smallest is set to the
    // first key found below it.
    template <class K, class Block>
    static ::testing::AssertionResult Walk(const Block* block, int height, std::vector<const Block*>& leaves,
                                           K* smallest)
    {
        if (block->count == 0) {
            return ::testing::AssertionFailure() << "an empty block at height " << height;
        }
        if (block->start + block->count > static_cast<int>(std::size(block->keys))) {
            return ::testing::AssertionFailure() << "a block's entries run past its end at height " << height;
        }
        if (height == 1) {
            leaves.push_back(block);
            if (smallest != nullptr) {
                *smallest = block->Key(0);
            }
            return ::testing::AssertionSuccess();
        }
        for (int i = 0; i < block->count; ++i) {
            K below{};
            ::testing::AssertionResult child =
                Walk<K>(static_cast<const Block*>(block->Item(i)), height - 1, leaves, &below);
            if (!child) {
                return child;
            }
            if (i == 0 && smallest != nullptr) {
                *smallest = below;
            }
            if (i > 0 && !(block->Key(i) == below)) {
                return ::testing::AssertionFailure()
                       << "separator " << i << " at height " << height << " is not the smallest key below it";
            }
        }
        return ::testing::AssertionSuccess();
    }
};

}  // namespace keyrow::detail

namespace keyrow::testing {

// Makes the index's nth block allocation from now on fail (every one from
// the nth on when sticky), while it lives; counts the attempts.
class RefuseIndexBlocks {
public:
    explicit RefuseIndexBlocks(std::size_t nth, bool sticky = false)
    {
        State() = {nth, sticky, 0};
        detail::refuseIndexBlock = Refuse;
    }
    RefuseIndexBlocks(const RefuseIndexBlocks&) = delete;
    RefuseIndexBlocks& operator=(const RefuseIndexBlocks&) = delete;
    ~RefuseIndexBlocks() { detail::refuseIndexBlock = nullptr; }

    std::size_t Attempts() const { return State().attempts; }

private:
    struct Switch {
        std::size_t nth;
        bool sticky;
        std::size_t attempts;
    };
    static Switch& State()
    {
        static Switch state{};
        return state;
    }
    static bool Refuse() noexcept
    {
        Switch& s = State();
        ++s.attempts;
        return s.attempts == s.nth || (s.sticky && s.attempts > s.nth);
    }
};

// Checks that index describes the list whose nodes, in order, are list:
// unless it is stale, its fences are nodes of the list in list order, with
// their own keys, the first is the head, and each span is the number of
// nodes from its fence to the next (to the end for the last), between 1
// and the largest span.
template <class K, class Node, class Index>
::testing::AssertionResult IndexAgrees(const Index& index, const std::vector<const Node*>& list,
                                       K (*keyOf)(const Node*))
{
    using Access = detail::FenceIndexAccess;
    std::vector<const Node*> nodes;
    std::vector<K> keys;
    std::vector<int> spans;
    ::testing::AssertionResult tree = Access::Fences<Node, K>(index, nodes, keys, spans);
    if (!tree) {
        return tree;
    }
    if (Access::Stale(index)) {
        if (!nodes.empty()) {
            return ::testing::AssertionFailure() << "a stale index keeps fences";
        }
        return ::testing::AssertionSuccess();
    }
    if (list.empty() != nodes.empty()) {
        return ::testing::AssertionFailure() << list.size() << " nodes but " << nodes.size() << " fences";
    }
    std::size_t at = 0;
    for (std::size_t f = 0; f < nodes.size(); ++f) {
        while (at < list.size() && list[at] != nodes[f]) {
            if (f == 0) {
                return ::testing::AssertionFailure() << "the first fence is not the head";
            }
            ++at;
        }
        if (at == list.size()) {
            return ::testing::AssertionFailure()
                   << "fence " << f << " is not a node of the list, or out of order";
        }
        if (!(keyOf(nodes[f]) == keys[f])) {
            return ::testing::AssertionFailure()
                   << "fence " << f << " has key " << keys[f] << " for a node of key " << keyOf(nodes[f]);
        }
        std::size_t end = list.size();
        if (f + 1 < nodes.size()) {
            for (end = at + 1; end < list.size() && list[end] != nodes[f + 1]; ++end) {
            }
        }
        const int span = static_cast<int>(end - at);
        if (spans[f] != span || span < 1 || span > Access::MaxSpan(index)) {
            return ::testing::AssertionFailure() << "fence " << f << " (key " << keys[f] << ") has span "
                                                 << spans[f] << " over " << span << " nodes";
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace keyrow::testing

#endif  // KEYROW_TESTS_SUPPORT_FENCE_CHECK_HPP
