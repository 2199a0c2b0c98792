// The keyrow program: puts Keyrow<Test, std::int32_t> through its life cycle
// (two empty arrays, a copy of the second, all three destroyed) and asks
// after each pass whether to run another. Takes no arguments; ends with
// status 0.
#include <cstdint>

#include "keyrow/sparse/keyrow.hpp"
#include "programs/keyrow/ask_repeat.hpp"
#include "programs/keyrow/test.hpp"

int main()
{
    using Row = keyrow::Keyrow<keyrow::Test, std::int32_t>;
    do {
        // Declared in the body so that every pass builds them anew and
        // destroys them, copy first, before the question is asked.
        Row first;
        Row second;
        Row copy(second);
    } while (keyrow::AskRepeat());
    return 0;
}
