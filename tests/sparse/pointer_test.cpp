#include "keyrow/sparse/pointer.hpp"

#include <gtest/gtest.h>

#include <type_traits>
#include <utility>
#include <vector>

#include "tests/support/tracked.hpp"

namespace keyrow::testing {
namespace {

using Ptr = Pointer<TrackedObject>;

static_assert(!std::is_convertible_v<TrackedObject*, Ptr>, "taking ownership is explicit");
static_assert(!std::is_constructible_v<Ptr, int>);
static_assert(std::is_nothrow_copy_constructible_v<Ptr>);
static_assert(std::is_nothrow_copy_assignable_v<Ptr>);
static_assert(std::is_nothrow_move_constructible_v<Ptr>);
static_assert(std::is_nothrow_move_assignable_v<Ptr>);
static_assert(std::has_virtual_destructor_v<RefCounted>);
static_assert(std::is_base_of_v<RefCounted, Ptr>);

// Whether access through p throws the null-target error.
template <class P>
bool AccessThrowsNull(P& p)
{
    try {
        static_cast<void>(p->value);
    } catch (typename Ptr::Exceptions e) {
        return static_cast<int>(e) == 0;
    }
    return false;
}

TEST(Pointer, NullPointersAreEqualAndRefuseAccess)
{
    Ptr a;
    Ptr b(nullptr);
    const Ptr c;
    EXPECT_TRUE(a.IsNull());
    EXPECT_FALSE(a.IsNotNull());
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != c);
    EXPECT_TRUE(AccessThrowsNull(a));
    EXPECT_TRUE(AccessThrowsNull(c));
    EXPECT_THROW(static_cast<void>(*b), Ptr::Exceptions);
    EXPECT_THROW(static_cast<void>(*c), Ptr::Exceptions);
    a.Reset();  // on a null Pointer: nothing to give back
    EXPECT_TRUE(a.IsNull());
}

TEST(Pointer, CountFollowsCopiesAndDestruction)
{
    LeakCheck check;
    auto* object = new TrackedObject(1);
    EXPECT_EQ(object->RefCount(), 0);
    Ptr a(object);
    EXPECT_EQ(object->RefCount(), 1);
    {
        Ptr b(a);  // NOLINT(performance-unnecessary-copy-initialization): the copy is under test
        EXPECT_EQ(object->RefCount(), 2);
        EXPECT_TRUE(a == b);
        Ptr c;
        c = b;
        EXPECT_EQ(object->RefCount(), 3);
        c = a;  // already shares the target: the count stays
        EXPECT_EQ(object->RefCount(), 3);
        EXPECT_EQ(a.RefCount(), 0) << "nothing counts references to a Pointer";
        EXPECT_EQ(c.RefCount(), 0);
    }
    EXPECT_EQ(object->RefCount(), 1);
    EXPECT_EQ(check.Alive(), 1u);
    a->value = 9;
    EXPECT_EQ((*a).value, 9);
}

TEST(Pointer, SelfAssignmentOfTheLastReferenceKeepsTheObject)
{
    LeakCheck check;
    auto* object = new TrackedObject(1);
    Ptr a(object);
    Ptr& alias = a;
    a = alias;
    EXPECT_EQ(object->RefCount(), 1);
    EXPECT_TRUE(object->IsAlive());
    a.Reset(object);  // Reset to its own target: takes before it gives back
    EXPECT_EQ(object->RefCount(), 1);
    EXPECT_TRUE(object->IsAlive());
}

TEST(Pointer, ResetOfTheLastReferenceDestroysDuringTheCall)
{
    LeakCheck check;
    DestructionLog log;
    Ptr a(new TrackedObject(5));
    Ptr& result = a.Reset();
    EXPECT_EQ(&result, &a);
    EXPECT_EQ(log.values, std::vector<int>{5});
    EXPECT_TRUE(a.IsNull());
}

TEST(Pointer, ReleasingAnObjectReleasesWhatOnlyItKeptAlive)
{
    LeakCheck check;
    DestructionLog log;
    Ptr outer(new TrackedObject(1));
    outer->child = Ptr(new TrackedObject(2));
    outer.Reset();
    // The member goes first, freeing the child, then the outer object.
    EXPECT_EQ(log.values, (std::vector<int>{2, 1}));
}

// Assigning a Pointer that lives inside the old target: the old target dies
// with the argument, so the new target must be read and counted first.
TEST(Pointer, AssigningFromInsideTheOldTarget)
{
    LeakCheck check;
    Ptr p(new TrackedObject(1));
    p->child = Ptr(new TrackedObject(2));
    p = p->child;
    EXPECT_EQ(p->value, 2);
    EXPECT_EQ(p->RefCount(), 1);
    EXPECT_EQ(check.Alive(), 1u);

    // The same through Reset, with the new target alive only through the old.
    p->child = Ptr(new TrackedObject(3));
    p.Reset(p->child.operator->());
    EXPECT_EQ(p->value, 3);
    EXPECT_EQ(p->RefCount(), 1);
    EXPECT_EQ(check.Alive(), 1u);
}

// Moving hands the reference over: no count changes, and the source is
// left null; a move assignment gives back the old target's reference.
TEST(Pointer, MovingHandsTheReferenceOver)
{
    LeakCheck check;
    DestructionLog log;
    Ptr a(new TrackedObject(1));
    Ptr b(std::move(a));
    EXPECT_TRUE(a.IsNull());  // NOLINT(bugprone-use-after-move): the moved-from state is tested
    EXPECT_EQ(b->RefCount(), 1);
    Ptr c(new TrackedObject(2));
    Ptr shared = c;
    c = std::move(b);         // 2 keeps its other reference
    EXPECT_TRUE(b.IsNull());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(c->value, 1);
    EXPECT_EQ(c->RefCount(), 1);
    EXPECT_EQ(shared->RefCount(), 1);
    EXPECT_TRUE(log.values.empty());
    shared = std::move(c);  // the last reference to 2 goes
    EXPECT_EQ(log.values, std::vector<int>{2});
    EXPECT_EQ(shared->RefCount(), 1);
    Ptr& same = shared;
    shared = std::move(same);
    EXPECT_EQ(shared->value, 1) << "moving onto itself changes nothing";
    EXPECT_EQ(shared->RefCount(), 1);
}

// A move from a Pointer inside the old target, which holds the last
// reference to it: the argument is emptied before the old target dies.
TEST(Pointer, MovingFromInsideTheOldTarget)
{
    LeakCheck check;
    DestructionLog log;
    Ptr p(new TrackedObject(1));
    p->child = Ptr(new TrackedObject(2));
    p = std::move(p->child);
    EXPECT_EQ(log.values, std::vector<int>{1});
    EXPECT_EQ(p->value, 2);
    EXPECT_EQ(p->RefCount(), 1);
    EXPECT_EQ(check.Alive(), 1u);
}

TEST(Pointer, DifferentTargetsCompareUnequal)
{
    LeakCheck check;
    Ptr a(new TrackedObject(1));
    Ptr b(new TrackedObject(1));
    Ptr null;
    EXPECT_TRUE(a != b);
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a != null);
    EXPECT_TRUE(null != b);
}

}  // namespace
}  // namespace keyrow::testing
