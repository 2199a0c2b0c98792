// The allocation sweep itself: the sweeps of the library lean on it to count
// every allocation and to notice a wrong exception or a leak.
#include "tests/support/alloc_sweep.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <new>
#include <vector>

namespace keyrow::testing {
namespace {

enum class Error { NoStorage = 0, Other = 1 };

// Where a "leaking" operation keeps what it made, so that the test can
// still free it once the sweep has seen it outlive its run.
std::vector<std::unique_ptr<Tracked>> leaked;

// Makes count Tracked objects with nothrow new, throwing thrown on the
// first refusal; what it made so far is freed unless leak is set.
void MakeObjects(int count, Error thrown, bool leak)
{
    std::vector<std::unique_ptr<Tracked>> made;
    for (int i = 0; i < count; ++i) {
        Tracked* object = new (std::nothrow) Tracked(i);
        if (object == nullptr) {
            if (leak) {
                std::move(made.begin(), made.end(), std::back_inserter(leaked));
            }
            throw thrown;
        }
        made.emplace_back(object);
    }
}

TEST(AllocationSweep, FailsEachAllocationInTurn)
{
    std::vector<std::size_t> refusedAt;
    SweepStats stats = SweepAllocationFailures(Error::NoStorage, [&](AllocationFault<Error>& fault) {
        if (!fault.Inject([] { MakeObjects(3, Error::NoStorage, false); })) {
            refusedAt.push_back(fault.Nth());
        }
    });
    EXPECT_EQ(stats.runs, 4u);
    EXPECT_EQ(stats.failed, 3u);
    EXPECT_EQ(refusedAt, (std::vector<std::size_t>{1, 2, 3}));
}

TEST(AllocationSweep, ReportsAWrongValueALeakAndAThrowWithoutARefusal)
{
    // One allocation: only its one failing run throws the wrong value.
    // Two: only the run that refuses the second one has something to leak.
    auto sweep = [](int count, Error thrown, bool leak) {
        SweepAllocationFailures(Error::NoStorage, [&](AllocationFault<Error>& fault) {
            fault.Inject([&] { MakeObjects(count, thrown, leak); });
        });
    };
    EXPECT_NONFATAL_FAILURE(sweep(1, Error::Other, false), "another value");
    EXPECT_NONFATAL_FAILURE(sweep(2, Error::NoStorage, true), "objects leaked");
    leaked.clear();
    EXPECT_NONFATAL_FAILURE(SweepAllocationFailures(Error::NoStorage,
                                                    [](AllocationFault<Error>& fault) {
                                                        fault.Inject([] { throw Error::NoStorage; });
                                                    }),
                            "although every allocation succeeded");
}

}  // namespace
}  // namespace keyrow::testing
