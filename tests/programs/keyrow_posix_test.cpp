// The keyrow program where POSIX is needed to run it: on a pseudo-terminal,
// as a person sees it, and started by the shell on an input that cannot be
// read.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/pty_session.hpp"
#include "tests/support/run_program.hpp"

namespace keyrow::testing {
namespace {

const std::string kQuestion = "\n\nDo you want to repeat the program? ";

std::string Repeat(const std::string& text, int times)
{
    std::string repeated;
    for (int i = 0; i < times; ++i) {
        repeated += text;
    }
    return repeated;
}

// A read that fails, rather than reaching the end, is no answer either.
TEST(KeyrowInput, UnreadableInputCountsAsNo)
{
    RunOptions options;
    options.args = {"-c", "exec \"$0\" </", KEYROW_PROGRAM_PATH};
    options.timeoutSeconds = 10;
    RunResult r = RunProgram("/bin/sh", options);
    EXPECT_TRUE(r.ExitedWith(0)) << r;
    EXPECT_EQ(Quote(r.out), Quote(kQuestion));
    EXPECT_EQ(r.err, "");
}

// ---- On a terminal: what a person sees ----

// The terminal turns each line end of the output into "\r\n".
const std::string kShownQuestion = "\r\n\r\nDo you want to repeat the program? ";
const std::string kShownInvalid = "\r\n\aInvalid response!  Please try again (y/n): ";
const std::string kClear = "\x1b[H\x1b[2J\x1b[3J";

TEST(KeyrowTerminal, AsksBeforeAnyKeyAndClearsAfterEachAcceptedAnswer)
{
    PtySession session(KEYROW_PROGRAM_PATH);
    // Nothing has been typed: the question shows only if it was flushed.
    ASSERT_TRUE(session.WaitFor(kShownQuestion)) << session;
    EXPECT_EQ(Quote(session.Output()), Quote(kShownQuestion));

    session.Type("x\r");
    ASSERT_TRUE(session.WaitFor(kShownInvalid)) << session;
    session.Type("y\r");
    ASSERT_TRUE(session.WaitFor(kClear + kShownQuestion)) << session;
    session.Type("N\r");

    RunResult r = session.Finish();
    EXPECT_TRUE(r.ExitedWith(0)) << r;
    // Typed keys are echoed by the terminal as they arrive.
    EXPECT_EQ(Quote(r.out), Quote(kShownQuestion + "x\r\n" + kShownInvalid + "y\r\n" + kClear +
                                  kShownQuestion + "N\r\n" + kClear));
}

TEST(KeyrowTerminal, EveryAnswerOfALineTypedAheadIsTakenAndCleared)
{
    PtySession session(KEYROW_PROGRAM_PATH);
    ASSERT_TRUE(session.WaitFor(kShownQuestion)) << session;
    session.Type("yyn\r");
    RunResult r = session.Finish();
    EXPECT_TRUE(r.ExitedWith(0)) << r;
    EXPECT_EQ(Quote(r.out), Quote(kShownQuestion + "yyn\r\n" + Repeat(kClear + kShownQuestion, 2) + kClear));
}

// Ctrl-D at the start of a line ends the input: taken as no, nothing more
// is written and the screen is left as it is.
TEST(KeyrowTerminal, EndOfInputEndsQuietly)
{
    struct {
        const char* typed;
        std::string shown;
    } const cases[] = {
        {"\x04", kShownQuestion},
        {"x\r\x04", kShownQuestion + "x\r\n" + kShownInvalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Quote(c.typed));
        PtySession session(KEYROW_PROGRAM_PATH);
        ASSERT_TRUE(session.WaitFor(kShownQuestion)) << session;
        session.Type(c.typed);
        RunResult r = session.Finish();
        EXPECT_TRUE(r.ExitedWith(0)) << r;
        EXPECT_EQ(Quote(r.out), Quote(c.shown));
    }
}

}  // namespace
}  // namespace keyrow::testing
