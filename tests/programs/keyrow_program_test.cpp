// The keyrow program as a person uses it: answers on standard input, the
// dialogue on standard output, once through pipes and once on a terminal.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/pty_session.hpp"
#include "tests/support/run_program.hpp"

namespace keyrow::testing {
namespace {

const std::string kQuestion = "\n\nDo you want to repeat the program? ";
const std::string kInvalid = "\n\aInvalid response!  Please try again (y/n): ";

std::string Repeat(const std::string& text, int times)
{
    std::string repeated;
    for (int i = 0; i < times; ++i) {
        repeated += text;
    }
    return repeated;
}

// ---- Through pipes: standard output holds exactly the dialogue ----

struct Script {
    const char* name;
    std::string input;
    std::string output;
};

const std::string Q = kQuestion;
const std::string M = kInvalid;

const Script kScripts[] = {
    {"LowerNo", "n", Q},
    {"UpperNoWithLineEnd", "N\n", Q},
    {"YesThenNo", "y\nn", Q + Q},
    {"UpperYesThenUpperNo", "Y\nN\n", Q + Q},
    // The y is taken; the e and the s are answers to the next question.
    {"YesWordThenNo", "yes\nn", Q + Q + M + M},
    // The n ends the program; what follows it is never taken as an answer.
    {"NoWord", "no\ny\n", Q},
    {"WhiteSpaceBeforeAnswer", " \t\n\n\r\v\f n", Q},
    {"EmptyLinesBetweenAnswers", "\n\n\ny\n\n\t\tn\n", Q + Q},
    {"Digit", "7\nn", Q + M},
    {"Punctuation", "?\nn", Q + M},
    {"OtherLetter", "x\nN", Q + M},
    // Bytes above 127 are never folded; these two are y and n with the top
    // bit set, and would be taken for Y and N by a fold that dropped it.
    {"NonAsciiByteNextToY", "\xf9\nn", Q + M},
    {"NonAsciiByteNextToN", "\xee\nn", Q + M},
    {"Utf8LetterIsTwoAnswers", "\xc3\xb1\nn", Q + M + M},
    {"NulByte", std::string("\0n", 2), Q + M},
    {"SeveralYesOnOneLine", "yyyn", Q + Q + Q + Q},
    {"InvalidThenYesOnOneLine", "x y\nn", Q + M + Q},
    // End of input counts as no: no further message, status 0.
    {"EmptyInput", "", Q},
    {"EndAfterInvalidAnswer", "x", Q + M},
    {"EndAfterYes", "y\n", Q + Q},
    {"EndAfterYesWord", "yes", Q + Q + M + M},
};

// Failure messages name the script rather than dumping its bytes.
void PrintTo(const Script& script, std::ostream* os)
{
    *os << script.name;
}

class KeyrowScript : public ::testing::TestWithParam<Script> {};

TEST_P(KeyrowScript, WritesTheDialogueAndEndsWithStatusZero)
{
    const Script& script = GetParam();
    RunOptions options;
    options.input = script.input;
    options.timeoutSeconds = 10;
    RunResult r = RunProgram(KEYROW_PROGRAM_PATH, options);
    EXPECT_TRUE(r.ExitedWith(0)) << r;
    EXPECT_EQ(Quote(r.out), Quote(script.output)) << "input " << Quote(script.input);
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Pipes, KeyrowScript, ::testing::ValuesIn(kScripts),
                         [](const ::testing::TestParamInfo<Script>& info) {
                             return std::string(info.param.name);
                         });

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
