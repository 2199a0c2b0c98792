// The recordfile program run as a person runs it: what it prints for each
// command line, the exit status, and what it leaves of the file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "keyrow/recordfile/docket.hpp"
#include "tests/recordfile/docket_view.hpp"
#include "tests/recordfile/record_files.hpp"
#include "tests/support/run_program.hpp"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define KEYROW_UNDER_VALGRIND() RUNNING_ON_VALGRIND
#else
#define KEYROW_UNDER_VALGRIND() 0
#endif

namespace keyrow::testing {
namespace {

constexpr uid_t kNobody = 65534;

class RecordfileProgramTest : public ::testing::Test {
protected:
    RunResult Run(std::vector<std::string> args, std::optional<uid_t> user = std::nullopt)
    {
        RunOptions options;
        options.args = std::move(args);
        options.workdir = dir.Path();
        options.dropToUser = user;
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

void ExpectRun(const RunResult& r, const Expected& want)
{
    EXPECT_TRUE(r.ExitedWith(want.status)) << r;
    EXPECT_EQ(r.out, want.out);
    EXPECT_EQ(r.err, want.err);
}

TEST_F(RecordfileProgramTest, ShowAndCheck)
{
    const std::string table = Words({3, 12}) + "gap!" + Words({1, 2, 30, 4000000000u, 0, 0xffffffff});
    Put(file, table);
    ExpectRun(Run({"show", "Test.xxx"}), {0,
                                          "recordCount  3\n"
                                          "indexOffset  12\n"
                                          "entry  word0       word1\n"
                                          "    0      1           2\n"
                                          "    1     30  4000000000\n"
                                          "    2      0  4294967295\n",
                                          ""});
    ExpectRun(Run({"show", "--json", "Test.xxx"}), {0,
                                                    "{\"recordCount\":3,\"indexOffset\":12}\n"
                                                    "{\"entry\":0,\"word0\":1,\"word1\":2}\n"
                                                    "{\"entry\":1,\"word0\":30,\"word1\":4000000000}\n"
                                                    "{\"entry\":2,\"word0\":0,\"word1\":4294967295}\n",
                                                    ""});
    ExpectRun(Run({"show", "Test.xxx", "--json"}), {0,
                                                    "{\"recordCount\":3,\"indexOffset\":12}\n"
                                                    "{\"entry\":0,\"word0\":1,\"word1\":2}\n"
                                                    "{\"entry\":1,\"word0\":30,\"word1\":4000000000}\n"
                                                    "{\"entry\":2,\"word0\":0,\"word1\":4294967295}\n",
                                                    ""});
    ExpectRun(Run({"check", "Test.xxx"}), {0, "", ""});
    EXPECT_EQ(Bytes(file), table) << "show and check only read";

    Put(file, "");
    ExpectRun(Run({"show", "Test.xxx"}), {0, "recordCount  0\nindexOffset  8\nentry  word0  word1\n", ""});
    EXPECT_EQ(Bytes(file), "") << "an empty file stays empty";
}

TEST_F(RecordfileProgramTest, CheckSaysWhyAFileDoesNotLoad)
{
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    const struct {
        const char* name;
        std::optional<std::string> bytes;
        std::string why;
    } cases[] = {
        {"absent", std::nullopt, "no such file"},
        {"short header", std::string("\1\0\0", 3), "3 bytes, too short for the 8-byte header"},
        {"short table", Words({3, 8, 1, 2, 3, 4}),
         "the header promises 3 entries at offset 8, which end at byte 32, but the file has 24 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(file);
        if (c.bytes) {
            Put(file, *c.bytes);
        }
        const std::string line = "recordfile: Test.xxx: " + c.why + "\n";
        ExpectRun(Run({"check", "Test.xxx"}), {1, "", line});
        ExpectRun(Run({"show", "Test.xxx"}), {1, "", line});
        ExpectRun(Run({"append", "Test.xxx", "1", "2"}), {1, "", line});
        EXPECT_EQ(Bytes(file), c.bytes) << "nothing changed or created";
    }
    ExpectRun(Run({"check", "fifo"}), {1, "", "recordfile: fifo: not a regular file\n"});
    ExpectRun(Run({"append", "."}), {2, "",
                                     "recordfile: append takes FILE WORD0 WORD1\n"
                                     "Try 'recordfile --help' for more information.\n"});
    ExpectRun(Run({"set", ".", "0", "1", "2"}), {1, "", "recordfile: .: not a regular file\n"});
}

TEST_F(RecordfileProgramTest, SetAndAppendCommitTheChange)
{
    Put(file, Words({2, 8, 1, 2, 3, 4}));
    ExpectRun(Run({"append", "Test.xxx", "5", "0x6"}), {0, "2\n", ""});
    EXPECT_EQ(Bytes(file), Words({3, 8, 1, 2, 3, 4, 5, 6}));
    ExpectRun(Run({"set", "Test.xxx", "0", "0xFFFFFFFF", "7"}), {0, "", ""});
    EXPECT_EQ(Bytes(file), Words({3, 32, 1, 2, 3, 4, 5, 6, 0xffffffff, 7, 3, 4, 5, 6}));
    // The number after the last appends.
    ExpectRun(Run({"set", "Test.xxx", "3", "8", "9"}), {0, "", ""});
    ExpectRun(
        Run({"set", "Test.xxx", "5", "1", "1"}),
        {1, "", "recordfile: Test.xxx: no entry 5: the file has 4 entries, and set appends only entry 4\n"});
    ExpectView(Docket(String(file.c_str())), {true, 4, 32, {{0xffffffff, 7}, {3, 4}, {5, 6}, {8, 9}}});
}

TEST_F(RecordfileProgramTest, AFileInUseIsLeftAlone)
{
    const std::string table = Words({1, 8, 5, 6});
    Put(file, table);
    {
        Docket writer(String(file.c_str()));
        ASSERT_TRUE(writer.IsOpen());
        ExpectRun(Run({"check", "Test.xxx"}),
                  {1, "", "recordfile: Test.xxx: held by another program that is changing it\n"});
        ExpectRun(Run({"append", "Test.xxx", "1", "1"}),
                  {1, "", "recordfile: Test.xxx: in use by another program\n"});
    }
    Docket reader;
    reader.Open(String(file.c_str()), Docket::Access::ReadOnly);
    ASSERT_TRUE(reader.IsOpen());
    ExpectRun(Run({"check", "Test.xxx"}), {0, "", ""});
    ExpectRun(Run({"set", "Test.xxx", "0", "1", "1"}),
              {1, "", "recordfile: Test.xxx: in use by another program\n"});
    EXPECT_EQ(Bytes(file), table);
}

TEST_F(RecordfileProgramTest, AReadOnlyFileCanBeShownButNotChanged)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to hand the file to another user and to become that user";
    }
    // The directories belong to root, who made them 0700; the program is
    // reached through the build tree, which nobody may read on some
    // machines, so it runs from a copy.
    const std::string program = dir / "recordfile";
    std::filesystem::copy_file(KEYROW_RECORDFILE_PATH, program);
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    const std::string table = Words({1, 8, 5, 6});
    Put(file, table);
    ASSERT_EQ(chmod(file.c_str(), 0444), 0);
    ASSERT_EQ(chown(file.c_str(), kNobody, kNobody), 0);
    RunOptions options;
    options.workdir = dir.Path();
    options.dropToUser = kNobody;
    options.args = {"check", "Test.xxx"};
    ExpectRun(RunProgram(program, options), {0, "", ""});
    options.args = {"append", "Test.xxx", "1", "1"};
    ExpectRun(RunProgram(program, options),
              {1, "", "recordfile: Test.xxx: cannot be opened for writing: Permission denied\n"});
    EXPECT_EQ(Bytes(file), table);
}

// A sparse file whose header promises 4,294,967,295 entries, loaded with
// little address space: one line, status 1, no abort.
TEST_F(RecordfileProgramTest, NotEnoughMemoryIsOneLine)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#endif
    if (KEYROW_UNDER_VALGRIND()) {
        GTEST_SKIP() << "valgrind needs more address space than the limit leaves";
    }
    Put(file, Words({0xffffffff, 8}));
    ASSERT_EQ(truncate(file.c_str(), 8 + std::int64_t{8} * 0xffffffff), 0);
    RunOptions options;
    options.workdir = dir.Path();
    options.addressSpace = std::uint64_t{256} << 20;
    const std::string line = "recordfile: Test.xxx: not enough memory to load its 4294967295 entries\n";
    for (const char* command : {"check", "show", "append"}) {
        SCOPED_TRACE(command);
        options.args = {command, "Test.xxx"};
        if (std::string(command) == "append") {
            options.args.insert(options.args.end(), {"1", "2"});
        }
        ExpectRun(RunProgram(KEYROW_RECORDFILE_PATH, options), {1, "", line});
    }
}

TEST_F(RecordfileProgramTest, UsageErrorsAndHelp)
{
    const std::string hint = "Try 'recordfile --help' for more information.\n";
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"frob"}, "unknown command 'frob'"},
        {{"show"}, "show takes one FILE"},
        {{"show", "a", "b"}, "show takes one FILE"},
        {{"show", "--yaml", "a"}, "show: unknown option '--yaml'"},
        {{"check"}, "check takes one FILE"},
        {{"set", "a", "0", "1"}, "set takes FILE N WORD0 WORD1"},
        {{"set", "a", "-1", "1", "1"}, "'-1' is not a 32-bit unsigned number"},
        {{"append", "a", "4294967296", "1"}, "'4294967296' is not a 32-bit unsigned number"},
        {{"append", "a", "0x", "1"}, "'0x' is not a 32-bit unsigned number"},
        {{"append", "a", "1", " 2"}, "' 2' is not a 32-bit unsigned number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        ExpectRun(Run(c.args), {2, "", "recordfile: " + c.message + "\n" + hint});
    }
    EXPECT_FALSE(Bytes(dir / "a").has_value());

    RunResult none = Run({});
    EXPECT_TRUE(none.ExitedWith(2)) << none;
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err.rfind("usage: recordfile show", 0), 0u) << none;

    RunResult help = Run({"--help"});
    EXPECT_TRUE(help.ExitedWith(0)) << help;
    EXPECT_EQ(help.out.rfind("usage: recordfile show", 0), 0u) << help;
    EXPECT_NE(help.out.find("Exit status"), std::string::npos);
    EXPECT_EQ(help.err, "");
}

}  // namespace
}  // namespace keyrow::testing
