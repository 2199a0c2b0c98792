// The keyrow program through pipes: answers on standard input, the dialogue
// on standard output, byte for byte. keyrow_posix_test.cpp has it on a
// terminal.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/run_program.hpp"

namespace keyrow::testing {
namespace {

const std::string kQuestion = "\n\nDo you want to repeat the program? ";
const std::string kInvalid = "\n\aInvalid response!  Please try again (y/n): ";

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
    // A carriage return is white space, or on Windows part of a line end.
    {"CrLfLineEnds", "y\r\n\r\nn\r\n", Q + Q},
#ifdef _WIN32
    // Standard input is a text stream there: Ctrl-Z ends it, in a pipe as
    // at the console.
    {"CtrlZEndsTheInput", "x\x1ay\nn", Q + M},
#endif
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
    EXPECT_EQ(Quote(r.out), Quote(AsPiped(script.output))) << "input " << Quote(script.input);
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Pipes, KeyrowScript, ::testing::ValuesIn(kScripts),
                         [](const ::testing::TestParamInfo<Script>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace keyrow::testing
