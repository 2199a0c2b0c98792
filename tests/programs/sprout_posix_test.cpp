// The sprout program in a shell pipeline, which needs a POSIX shell.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/run_program.hpp"

namespace keyrow::testing {
namespace {

// The input is a pipe that sprout shares with the cat after it: every byte
// that sprout read would be missing from what cat passes on.
TEST(Sprout, LeavesItsInputUnread)
{
    RunOptions options;
    options.args = {"-c", "\"$0\" arg && exec cat", SPROUT_PROGRAM_PATH};
    options.input = "y\nn\nmore input\n";
    options.timeoutSeconds = 5;
    RunResult r = RunProgram("/bin/sh", options);
    EXPECT_TRUE(r.ExitedWith(0)) << r;
    EXPECT_EQ(r.out, options.input);
    EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace keyrow::testing
