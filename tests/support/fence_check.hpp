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
    // Whether the index has no state: a short list, or one whose index was
    // dropped for want of memory, to be built by the next search.
    template <class Index>
    static bool Stale(const Index& index)
    {
        return index.state == nullptr;
    }

    // Nodes whose keys the last search that kept its path read along the
    // list, as that path tells.
    template <class Index>
    static int Visited(const Index& index)
    {
        if (index.state == nullptr) {
            return 0;
        }
        const auto& at = index.state->finger.Path();
        if (at.depth == 0) {
            return 0;
        }
        const int span = at.path[0]->Span(at.slot[0]);
        return at.back ? span - at.reached + 1 : at.reached + 1;
    }

    // The fence that a walk along the list awaits, or null.
    template <class Index>
    static const void* Awaited(const Index& index)
    {
        return index.state == nullptr || index.state->walk == nullptr ? nullptr
                                                                      : index.state->walk->Awaited();
    }

    // The nodes that runners ahead of a walk stand on, with the steps each
    // has left; runners at rest are left out.
    template <class Node, class Index>
    static std::vector<std::pair<const Node*, int>> Runners(const Index& index)
    {
        std::vector<std::pair<const Node*, int>> active;
        if (index.state != nullptr && index.state->walk != nullptr) {
            for (const auto& runner : *index.state->walk) {
                if (runner.left > 0) {
                    active.emplace_back(runner.node, runner.left);
                }
            }
        }
        return active;
    }

    template <class Index>
    static int Height(const Index& index)
    {
        return index.state == nullptr ? 0 : index.state->spans.Blocks().Height();
    }

    template <class Index>
    static int MaxSpan(const Index&)
    {
        return Index::kMaxSpan;
    }

    // The fences in tree order, with their spans.
    template <class Node, class K, class Index>
    static void Fences(const Index& index, std::vector<const Node*>& nodes, std::vector<K>& keys,
                       std::vector<int>& spans)
    {
        nodes.clear();
        keys.clear();
        spans.clear();
        if (index.state == nullptr) {
            return;
        }
        const char* fault = nullptr;
        index.state->spans.Blocks().Verify(
            [&](const auto& leaf) {
                for (int i = 0; i < leaf.count; ++i) {
                    nodes.push_back(static_cast<const Node*>(leaf.Item(i)));
                    keys.push_back(leaf.Key(i));
                    spans.push_back(leaf.Span(i));
                }
            },
            &fault);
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

// Checks that index describes the list whose head is head, through the
// index's own Verify: its blocks, fences and spans, its finger and its
// runners.
template <class Node, class Index>
::testing::AssertionResult IndexAgrees(const Index& index, const Node* head)
{
    if (const char* fault = index.Verify(head)) {
        return ::testing::AssertionFailure() << fault;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace keyrow::testing

#endif  // KEYROW_TESTS_SUPPORT_FENCE_CHECK_HPP
