// The child-process harness itself: the program tests lean on it to tell a
// hang, a crash and a wrong byte apart.
#include "tests/support/run_program.hpp"

#include <gtest/gtest.h>

namespace keyrow::testing {
namespace {

TEST(RunProgram, PassesInputAndCapturesBothStreams)
{
    RunOptions options;
    options.args = {"cat"};
    options.input = std::string("line\n\r\n\x00\x1a\xff", 10);
    RunResult cat = RunProgram(KEYROW_TEST_CHILD_PATH, options);
    EXPECT_TRUE(cat.ExitedWith(0)) << cat;
    EXPECT_EQ(Quote(cat.out), Quote(options.input));

    options = {};
    // The blanks, the quotes and the backslashes must reach the child as
    // one argument, wherever the command line is a single text.
    options.args = {"fail", "3", "oops \"quoted\" \\ \\\" end\\"};
    RunResult failing = RunProgram(KEYROW_TEST_CHILD_PATH, options);
    EXPECT_TRUE(failing.ExitedWith(3)) << failing;
    EXPECT_EQ(failing.err, options.args[2]);
    EXPECT_EQ(failing.out, "");
}

TEST(RunProgram, KillsAProgramThatOverstays)
{
    RunOptions options;
    options.args = {"sleep", "10"};
    options.timeoutSeconds = 0.2;
    RunResult r = RunProgram(KEYROW_TEST_CHILD_PATH, options);
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.ExitedWith(0));
}

}  // namespace
}  // namespace keyrow::testing
