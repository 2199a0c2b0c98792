// FenceRunners: fetching ahead of a walk along the list from its head.
//
// A walk over nodes scattered in memory would wait for each node in turn,
// since only the one before tells where it is; but every fence is a place
// in the list known beforehand. So while the fences stay as they are,
// runners go ahead of the walk, each along the span of a fence a few
// fences on, fetching every node: kRunners of them take a step in turn,
// kStepsAWalk of them a step of the walk, each along a node it fetched
// kRunners / kStepsAWalk steps of the walk before, so that many nodes are
// on their way at once and the walk finds them waiting. Taking more steps
// than the walk, the runners gain a lead of up to kLead fences, so that a
// walk that does more than read its nodes (a copy, making each of its own)
// does not catch them up and wait for its nodes again. Along spans whose
// nodes lie together in memory the runners rest: the walk's own fetch a
// step ahead does that work.
//
// Invariants (Verify checks R1 and R2; R3 is kept by Walked):
//   R1. While no walk goes on (walking false), no runner has steps left,
//       and no fence is awaited.
//   R2. An awaited fence, and every node a runner stands on with steps
//       left, is a node of the list; a runner has fewer steps left than a
//       span.
//   R3. Runners never stay more than kLead fences ahead of the walk.
//
// What it expects of its caller: End before any change to the fences or to
// the list, so that runners never lead into a block or a node that has
// gone; Begin when a walk starts at the head (BeginAt, when it starts or
// starts again at a fence), and Walked for each step of it, with no change
// between; one thread at a time.
//
// Costs: Begin descends the tree's edge, O(log n); BeginAt is constant
// time; Walked is constant time: a few comparisons and kStepsAWalk node
// reads a step, and a step through the tree a fence; End is one test while
// no walk goes on.
#ifndef KEYROW_SPARSE_DETAIL_FENCE_RUNNERS_HPP
#define KEYROW_SPARSE_DETAIL_FENCE_RUNNERS_HPP

#include "keyrow/sparse/detail/fence_spans.hpp"
#include "keyrow/sparse/detail/machine.hpp"

namespace keyrow::detail {

template <class Node, class K, class Links>
class FenceRunners {
public:
    using Spans = FenceSpans<Node, K, Links>;
    using Tree = typename Spans::Tree;
    using Place = typename Tree::Place;

    // Measured on lists built in random order, walked and copied at
    // 100,000 and 1,000,000 nodes: 16 runners two steps a step of the walk
    // did best (8 or 32 runners two steps, and 16 three steps, did no
    // better).
    static constexpr int kRunners = 16;
    static constexpr int kStepsAWalk = 2;

    // A runner ahead of a walk: the node it stands on, and the steps left to
    // the end of its span.
    struct Runner {
        Node* node = nullptr;
        int left = 0;
    };

    FenceRunners() noexcept = default;
    // forWrite: whether the walk writes the nodes it reaches (a cursor
    // counting references does; a copy only reads them), so that they are
    // fetched for writing or for reading.
    explicit FenceRunners(bool forWrite) noexcept : write(forWrite) {}

    // A walk along the list from its head begins, over spans.
    void Begin(const Spans& spans) noexcept
    {
        End();
        if (spans.Blocks().Empty()) {
            return;
        }
        Place head;
        spans.Blocks().EdgePath(false, head);
        BeginAt(head);
    }

    // A walk begins, or begins again, at the fence that path leads to, a
    // path into the tree of the spans the runners go along.
    void BeginAt(const Place& fence) noexcept
    {
        End();
        walking = true;
        walk = fence;
        WalkOn();
    }

    // The walk has stepped to node: when that is the fence it waited for,
    // it moves on to the next; and kStepsAWalk runners take their steps.
    void Walked(const Node* node) noexcept
    {
        if (node == walkNext) {
            WalkOn();
        }
        if (!scattered) {
            return;
        }
        for (int k = 0; k < kStepsAWalk; ++k) {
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
    }

    // The walk ends: every change to the fences or the list calls this.
    void End() noexcept
    {
        if (walking) {
            Stop();
        }
    }

    // The fence the walk awaits, or null.
    const Node* Awaited() const noexcept { return walkNext; }
    const Runner* begin() const noexcept { return runners; }
    const Runner* end() const noexcept { return runners + kRunners; }

    // R1 and R2, with inList(node) telling whether node is one of the
    // list's; null when they hold.
    template <class InList>
    const char* Verify(const InList& inList) const
    {
        for (const Runner& runner : runners) {
            if (runner.left == 0) {
                continue;
            }
            if (!walking) {
                return "R1: a runner has steps left while no walk goes on";
            }
            if (runner.left >= Spans::kMaxSpan) {
                return "R2: a runner has a span or more of steps left";
            }
            if (!inList(runner.node)) {
                return "R2: a runner stands off the list";
            }
        }
        if (walkNext != nullptr && !walking) {
            return "R1: a fence awaited after the walk";
        }
        if (walkNext != nullptr && !inList(walkNext)) {
            return "R2: the awaited fence is not a node of the list";
        }
        return nullptr;
    }

private:
    KEYROW_FENCE_OUT_OF_LINE void Stop() noexcept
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
    void FetchNode(const Node* node) const noexcept
    {
        const char* bytes = reinterpret_cast<const char*>(node);
        if (write) {
            Fetch<true>(bytes);
            Fetch<true>(bytes + sizeof(Node) - 1);
        } else {
            Fetch<false>(bytes);
            Fetch<false>(bytes + sizeof(Node) - 1);
        }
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
        const Node* reached = Spans::NodeAt(walk.path[0], walk.slot[0]);
        const int span = walk.path[0]->Span(walk.slot[0]);
        if (!Tree::StepOn(walk)) {
            walk.depth = 0;
            return;
        }
        walkNext = Spans::NodeAt(walk.path[0], walk.slot[0]);
        // Runners only where the nodes lie scattered: along a span that
        // lies together, the fetch a step ahead is enough, and a runner
        // would only wait for what is on its way already. Runners that
        // start again set out from where the walk is.
        const bool wasScattered = scattered;
        scattered = !Spans::Together(reached, walkNext, span);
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
        const auto* leaf = ahead.path[0];
        const int s = ahead.slot[0];
        Node* from = Spans::NodeAt(leaf, s);
        const int span = leaf->Span(s);
        ++started;
        if (!Tree::StepOn(ahead)) {
            ahead.depth = 0;
        } else if (Spans::Prefetch(from, Spans::NodeAt(ahead.path[0], ahead.slot[0]), span)) {
            return;
        }
        runner.node = from;
        runner.left = span - 1;
        FetchNode(from);
    }

    // The path to the fence the walk awaits, and that fence's node (null
    // when no walk goes on).
    Place walk{};
    const Node* walkNext = nullptr;
    // Runners ahead of the walk; whose turn it is; the path to the fence
    // where the next one starts (depth 0 past the last), and how many
    // fences the walk has passed and the runners have started from, so
    // that runners stay no more than kLead fences ahead, where what they
    // fetch is still in the cache when the walk arrives.
    static constexpr long kLead = 2L * kRunners;
    Runner runners[kRunners]{};
    unsigned turn = 0;
    Place ahead{};
    long passed = 0;
    long started = 0;
    bool scattered = false;  // whether the walk's span lies scattered
    bool walking = false;    // whether any of the above is set
    bool write = true;
};

}  // namespace keyrow::detail

#endif  // KEYROW_SPARSE_DETAIL_FENCE_RUNNERS_HPP
