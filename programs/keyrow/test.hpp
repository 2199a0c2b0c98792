// Test: the element type of the arrays that the keyrow program builds and
// copies. Plain data, owned by value wherever it is stored:
//
//   keyrow::Keyrow<keyrow::Test, std::int32_t> row;  // owns its elements
//   row[7] = keyrow::Test{42};                        // element 7 holds a copy
#ifndef KEYROW_PROGRAMS_KEYROW_TEST_HPP
#define KEYROW_PROGRAMS_KEYROW_TEST_HPP

#include <cstdint>
#include <type_traits>

namespace keyrow {

// Four bytes with no constructor, destructor or assignment of its own: a
// copy copies the bytes, destruction does nothing. The program never reads
// or sets the value; it only needs an element that is default-constructible
// and assignable.
struct Test {
    std::int32_t value;
};

static_assert(sizeof(Test) == 4, "a Test is one 32-bit value");
static_assert(std::is_trivial_v<Test>, "a Test is plain data");

}  // namespace keyrow

#endif  // KEYROW_PROGRAMS_KEYROW_TEST_HPP
