// The docket program's test fixture: a copy of the program in a fresh
// directory of its own, run in another that starts empty.
//
//   TEST_F(DocketProgramTest, Something) {
//       Put(file, bytes);   // work/Test.xxx
//       Run();              // status 0 and no output expected
//   }
#ifndef KEYROW_TESTS_PROGRAMS_DOCKET_PROGRAM_HPP
#define KEYROW_TESTS_PROGRAMS_DOCKET_PROGRAM_HPP

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/run_program.hpp"
#include "tests/support/shared_libraries.hpp"
#include "tests/support/temp_dir.hpp"

namespace keyrow::testing {

class DocketProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A copy of the program that uid 65534 can reach, wherever the
        // build lies; the directories belong to root, who made them 0700.
        // (On Windows this only clears the read-only attribute.)
        namespace fs = std::filesystem;
        const fs::perms reachable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec;
        fs::create_directory(bin);
        fs::create_directory(work);
        fs::copy_file(KEYROW_DOCKET_PATH, program);
        CopySharedLibrariesBeside(program);
        for (const std::string& made : {dir.Path(), bin, work, program}) {
            fs::permissions(made, reachable);
        }
    }

    // Runs the program in work; it must end with status 0 and say nothing.
    void Run(RunOptions options = {})
    {
        options.workdir = work;
        RunResult r = RunProgram(program, options);
        EXPECT_TRUE(r.ExitedWith(0)) << r;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }

    TempDir dir;
    std::string bin = dir / "bin";
    std::string work = dir / "work";
    // Named as built: on Windows a program's name ends in .exe.
    std::string program = bin + "/" + std::filesystem::path(KEYROW_DOCKET_PATH).filename().string();
    std::string file = work + "/Test.xxx";
};

}  // namespace keyrow::testing

#endif  // KEYROW_TESTS_PROGRAMS_DOCKET_PROGRAM_HPP
