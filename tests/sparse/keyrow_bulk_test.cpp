// Clear, destruction and copying take elements apart and link them in bulk,
// moving references instead of counting each one. These cases reach the
// paths where that shortcut must give way: an element that something besides
// the list still refers to, and a copy that fails halfway.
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
        link = &(*link)->next;
    }
    return *link;
}

// An element that a Pointer outside the list still refers to leaves the list
// detached, as Remove leaves it, and keeps alive the elements after it
// through its next; the elements before it are destroyed in ascending order.
// Letting go of the outside Pointer frees the rest (LeakCheck and Tracked
// catch a leak or a double destruction).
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
            std::vector<int> before;
            for (std::int32_t key : kKeys) {
                if (key < held) {
                    before.push_back(key);
                }
            }
            EXPECT_EQ(log.values, before);
            EXPECT_EQ(outside->key, held);
            EXPECT_EQ(outside->RefCount(), 1);
            EXPECT_TRUE(outside->prev.IsNull()) << "it was the head when it was taken out";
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
