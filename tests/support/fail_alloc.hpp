// A switch that makes the nothrow forms of operator new fail on demand, for
// tests of what the library does when storage runs out. The replacement
// operators live in fail_alloc.cpp, linked into every test binary; they are
// unarmed (and pass every call on) unless a FailAllocation is alive.
//
//   {
//     keyrow::testing::FailAllocation fail(2);  // the 2nd nothrow allocation
//     row[7];                                   // from here on returns null
//   }
#ifndef KEYROW_TESTS_SUPPORT_FAIL_ALLOC_HPP
#define KEYROW_TESTS_SUPPORT_FAIL_ALLOC_HPP

#include <cstddef>

namespace keyrow::testing {

class FailAllocation {
public:
    // The nth nothrow allocation made while this object lives (counting
    // from 1) fails, and so does every one after it when sticky is true.
    explicit FailAllocation(std::size_t nth, bool sticky = false);
    FailAllocation(const FailAllocation&) = delete;
    FailAllocation& operator=(const FailAllocation&) = delete;
    ~FailAllocation();

    // Nothrow allocations attempted while this object lives.
    std::size_t Attempts() const;
    // Whether an allocation has been refused.
    bool Failed() const;
};

}  // namespace keyrow::testing

#endif  // KEYROW_TESTS_SUPPORT_FAIL_ALLOC_HPP
