// The docket program run as a user runs it, in a fresh directory: what it
// leaves of Test.xxx, and that it ends quietly with status 0 whatever it
// found.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "keyrow/recordfile/docket.hpp"
#include "tests/recordfile/record_files.hpp"
#include "tests/support/run_program.hpp"

namespace keyrow::testing {
namespace {

constexpr uid_t kNobody = 65534;

class DocketProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A copy of the program that uid 65534 can reach, wherever the
        // build lies; the directories belong to root, who made them 0700.
        std::filesystem::create_directory(bin);
        std::filesystem::create_directory(work);
        std::filesystem::copy_file(KEYROW_DOCKET_PATH, program);
        ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
        ASSERT_EQ(chmod(bin.c_str(), 0755), 0);
        ASSERT_EQ(chmod(work.c_str(), 0755), 0);
        ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    }

    // Runs the program in work; it must end with status 0 and say nothing.
    void Run(std::optional<uid_t> user = std::nullopt, std::vector<std::string> args = {})
    {
        RunOptions options;
        options.workdir = work;
        options.dropToUser = user;
        options.args = std::move(args);
        RunResult r = RunProgram(program, options);
        EXPECT_TRUE(r.ExitedWith(0)) << r;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }

    TempDir dir;
    std::string bin = dir / "bin";
    std::string work = dir / "work";
    std::string program = bin + "/docket";
    std::string file = work + "/Test.xxx";
};

TEST_F(DocketProgramTest, LeavesTheFileAsItShould)
{
    const std::string table = Words({3, 12, 0xabcdef01, 1, 2, 3, 4, 5, 6});
    struct {
        const char* name;
        std::optional<std::string> before;
        std::optional<std::string> after;
    } const cases[] = {
        {"absent: created", std::nullopt, kNewHeader},
        {"empty: given the header", "", kNewHeader},
        {"a new file's header: unchanged", kNewHeader, kNewHeader},
        {"a table of several entries: unchanged", table, table},
        {"shorter than a header: unchanged", "\x01\x00\x00", "\x01\x00\x00"},
        {"shorter than its table: unchanged", table.substr(0, table.size() - 1),
         table.substr(0, table.size() - 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(file);
        if (c.before) {
            Put(file, *c.before);
        }
        Run(std::nullopt, {"ignored", "arguments"});
        EXPECT_EQ(Bytes(file), c.after);
    }
}

TEST_F(DocketProgramTest, TwoRunsInARow)
{
    Run();
    EXPECT_EQ(Bytes(file), kNewHeader);
    Run();
    EXPECT_EQ(Bytes(file), kNewHeader);
}

TEST_F(DocketProgramTest, AFileHeldByAnotherProcessIsLeftAlone)
{
    const std::string table = Words({1, 8, 7, 8});
    Put(file, table);
    Docket holder{String{file.c_str()}};
    ASSERT_TRUE(holder.IsOpen());
    Run();
    EXPECT_EQ(Bytes(file), table);

    // An empty file held by a plain lock: the program must not give it a
    // header it cannot own.
    holder.Close();
    Put(file, "");
    FileStream lock;
    lock.Open(file.c_str());
    ASSERT_TRUE(lock.IsOpen());
    Run();
    EXPECT_EQ(Bytes(file), "");
}

TEST_F(DocketProgramTest, RightsItLacksChangeNothing)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to hand the file to another user and to become that user";
    }
    Run(kNobody);
    EXPECT_FALSE(Bytes(file).has_value()) << "nothing is created in a directory nobody may write";

    const std::string table = Words({1, 8, 7, 8});
    Put(file, table);
    ASSERT_EQ(chown(file.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chmod(file.c_str(), 0444), 0);
    Run(kNobody);
    EXPECT_EQ(Bytes(file), table) << "a read-only file";
}

}  // namespace
}  // namespace keyrow::testing
