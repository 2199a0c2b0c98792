// The child-process harness itself: the program tests lean on it to tell a
// hang, a crash and a wrong byte apart.
#include "tests/support/run_program.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace keyrow::testing {
namespace {

TEST(RunProgram, PassesInputAndCapturesBothStreams)
{
    RunOptions options;
    options.input = std::string("line\n\x00\xff", 7);
    RunResult cat = RunProgram("/bin/cat", options);
    EXPECT_TRUE(cat.ExitedWith(0)) << cat;
    EXPECT_EQ(cat.out, options.input);

    options = {};
    options.args = {"-c", "echo oops >&2; exit 3"};
    RunResult sh = RunProgram("/bin/sh", options);
    EXPECT_TRUE(sh.ExitedWith(3)) << sh;
    EXPECT_EQ(sh.err, "oops\n");
}

TEST(RunProgram, KillsAProgramThatOverstays)
{
    RunOptions options;
    options.args = {"10"};
    options.timeoutSeconds = 0.2;
    RunResult r = RunProgram("/bin/sleep", options);
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.ExitedWith(0));
}

}  // namespace
}  // namespace keyrow::testing
