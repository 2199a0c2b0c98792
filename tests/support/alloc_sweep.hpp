// Sweeping allocation failures over one operation: the operation runs again
// and again, the k-th nothrow allocation that it makes failing in run k, for
// k = 1, 2, ..., until a run in which no allocation was refused.
//
//   SweepStats stats = SweepAllocationFailures(
//       Row::Link::Exceptions::NullTarget, [](AllocationFault<Row::Link::Exceptions>& fault) {
//           Row row;
//           row[10];                                       // set-up: never fails
//           if (fault.Inject([&] { row[5]; })) {           // fails in run 1
//               ...                                        // the documented success
//           } else {
//               ...                                        // the documented failure state
//           }
//       });                                                // every object made in a run is
//                                                          // gone when it ends
//
// Within Inject, the operation either returns or throws the one documented
// exception value, and throws it only when an allocation was refused;
// anything else fails the running test. Each run is a scope of its own,
// checked for leaked Tracked objects (tracked.hpp); storage obtained by
// other means is left to the sanitizers and valgrind.
#ifndef KEYROW_TESTS_SUPPORT_ALLOC_SWEEP_HPP
#define KEYROW_TESTS_SUPPORT_ALLOC_SWEEP_HPP

#include <gtest/gtest.h>

#include <cstddef>
#include <type_traits>

#include "tests/support/fail_alloc.hpp"
#include "tests/support/tracked.hpp"

namespace keyrow::testing {

// One run of a sweep: which allocation is to fail, and what became of it.
template <class Exception>
class AllocationFault {
public:
    static_assert(std::is_enum_v<Exception>, "the library throws enumeration values");

    AllocationFault(std::size_t nth, Exception expected) : nth(nth), expected(expected) {}

    // Runs op with the nth nothrow allocation it makes failing. True when op
    // returned; false when it threw the documented value.
    template <class Op>
    bool Inject(Op&& op)
    {
        EXPECT_FALSE(injected) << "a run injects one fault";
        injected = true;
        bool returned = false;
        {
            FailAllocation fail(nth);
            try {
                op();
                returned = true;
            } catch (Exception e) {
                EXPECT_EQ(static_cast<long long>(e), static_cast<long long>(expected))
                    << "the operation threw another value of its exception";
                EXPECT_TRUE(fail.Failed()) << "the operation threw although every allocation succeeded";
            } catch (...) {
                ADD_FAILURE() << "the operation threw an exception other than the documented one";
            }
            refused = fail.Failed();
        }
        completed = returned;
        return returned;
    }

    std::size_t Nth() const { return nth; }
    bool Injected() const { return injected; }
    // Whether the operation met a refused allocation.
    bool Refused() const { return refused; }
    // Whether the operation returned rather than threw.
    bool Returned() const { return completed; }

private:
    std::size_t nth;
    Exception expected;
    bool injected = false;
    bool refused = false;
    bool completed = false;
};

struct SweepStats {
    std::size_t runs = 0;       // including the last, in which nothing was refused
    std::size_t failed = 0;     // runs in which the operation threw
    std::size_t recovered = 0;  // runs that succeeded although an allocation was refused
};

// Calls run(fault) for k = 1, 2, ... until a run in which no allocation
// was refused; gives up, failing the test, after limit runs.
template <class Exception, class Run>
SweepStats SweepAllocationFailures(Exception expected, Run run, std::size_t limit = 100000)
{
    SweepStats stats;
    for (std::size_t nth = 1; nth <= limit; ++nth) {
        SCOPED_TRACE(::testing::Message() << "allocation " << nth << " fails");
        AllocationFault<Exception> fault(nth, expected);
        {
            LeakCheck check;
            run(fault);
        }
        ++stats.runs;
        if (!fault.Injected()) {
            ADD_FAILURE() << "the run never called Inject";
            return stats;
        }
        if (::testing::Test::HasFatalFailure() || !fault.Refused()) {
            return stats;
        }
        ++(fault.Returned() ? stats.recovered : stats.failed);
    }
    ADD_FAILURE() << "the operation still met a refused allocation after " << limit << " runs";
    return stats;
}

}  // namespace keyrow::testing

#endif  // KEYROW_TESTS_SUPPORT_ALLOC_SWEEP_HPP
