// Record files on POSIX that a Docket may not write: a file only its
// reader may read, and files that are no regular files (a FIFO, a
// directory, devices and symbolic links to them); and a compaction's new
// file that a symbolic link takes the place of.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "keyrow/recordfile/compact.hpp"
#include "keyrow/recordfile/docket.hpp"
#include "tests/recordfile/docket_view.hpp"
#include "tests/recordfile/record_files.hpp"
#include "tests/support/temp_dir.hpp"

namespace keyrow::testing {
namespace {

class CommitTest : public RecordFileTest {};

// Run as uid and gid 65534 when the suite runs as root, for whom rights
// are not checked.
TEST_F(CommitTest, AReadOnlyFileLoadsForAReader)
{
    const std::string image = Words({1, 8, 5, 6});
    Put(path, image);
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    pid_t child = fork();
    if (child == 0) {
        constexpr uid_t kNobody = 65534;
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
            _exit(100);
        }
        Docket docket;
        docket.Open(name);
        if (docket.IsOpen()) {
            _exit(1);  // a writer on a file it may not write
        }
        docket.Open(name, Docket::Access::ReadOnly);
        _exit(Same(Look(docket), {true, 1, 8, {{5, 6}}}) ? 0 : 2);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(Bytes(path), image);
}

TEST_F(CommitTest, SpecialFilesAreRefused)
{
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Held open for reading, so that anything written into the FIFO would
    // be seen here.
    int peer = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(peer, 0);
    const std::string links[] = {dir / "null", dir / "zero", dir / "to-fifo", dir / "to-dir"};
    ASSERT_EQ(symlink("/dev/null", links[0].c_str()), 0);
    ASSERT_EQ(symlink("/dev/zero", links[1].c_str()), 0);
    ASSERT_EQ(symlink(fifo.c_str(), links[2].c_str()), 0);
    ASSERT_EQ(symlink(dir.Path().c_str(), links[3].c_str()), 0);
    const std::string names[] = {dir.Path(), fifo, links[0], links[1], links[2], links[3]};
    for (Docket::Access access : {Docket::Access::ReadWrite, Docket::Access::ReadOnly}) {
        for (const std::string& special : names) {
            SCOPED_TRACE(special);
            Docket docket;
            docket.Open(String(special.c_str()), access);
            EXPECT_FALSE(docket.IsOpen());
            docket.Close();
        }
    }
    char byte = 0;
    EXPECT_EQ(read(peer, &byte, 1), 0) << "something was written into the FIFO";
    close(peer);
}

// A link where the compacted file is to be made is never written through.
TEST_F(CommitTest, CompactionWritesThroughNoLink)
{
    const std::string image = Words({1, 8, 5, 6}) + "tail";
    const std::string target = dir / "target";
    Put(path, image);
    Put(target, "");
    ASSERT_EQ(symlink(target.c_str(), (path + ".compact").c_str()), 0);
    Docket docket(name);
    EXPECT_EQ(CompactRecordFile(docket, path.c_str()), CompactResult::TempExists);
    EXPECT_EQ(Bytes(target), "");
    EXPECT_EQ(Bytes(path), image);
}

}  // namespace
}  // namespace keyrow::testing
