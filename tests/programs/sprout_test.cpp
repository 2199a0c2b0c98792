// The sprout program: a stub that must stay silent, leave its input alone
// and end at once, whatever it is started with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/run_program.hpp"

namespace keyrow::testing {
namespace {

TEST(Sprout, WritesNothingAndEndsAtOnce)
{
    struct {
        const char* name;
        std::vector<std::string> args;
        std::string input;
    } const cases[] = {
        {"bare", {}, ""},
        {"with arguments", {"-x", "--help", "file"}, ""},
        {"with input waiting", {}, "y\nn\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunOptions options;
        options.args = c.args;
        options.input = c.input;
        options.timeoutSeconds = 5;
        RunResult r = RunProgram(SPROUT_PROGRAM_PATH, options);
        EXPECT_TRUE(r.ExitedWith(0)) << r;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
}

}  // namespace
}  // namespace keyrow::testing
