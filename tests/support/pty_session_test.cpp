// The pseudo-terminal harness itself: the terminal tests of the programs
// lean on its echo, its end-of-input key and its time limit.
#include "tests/support/pty_session.hpp"

#include <gtest/gtest.h>

namespace keyrow::testing {
namespace {

TEST(PtySession, BehavesAsATerminalLineDiscipline)
{
    PtySession cat("/bin/cat");
    cat.Type("hi\r");
    // The typed line is echoed, then cat writes it back; both with "\r\n".
    ASSERT_TRUE(cat.WaitFor("hi\r\nhi\r\n")) << cat;
    cat.Type("\x04");
    RunResult r = cat.Finish();
    EXPECT_TRUE(r.ExitedWith(0)) << r;
    EXPECT_EQ(r.out, "hi\r\nhi\r\n");
}

TEST(PtySession, GivesUpOnTextThatNeverComesAndKillsAProgramThatOverstays)
{
    PtySession sleeper("/bin/sleep", {"10"});
    EXPECT_FALSE(sleeper.WaitFor("anything", 0.2));
    RunResult r = sleeper.Finish(0.2);
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.ExitedWith(0));
}

}  // namespace
}  // namespace keyrow::testing
