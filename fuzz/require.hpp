// Ends a fuzz run at once when a check fails, naming the check; the engine
// then saves the input that made it fail.
#ifndef KEYROW_FUZZ_REQUIRE_HPP
#define KEYROW_FUZZ_REQUIRE_HPP

#include <cstdio>
#include <cstdlib>

namespace keyrow::fuzzing {

[[noreturn]] inline void Fail(const char* message)
{
    std::fprintf(stderr, "fuzz check failed: %s\n", message);
    std::abort();
}

inline void Require(bool ok, const char* message)
{
    if (!ok) {
        Fail(message);
    }
}

}  // namespace keyrow::fuzzing

#endif  // KEYROW_FUZZ_REQUIRE_HPP
