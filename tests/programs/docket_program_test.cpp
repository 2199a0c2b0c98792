// The docket program run as a user runs it, in a fresh directory: what it
// leaves of Test.xxx, and that it ends quietly with status 0 whatever it
// found.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "keyrow/recordfile/docket.hpp"
#include "tests/programs/docket_program.hpp"
#include "tests/recordfile/record_files.hpp"

namespace keyrow::testing {
namespace {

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
        PutOrRemove(file, c.before);
        RunOptions options;
        options.args = {"ignored", "arguments"};
        Run(options);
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
    holder.Close();
    EXPECT_EQ(Bytes(file), table);

    // An empty file held by a plain lock: the program must not give it a
    // header it cannot own.
    Put(file, "");
    FileStream lock;
    lock.Open(file.c_str());
    ASSERT_TRUE(lock.IsOpen());
    Run();
    lock.Close();
    EXPECT_EQ(Bytes(file), "");
}

}  // namespace
}  // namespace keyrow::testing
