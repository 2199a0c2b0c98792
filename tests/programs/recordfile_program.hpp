// The recordfile program's test fixture: the program run in a fresh
// directory that holds the file Test.xxx, and its outcome compared whole.
//
//   ExpectRun(Run({"check", "Test.xxx"}), {1, "", "recordfile: ...\n"});
#ifndef KEYROW_TESTS_PROGRAMS_RECORDFILE_PROGRAM_HPP
#define KEYROW_TESTS_PROGRAMS_RECORDFILE_PROGRAM_HPP

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/run_program.hpp"
#include "tests/support/temp_dir.hpp"

namespace keyrow::testing {

class RecordfileProgramTest : public ::testing::Test {
protected:
    RunResult Run(std::vector<std::string> args)
    {
        RunOptions options;
        options.args = std::move(args);
        options.workdir = dir.Path();
        return RunProgram(KEYROW_RECORDFILE_PATH, options);
    }

    TempDir dir;
    std::string file = dir / "Test.xxx";
};

struct Expected {
    int status;
    std::string out;
    std::string err;
};

// Both outputs are text, so on Windows their line ends arrive as "\r\n".
inline void ExpectRun(const RunResult& r, const Expected& want)
{
    EXPECT_TRUE(r.ExitedWith(want.status)) << r;
    EXPECT_EQ(r.out, AsPiped(want.out));
    EXPECT_EQ(r.err, AsPiped(want.err));
}

}  // namespace keyrow::testing

#endif  // KEYROW_TESTS_PROGRAMS_RECORDFILE_PROGRAM_HPP
