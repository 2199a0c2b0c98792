// A switch that makes the nothrow forms of operator new, and the elements
// of the library's arrays, fail on demand, for tests of what the library
// does when storage runs out. The replacement operators live in
// fail_alloc.cpp, linked into every test binary, which also sets the
// library's seam for elements while a FailAllocation is alive; unarmed,
// they pass every call on.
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
