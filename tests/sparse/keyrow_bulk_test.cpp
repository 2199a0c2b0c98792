// Clear, destruction and copying take elements apart and link them in bulk,
// moving references between links instead of counting each one. These cases
// reach what that must survive: an element that something besides the list
// still refers to, and a copy that fails halfway.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "keyrow/sparse/keyrow.hpp"
#include "tests/support/fail_alloc.hpp"
#include "tests/support/keyrow_check.hpp"
#include "tests/support/tracked.hpp"

namespace keyrow::testing {
namespace {

using Row = Keyrow<Tracked, std::int32_t>;

const std::vector<std::int32_t> kKeys = {10, 20, 30, 40, 50};

// A Pointer of its own to the element stored under key.
Row::Link Hold(const Row& row, std::int32_t key)
{
    const Row::Link* link = &KeyrowAccess::Head(row);
    while ((*link)->key != key) {
        link = &KeyrowAccess::Next(**link);
    }
    return *link;
}

// An element that a Pointer outside the list still refers to leaves the list
// detached, with both links null, so that it keeps no other element alive:
// the others are destroyed in ascending order, and letting go of the
// outside Pointer frees the last one (LeakCheck and Tracked catch a leak or
// a double destruction).
TEST(KeyrowBulk, ClearAndDestructionLeaveAnElementHeldElsewhereDetached)
{
    for (bool byDestruction : {false, true}) {
        for (std::int32_t held : kKeys) {
            SCOPED_TRACE(::testing::Message()
                         << "held " << held << (byDestruction ? ", destroyed" : ", cleared"));
            LeakCheck check;
            DestructionLog log;
            Row::Link outside;
            {
                Row row;
                Fill(row, kKeys);
                outside = Hold(row, held);
                if (byDestruction) {
                    continue;  // leaves the block: the array is destroyed
                }
                row.Clear();
                EXPECT_TRUE(ListIsSound(row));
                EXPECT_EQ(row.Count(), 0);
                EXPECT_EQ(CursorOf(row), nullptr);
            }
            std::vector<int> others;
            for (std::int32_t key : kKeys) {
                if (key != held) {
                    others.push_back(key);
                }
            }
            EXPECT_EQ(log.values, others);
            EXPECT_EQ(outside->key, held);
            EXPECT_EQ(outside->RefCount(), 1);
            EXPECT_TRUE(KeyrowAccess::Prev(*outside).IsNull());
            EXPECT_TRUE(KeyrowAccess::Next(*outside).IsNull());
            outside.Reset();
            EXPECT_EQ(log.values.size(), kKeys.size());
        }
    }
}

// A failed copy leaves the source's cursor on the element whose copy failed,
// where stepping with Next would have left it, when the allocation of the
// k-th element fails (for a value that refuses to be copied, see
// KeyrowCopy.ValueTwoFailsTheCopy).
TEST(KeyrowBulk, FailedCopyLeavesTheSourceCursorOnTheFailedElement)
{
    LeakCheck check;
    Row source;
    Fill(source, kKeys);
    for (std::size_t k = 1; k <= kKeys.size(); ++k) {
        SCOPED_TRACE(::testing::Message() << "allocation " << k);
        FailAllocation fail(k);
        EXPECT_THROW(Row copy(source), Row::Link::Exceptions);
        ASSERT_NE(CursorOf(source), nullptr);
        EXPECT_EQ(CursorOf(source)->key, kKeys[k - 1]);
        EXPECT_TRUE(ListIsSound(source));
    }
}

}  // namespace
}  // namespace keyrow::testing
