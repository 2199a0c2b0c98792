// Running a built program as a child process, as a user would: bytes on its
// standard input, its standard output and error captured, its exit status
// read, and a time limit after which it is killed, so that a hang fails a
// test instead of blocking the suite. On POSIX (run_program_posix.cpp) the
// child is forked and execs the program; on Windows
// (run_program_windows.cpp) CreateProcessW starts it, with the arguments
// quoted as the C runtime splits them again.
//
//   RunOptions options;
//   options.input = "n\n";
//   RunResult r = RunProgram(KEYROW_PROGRAM_PATH, options);
//   EXPECT_TRUE(r.ExitedWith(0));
//   EXPECT_EQ(r.out, "...");
#ifndef KEYROW_TESTS_SUPPORT_RUN_PROGRAM_HPP
#define KEYROW_TESTS_SUPPORT_RUN_PROGRAM_HPP

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/types.h>
#endif

#include "tests/support/temp_dir.hpp"

namespace keyrow::testing {

struct RunOptions {
    std::string input;              // written to standard input, which is then closed
    std::vector<std::string> args;  // after the program's name
    std::string workdir;            // empty: the current directory
    double timeoutSeconds = 30;
#ifndef _WIN32
    // When set, the child drops to this user and group (both) before it
    // starts the program: lets a test running as root see refused rights.
    std::optional<uid_t> dropToUser;
    // When set, the program's address space is limited to this many bytes
    // (RLIMIT_AS), so that a test can see it run out of storage.
    std::optional<std::uint64_t> addressSpace;
    // When set, the files the program writes are limited to this many
    // bytes (RLIMIT_FSIZE, as ulimit -f sets it); SIGXFSZ has its default
    // action, as in a shell, whatever the test runner does with it.
    std::optional<std::uint64_t> fileSizeLimit;
    // When set, standard output is this file, opened for writing, rather
    // than a pipe: "/dev/full" for a full disk, "/dev/null" for output
    // too large to keep. out stays empty then.
    std::optional<std::string> outputFile;
    // Standard descriptors (0, 1, 2) that the program is started without,
    // as a shell's 2>&- starts it.
    std::vector<int> closedDescriptors;
#endif
};

struct RunResult {
    std::string out;
    std::string err;
    int status = 0;  // as waitpid reports it; on Windows the exit code
    bool timedOut = false;

    bool ExitedWith(int code) const;
#ifndef _WIN32
    bool KilledBy(int signal) const;
#endif
};

#ifndef _WIN32
// The argument vector for execv: the program's path, then args, then null.
// Built before fork, since the child may not allocate.
class ArgumentVector {
public:
    ArgumentVector(const std::string& path, const std::vector<std::string>& args);
    ArgumentVector(const ArgumentVector&) = delete;
    ArgumentVector& operator=(const ArgumentVector&) = delete;
    char* const* Get() { return pointers.data(); }

private:
    std::vector<std::string> words;
    std::vector<char*> pointers;
};
#endif

// bytes as a C string literal, for failure messages.
std::string Quote(const std::string& bytes);

// What reaches a pipe when a program writes text to one of its standard
// streams, which are text streams: on Windows every "\n" becomes "\r\n";
// elsewhere the bytes pass unchanged.
std::string AsPiped(const std::string& text);

std::ostream& operator<<(std::ostream& os, const RunResult& r);

RunResult RunProgram(const std::string& path, const RunOptions& options = {});

#ifndef _WIN32
// Whether this process runs under valgrind, which then runs the programs
// that it starts as well: valgrind needs its standard descriptors open, more
// address space than a tight limit leaves, and files of its own, so that a
// test of those limits cannot run there.
bool UnderValgrind();
#endif

}  // namespace keyrow::testing

#endif  // KEYROW_TESTS_SUPPORT_RUN_PROGRAM_HPP
