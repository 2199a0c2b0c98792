// The recordfile program where POSIX is needed to run it: a FIFO, a file
// only another user may read, and a limited address space.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "tests/programs/recordfile_program.hpp"
#include "tests/recordfile/record_files.hpp"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define KEYROW_UNDER_VALGRIND() RUNNING_ON_VALGRIND
#else
#define KEYROW_UNDER_VALGRIND() 0
#endif

namespace keyrow::testing {
namespace {

constexpr uid_t kNobody = 65534;

TEST_F(RecordfileProgramTest, AFifoIsNoRegularFile)
{
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    ExpectRun(Run({"check", "fifo"}), {1, "", "recordfile: fifo: not a regular file\n"});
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

}  // namespace
}  // namespace keyrow::testing
