// Runs a function in a forked child, for POSIX tests that need a second
// process to hold a file, drop its rights or die mid-way:
//
//   EXPECT_EQ(InChild([&] { return Docket(path).IsOpen() ? 0 : 1; }), 1);
#ifndef KEYROW_TESTS_SUPPORT_IN_CHILD_HPP
#define KEYROW_TESTS_SUPPORT_IN_CHILD_HPP

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace keyrow::testing {

// Runs f in a forked child and gives its exit status (-1 when it did not
// exit). The child leaves with _exit, running no destructor of ours.
inline int InChild(const std::function<int()>& f)
{
    pid_t pid = fork();
    if (pid == 0) {
        _exit(f());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

}  // namespace keyrow::testing

#endif  // KEYROW_TESTS_SUPPORT_IN_CHILD_HPP
