// The recordfile program where POSIX is needed to run it: a FIFO, a file
// only another user may read, a limited address space, a file-size limit,
// standard descriptors closed and a full standard output.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "keyrow/recordfile/docket.hpp"
#include "tests/programs/recordfile_program.hpp"
#include "tests/recordfile/docket_view.hpp"
#include "tests/recordfile/record_files.hpp"
#include "tests/support/shared_libraries.hpp"

namespace keyrow::testing {
namespace {

constexpr uid_t kNobody = 65534;

// A copy of the program in dir, which another user can run: the build tree
// may lie below a directory that nobody else may enter, so the program is
// copied out of it (with the libraries of a shared build beside it). dir
// becomes 0755 and the copy 0755.
std::string ProgramForAnotherUser(const TempDir& dir)
{
    std::string program = dir / "recordfile";
    std::filesystem::copy_file(KEYROW_RECORDFILE_PATH, program);
    CopySharedLibrariesBeside(program);
    EXPECT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    EXPECT_EQ(chmod(program.c_str(), 0755), 0);
    return program;
}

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
    // The directories belong to root, who made them 0700.
    const std::string program = ProgramForAnotherUser(dir);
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
    // An empty file is a record file: what stops the append is the right
    // to write, not its length.
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    Put(file, "");
    ASSERT_EQ(chmod(file.c_str(), 0444), 0);
    ExpectRun(RunProgram(program, options),
              {1, "", "recordfile: Test.xxx: cannot be opened for writing: Permission denied\n"});
    options.args = {"show", "Test.xxx"};
    ExpectRun(RunProgram(program, options), {0, "recordCount  0\nindexOffset  8\nentry  word0  word1\n", ""});
    EXPECT_EQ(Bytes(file), "");
}

// Whether a program limited in its address space can be run here: the
// sanitizers and valgrind need more than the limits leave.
bool AddressSpaceCanBeLimited()
{
#if defined(__SANITIZE_ADDRESS__)
    return false;
#else
    return !UnderValgrind();
#endif
}

// A sparse file whose header promises 4,294,967,295 entries, loaded with
// little address space: one line, status 1, no abort.
TEST_F(RecordfileProgramTest, NotEnoughMemoryIsOneLine)
{
    if (!AddressSpaceCanBeLimited()) {
        GTEST_SKIP() << "the sanitizers and valgrind need more address space than the limit leaves";
    }
    Put(file, Words({0xffffffff, 8}));
    ASSERT_EQ(truncate(file.c_str(), 8 + std::int64_t{8} * 0xffffffff), 0);
    RunOptions options;
    options.workdir = dir.Path();
    options.addressSpace = std::uint64_t{256} << 20;
    options.args = {"append", "Test.xxx", "1", "2"};
    ExpectRun(RunProgram(KEYROW_RECORDFILE_PATH, options),
              {1, "", "recordfile: Test.xxx: not enough memory to load its 4294967295 entries\n"});
}

// check and show read the table as a stream: a sparse file of 8,000,000
// entries, whose index would take some 640 MB, goes through 256 MB of
// address space.
TEST_F(RecordfileProgramTest, CheckAndShowNeedNoMemoryForTheTable)
{
    if (!AddressSpaceCanBeLimited()) {
        GTEST_SKIP() << "the sanitizers and valgrind need more address space than the limit leaves";
    }
    constexpr std::uint32_t kEntries = 8000000;
    Put(file, Words({kEntries, 8}));
    ASSERT_EQ(truncate(file.c_str(), 8 + std::int64_t{8} * kEntries), 0);
    RunOptions options;
    options.workdir = dir.Path();
    options.addressSpace = std::uint64_t{256} << 20;
    options.outputFile = "/dev/null";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"check", "Test.xxx"}, std::vector<std::string>{"show", "Test.xxx"},
          std::vector<std::string>{"show", "--json", "Test.xxx"}}) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        options.args = args;
        ExpectRun(RunProgram(KEYROW_RECORDFILE_PATH, options), {0, "", ""});
    }
}

// Started without its standard descriptors, the program must not write
// its messages (or append's number) into the record file, which would
// otherwise be opened on one of them.
TEST_F(RecordfileProgramTest, ClosedStandardDescriptorsNeverReachTheFile)
{
    if (UnderValgrind()) {
        GTEST_SKIP() << "valgrind cannot start a program without its standard descriptors";
    }
    const std::string owned = Words({1, 8, 5, 6}) + "owner's";
    const struct {
        std::vector<int> closed;
        std::vector<std::string> args;
        int status;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;  // loaded afterwards
    } cases[] = {
        {{2}, {"set", "Test.xxx", "99999", "1", "2"}, 1, {{5, 6}}},
        {{0, 1, 2}, {"set", "Test.xxx", "99999", "1", "2"}, 1, {{5, 6}}},
        {{1}, {"append", "Test.xxx", "7", "8"}, 0, {{5, 6}, {7, 8}}},
        {{0, 1}, {"show", "Test.xxx"}, 0, {{5, 6}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " with " + std::to_string(c.closed.size()) + " closed");
        Put(file, owned);
        RunOptions options;
        options.workdir = dir.Path();
        options.args = c.args;
        options.closedDescriptors = c.closed;
        RunResult r = RunProgram(KEYROW_RECORDFILE_PATH, options);
        EXPECT_TRUE(r.ExitedWith(c.status)) << r;
        const std::optional<std::string> bytes = Bytes(file);
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(bytes->substr(0, owned.size()).substr(8), owned.substr(8))
            << "the table and the owner's bytes";
        Docket docket(file, Docket::Access::ReadOnly);
        EXPECT_EQ(Look(docket).entries, c.entries);
        if (c.status != 0) {
            EXPECT_EQ(bytes, owned);
        }
    }
}

// append prints the number before it commits: when the number cannot be
// written, nothing is appended, so that a script may try again.
TEST_F(RecordfileProgramTest, AppendCommitsNothingWhenTheNumberCannotBeWritten)
{
    const std::string table = Words({1, 8, 5, 6});
    Put(file, table);
    RunOptions options;
    options.workdir = dir.Path();
    options.args = {"append", "Test.xxx", "7", "8"};
    options.outputFile = "/dev/full";
    ExpectRun(RunProgram(KEYROW_RECORDFILE_PATH, options),
              {1, "",
               "recordfile: Test.xxx: cannot write the output: " + std::string(std::strerror(ENOSPC)) +
                   "; nothing was appended\n"});
    EXPECT_EQ(Bytes(file), table);
}

// Under a file-size limit a write past it fails, and the program says so,
// rather than die of SIGXFSZ.
TEST_F(RecordfileProgramTest, AFileSizeLimitIsAFailedWrite)
{
    if (UnderValgrind()) {
        GTEST_SKIP() << "valgrind writes files of its own past the limit";
    }
    const std::string tooLarge = std::strerror(EFBIG);
    const std::string table = Words({1, 8, 5, 6});
    const struct {
        const char* name;
        std::optional<std::string> before;
        std::vector<std::string> args;
        std::string out;  // append's number goes out before the commit
        std::string err;
        std::optional<std::string> after;
    } cases[] = {
        {"append",
         table,
         {"append", "Test.xxx", "7", "8"},
         "1\n",
         "recordfile: Test.xxx: the change could not be written: " + tooLarge + "; the file is as it was\n",
         table},
        {"set",
         table + "tail",
         {"set", "Test.xxx", "0", "7", "8"},
         "",
         "recordfile: Test.xxx: the change could not be written: " + tooLarge + "; the file is as it was\n",
         table + "tail"},
        // An empty file is a record file; its header is what fails.
        {"append to an empty file",
         "",
         {"append", "Test.xxx", "7", "8"},
         "",
         "recordfile: Test.xxx: cannot write the header of an empty record file: " + tooLarge + "\n",
         ""},
        {"create",
         std::nullopt,
         {"create", "Test.xxx"},
         "",
         "recordfile: Test.xxx: cannot write the header of an empty record file: " + tooLarge + "\n",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PutOrRemove(file, c.before);
        RunOptions options;
        options.workdir = dir.Path();
        options.args = c.args;
        options.fileSizeLimit = c.before.value_or("").size();
        ExpectRun(RunProgram(KEYROW_RECORDFILE_PATH, options), {1, c.out, c.err});
        EXPECT_EQ(Bytes(file), c.after);
    }
}

// A compaction that fails says why, and leaves the file as it was: here
// the new file's name is one too long for the directory, though the file's
// own name is not.
TEST_F(RecordfileProgramTest, CompactSaysWhyItFailed)
{
    const std::string name(250, 'a');
    const std::string table = Words({1, 12}) + "gap!" + Words({5, 6});
    Put(dir / name, table);
    ExpectRun(Run({"compact", name}), {1, "",
                                       "recordfile: " + name +
                                           ": could not be compacted: the name is too long to add "
                                           "\".compact\" to; the file is as it was\n"});
    EXPECT_EQ(Bytes(dir / name), table);
}

// TMPDIR set to a directory of the test's while it lives; the programs it
// starts inherit it.
class TemporaryDirectoryIs {
public:
    explicit TemporaryDirectoryIs(const std::string& path)
    {
        if (const char* old = std::getenv("TMPDIR")) {
            before = old;
        }
        setenv("TMPDIR", path.c_str(), 1);
    }
    TemporaryDirectoryIs(const TemporaryDirectoryIs&) = delete;
    TemporaryDirectoryIs& operator=(const TemporaryDirectoryIs&) = delete;
    ~TemporaryDirectoryIs()
    {
        if (before) {
            setenv("TMPDIR", before->c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }

private:
    std::optional<std::string> before;
};

// The copy of standard input that show and check read lies in TMPDIR, and
// is gone when the program ends, whether it was read, failed to load or
// could not be written whole; a copy that cannot be made is one line.
TEST_F(RecordfileProgramTest, StandardInputIsCopiedIntoTheTemporaryDirectoryAndRemoved)
{
    if (UnderValgrind()) {
        GTEST_SKIP() << "valgrind makes files of its own in TMPDIR, cannot start without it, and writes "
                        "past a file-size limit";
    }
    const std::string temporary = dir / "tmp";
    ASSERT_TRUE(std::filesystem::create_directory(temporary));
    const TemporaryDirectoryIs tmpdir(temporary);
    const std::string table = Words({2, 8, 1, 2, 3, 4});
    const struct {
        const char* name;
        std::string input;
        std::optional<std::uint64_t> fileSizeLimit;
        std::vector<int> closed;
        Expected want;
    } cases[] = {
        {"read", table, std::nullopt, {}, {0, "", ""}},
        {"failed to load",
         table.substr(0, 20),
         std::nullopt,
         {},
         {1, "",
          "recordfile: standard input: the header promises 2 entries at offset 8, which end at byte 24, "
          "but the file has 20 bytes\n"}},
        {"larger than the file-size limit",
         table,
         std::uint64_t{16},
         {},
         {1, "",
          "recordfile: standard input: cannot be copied into a temporary file: " +
              std::string(std::strerror(EFBIG)) + "\n"}},
        {"closed: an empty record file", "", std::nullopt, {0}, {0, "", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunOptions options;
        options.workdir = dir.Path();
        options.args = {"check", "-"};
        options.input = c.input;
        options.fileSizeLimit = c.fileSizeLimit;
        options.closedDescriptors = c.closed;
        ExpectRun(RunProgram(KEYROW_RECORDFILE_PATH, options), c.want);
        EXPECT_TRUE(std::filesystem::is_empty(temporary)) << "the copy is removed";
    }

    const TemporaryDirectoryIs missing(dir / "absent");
    RunOptions options;
    options.workdir = dir.Path();
    options.args = {"show", "-"};
    options.input = table;
    ExpectRun(RunProgram(KEYROW_RECORDFILE_PATH, options),
              {1, "",
               "recordfile: standard input: cannot make a temporary file for it: " +
                   std::string(std::strerror(ENOENT)) + "\n"});
}

// What compact refuses, each with its line and status 1, and nothing
// written: a file with a second name, and whatever is in the new file's way
// but a compaction's own leftover, which is cleared.
TEST_F(RecordfileProgramTest, CompactRefusesWithAReason)
{
    const std::string table = Words({1, 12}) + "gap!" + Words({5, 6});
    const std::string temporary = file + ".compact";
    const std::string inTheWay = "recordfile: Test.xxx: Test.xxx.compact is in the way and ";
    const std::string asItWas = "; the file is as it was\n";
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string err;
    };
    const Case cases[] = {
        {"a second name", [&] { ASSERT_EQ(::link(file.c_str(), (dir / "second").c_str()), 0); },
         "recordfile: Test.xxx: has other names (hard links), which would keep the old contents: not "
         "compacted" +
             asItWas},
        {"a symbolic link in the way", [&] { ASSERT_EQ(::symlink("elsewhere", temporary.c_str()), 0); },
         inTheWay + "is not a regular file (a link, a directory or a pipe is never removed)" + asItWas},
        {"a FIFO in the way", [&] { ASSERT_EQ(::mkfifo(temporary.c_str(), 0600), 0); },
         inTheWay + "is not a regular file (a link, a directory or a pipe is never removed)" + asItWas},
        {"someone's file in the way", [&] { Put(temporary, "mine"); },
         inTheWay + "is not what a compaction cut off leaves, so it is kept" + asItWas},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(dir / "second");
        std::filesystem::remove(temporary);
        Put(file, table);
        c.make();
        ExpectRun(Run({"compact", "Test.xxx"}), {1, "", c.err});
        EXPECT_EQ(Bytes(file), table);
    }

    // Through a symbolic link, the new file goes beside the file it names,
    // and that is the name the line gives.
    std::filesystem::remove(dir / "second");
    std::filesystem::remove(temporary);
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
    const std::string real = dir / "sub/real";
    std::filesystem::rename(file, real);
    ASSERT_EQ(::symlink("sub/real", file.c_str()), 0);
    Put(real + ".compact", "mine");
    const std::string named = std::filesystem::canonical(real).string() + ".compact";
    ExpectRun(
        Run({"compact", "Test.xxx"}),
        {1, "",
         "recordfile: Test.xxx: " + named +
             " is in the way and is not what a compaction cut off leaves, so " + "it is kept" + asItWas});
    std::filesystem::remove(real + ".compact");
    ExpectRun(Run({"compact", "Test.xxx"}), {0, "", ""});
    EXPECT_EQ(Bytes(real), Words({1, 8, 5, 6}));
    EXPECT_TRUE(std::filesystem::is_symlink(file));
    std::filesystem::remove(file);
    Put(file, table);

    // A leftover of a compaction cut off is cleared.
    Put(temporary, Words({1, 8}));
    ExpectRun(Run({"compact", "Test.xxx"}), {0, "", ""});
    EXPECT_EQ(Bytes(file), Words({1, 8, 5, 6}));
    EXPECT_FALSE(Bytes(temporary).has_value());
}

// compact keeps the owner, and refuses where it cannot: another user who
// may write root's file and its directory cannot give root the new file.
TEST_F(RecordfileProgramTest, CompactKeepsTheOwnerOrSaysWhyNot)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to hand the file to another user and to become that user";
    }
    const std::string table = Words({1, 12}) + "gap!" + Words({5, 6});
    Put(file, table);
    ASSERT_EQ(chown(file.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    ExpectRun(Run({"compact", "Test.xxx"}), {0, "", ""});
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kNobody);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    const std::string program = ProgramForAnotherUser(dir);
    ASSERT_EQ(chmod(dir.Path().c_str(), 0777), 0);
    Put(file, table);
    ASSERT_EQ(chown(file.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(file.c_str(), 0666), 0);
    RunOptions options;
    options.args = {"compact", "Test.xxx"};
    options.workdir = dir.Path();
    options.dropToUser = kNobody;
    ExpectRun(
        RunProgram(program, options),
        {1, "",
         "recordfile: Test.xxx: could not be compacted: the new file cannot be given its owner and group: " +
             std::string(std::strerror(EPERM)) + "; the file is as it was\n"});
    EXPECT_EQ(Bytes(file), table);
    EXPECT_FALSE(Bytes(file + ".compact").has_value());
}

}  // namespace
}  // namespace keyrow::testing
