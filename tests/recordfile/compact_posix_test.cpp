// CompactRecordFile on POSIX: openers that lost the race to a compaction,
// readers beside it, symbolic and hard links, modes and owners kept, and
// what lies where the new file goes.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "keyrow/recordfile/compact.hpp"
#include "keyrow/recordfile/docket.hpp"
#include "tests/recordfile/docket_view.hpp"
#include "tests/recordfile/record_files.hpp"
#include "tests/support/in_child.hpp"

namespace keyrow::testing {
namespace {

constexpr uid_t kNobody = 65534;

class CompactPosixTest : public RecordFileTest {
protected:
    // A gap before the table: compacted, the table moves to offset 8.
    void MakeFile() { Put(path, untidy); }

    const std::string untidy = Words({2, 12}) + "gap!" + Words({1, 2, 3, 4});
    const std::string compacted = Words({2, 8, 1, 2, 3, 4});
    const View state{true, 2, 8, {{1, 2}, {3, 4}}};
    const std::string temporary = path + ".compact";
};

struct stat Stat(const std::string& name)
{
    struct stat info {};
    if (::lstat(name.c_str(), &info) != 0) {
        ADD_FAILURE() << "cannot stat " << name;
    }
    return info;
}

// An opener that opened the name before a compaction renamed its new file
// over it, and takes its lock only once the compaction has let the old file
// go: it must end up holding the new file, or what it writes is lost with
// the old one, and a compaction it makes puts the old contents back.
TEST_F(CompactPosixTest, AnOpenThatLostTheFileToACompactionOpensAgain)
{
    MakeFile();
    Docket compacting(name);
    Docket writer;
    {
        FaultyCalls faults;
        faults->atLock = [&] { EXPECT_EQ(CompactRecordFile(compacting, path.c_str()), CompactResult::Done); };
        writer.Open(name);
    }
    ASSERT_TRUE(writer.IsOpen()) << writer.LastFailure().Text();
    EXPECT_EQ(writer.IndexOffset(), 8u) << "the compacted file is the one held";
    EXPECT_EQ(writer.Append({5, 6}), 2u);
    ASSERT_TRUE(writer.Commit());
    writer.Close();
    ExpectView(Docket(name), {true, 3, 8, {{1, 2}, {3, 4}, {5, 6}}});

    // A second compaction that lost the race, with a commit made to the
    // compacted file before it holds its own.
    MakeFile();
    Docket first(name);
    Docket second;
    {
        FaultyCalls faults;
        faults->atLock = [&] {
            EXPECT_EQ(CompactRecordFile(first, path.c_str()), CompactResult::Done);
            Docket between(name);
            EXPECT_EQ(between.Append({9, 9}), 2u);
            EXPECT_TRUE(between.Commit());
        };
        second.Open(name);
    }
    ASSERT_TRUE(second.IsOpen()) << second.LastFailure().Text();
    EXPECT_EQ(CompactRecordFile(second, path.c_str()), CompactResult::Done);
    ExpectView(Docket(name), {true, 3, 8, {{1, 2}, {3, 4}, {9, 9}}});
}

// A name given a new file before every lock: the open gives up after a few
// attempts, says the file is held, and writes nothing.
TEST_F(CompactPosixTest, AnOpenGivesUpOnANameReplacedWithoutEnd)
{
    MakeFile();
    const std::string other = dir / "other";
    int replaced = 0;
    for (Docket::Access access : {Docket::Access::ReadWrite, Docket::Access::ReadOnly}) {
        Docket docket;
        {
            FaultyCalls faults;
            faults->atLockTimes = 1000;
            faults->atLock = [&] {
                Put(other, untidy);
                ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
                ++replaced;
            };
            docket.Open(name, access);
        }
        EXPECT_FALSE(docket.IsOpen());
        EXPECT_EQ(docket.LastFailure().reason, Docket::Reason::Held) << docket.LastFailure().Text();
        EXPECT_EQ(Bytes(path), untidy);
    }
    EXPECT_GT(replaced, 2);
    EXPECT_LT(replaced, 100) << "a bounded number of attempts";
    ExpectView(Docket(name), {true, 2, 12, {{1, 2}, {3, 4}}});
}

// Readers and a compaction, in every order: a reader keeps a compaction
// from starting; a compaction keeps readers out until it is done; a reader
// that opened the old file before the rename reads the new one.
TEST_F(CompactPosixTest, ReadersAndACompactionInEveryOrder)
{
    MakeFile();
    {
        Docket reader(name, Docket::Access::ReadOnly);
        Docket::Reader walker;
        ASSERT_TRUE(walker.Open(path));
        Docket writer(name);
        EXPECT_FALSE(writer.IsOpen());
        EXPECT_EQ(writer.LastFailure().reason, Docket::Reason::Held);
        EXPECT_EQ(CompactRecordFile(writer, path.c_str()), CompactResult::NotOpen);
        EXPECT_EQ(CompactRecordFile(reader, path.c_str()), CompactResult::NotOpen);
        ExpectView(reader, {true, 2, 12, {{1, 2}, {3, 4}}});
    }
    EXPECT_EQ(Bytes(path), untidy);
    EXPECT_FALSE(Bytes(temporary).has_value());

    {
        Docket compacting(name);
        FaultyCalls faults;
        faults->beforeRename = [&](const char*, const char*) {
            Docket reader(name, Docket::Access::ReadOnly);
            EXPECT_FALSE(reader.IsOpen());
            EXPECT_EQ(reader.LastFailure().reason, Docket::Reason::Held);
            Docket::Reader walker;
            EXPECT_FALSE(walker.Open(path));
        };
        EXPECT_EQ(CompactRecordFile(compacting, path.c_str()), CompactResult::Done);
    }

    MakeFile();
    Docket compacting(name);
    Docket reader;
    Docket::Reader walker;
    {
        FaultyCalls faults;
        faults->atLock = [&] { EXPECT_EQ(CompactRecordFile(compacting, path.c_str()), CompactResult::Done); };
        reader.Open(name, Docket::Access::ReadOnly);
    }
    ExpectView(reader, state);
    reader.Close();
    MakeFile();
    compacting.Open(name);
    {
        FaultyCalls faults;
        faults->atLock = [&] { EXPECT_EQ(CompactRecordFile(compacting, path.c_str()), CompactResult::Done); };
        ASSERT_TRUE(walker.Open(path));
    }
    EXPECT_EQ(walker.IndexOffset(), 8u);
}

// Through a symbolic link the file it names is compacted, and the link is
// left a link to it: every name reaches the compacted contents.
TEST_F(CompactPosixTest, ThroughASymbolicLinkTheFileItNamesIsCompacted)
{
    MakeFile();
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
    const std::string link = dir / "sub/link";
    ASSERT_EQ(::symlink("../Test.xxx", link.c_str()), 0);
    Docket docket(link);
    ASSERT_TRUE(docket.IsOpen());
    EXPECT_EQ(CompactRecordFile(docket, link.c_str()), CompactResult::Done);
    EXPECT_TRUE(S_ISLNK(Stat(link).st_mode));
    EXPECT_EQ(Bytes(path), compacted);
    EXPECT_FALSE(Bytes(temporary).has_value());
    EXPECT_FALSE(Bytes(link + ".compact").has_value());

    Docket through(link);
    EXPECT_EQ(through.Append({5, 6}), 2u);
    through.Close();
    ExpectView(Docket(name), {true, 3, 8, {{1, 2}, {3, 4}, {5, 6}}});
}

// A file with a second name is refused: renaming over one name would
// leave the other with the old contents. Its names may come and go between
// commits; what counts is the names it has when it is compacted.
TEST_F(CompactPosixTest, AFileWithASecondNameIsRefused)
{
    MakeFile();
    const std::string second = dir / "second";
    Docket docket(name);
    EXPECT_EQ(docket.Append({5, 6}), 2u);
    ASSERT_TRUE(docket.Commit());
    ASSERT_EQ(::link(path.c_str(), second.c_str()), 0);
    docket.Set(0, {7, 7});
    ASSERT_TRUE(docket.Commit()) << "a commit in place reaches both names";
    const std::string both = Bytes(path).value_or("");
    EXPECT_EQ(Bytes(second), both);

    Docket::Failure why;
    EXPECT_EQ(CompactRecordFile(docket, path.c_str(), &why), CompactResult::Linked);
    EXPECT_FALSE(docket.IsOpen());
    EXPECT_EQ(Bytes(path), both);
    EXPECT_EQ(Stat(path).st_ino, Stat(second).st_ino);
    EXPECT_FALSE(Bytes(temporary).has_value());

    ASSERT_EQ(::unlink(second.c_str()), 0);
    docket.Open(name);
    EXPECT_EQ(CompactRecordFile(docket, path.c_str()), CompactResult::Done);
    ExpectView(Docket(name), {true, 3, 8, {{7, 7}, {3, 4}, {5, 6}}});
}

// A file removed, or replaced by another, since the Docket opened it is no
// longer anyone's: its contents are not put back over the name.
TEST_F(CompactPosixTest, AFileRemovedOrReplacedSinceItWasOpenedIsNotPutBack)
{
    const std::string other = dir / "other";
    for (bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced" : "removed");
        MakeFile();
        Docket docket(name);
        ASSERT_TRUE(docket.IsOpen());
        if (replaced) {
            Put(other, "theirs");
            ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
        } else {
            ASSERT_EQ(::unlink(path.c_str()), 0);
        }
        Docket::Failure why;
        EXPECT_EQ(CompactRecordFile(docket, path.c_str(), &why), CompactResult::Failed);
        EXPECT_EQ(why.reason, Docket::Reason::Missing) << why.Text();
        EXPECT_EQ(Bytes(path), replaced ? std::optional<std::string>("theirs") : std::nullopt);
        EXPECT_FALSE(Bytes(temporary).has_value());
    }
}

// The compacted file keeps the old one's mode whatever the umask, and the
// new file is never readable by more than the old one: made 0600, given the
// old mode before it is renamed.
TEST_F(CompactPosixTest, KeepsTheModeAndIsNeverMoreReadable)
{
    const mode_t umasked = ::umask(0);
    for (const mode_t mode : {0600u, 0640u, 0604u, 0660u, 0644u, 02640u}) {
        SCOPED_TRACE(mode);
        MakeFile();
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        Docket docket(name);
        mode_t made = 0;
        mode_t renamed = 0;
        {
            FaultyCalls faults;
            faults->afterCreateNew = [&](const char* created) { made = Stat(created).st_mode & 07777; };
            faults->beforeRename = [&](const char* from, const char*) {
                renamed = Stat(from).st_mode & 07777;
            };
            EXPECT_EQ(CompactRecordFile(docket, path.c_str()), CompactResult::Done);
        }
        EXPECT_EQ(made, 0600u);
        EXPECT_EQ(renamed, mode);
        EXPECT_EQ(Stat(path).st_mode & 07777, mode);
        EXPECT_EQ(Bytes(path), compacted);
    }
    ::umask(umasked);
}

TEST_F(CompactPosixTest, KeepsTheOwnerOrRefuses)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root, to give the file to another user and to become that user";
    }
    MakeFile();
    ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    Docket docket(name);
    EXPECT_EQ(CompactRecordFile(docket, path.c_str()), CompactResult::Done);
    EXPECT_EQ(Stat(path).st_uid, kNobody);
    EXPECT_EQ(Stat(path).st_gid, kNobody);
    EXPECT_EQ(Stat(path).st_mode & 07777, 0640u);

    // Another user who may write root's file and its directory still cannot
    // give root the new file: refused, and nothing left behind.
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0777), 0);
    MakeFile();
    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    const int status = InChild([&] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
            return 100;
        }
        Docket theirs(name);
        if (!theirs.IsOpen()) {
            return 101;
        }
        Docket::Failure why;
        const CompactResult result = CompactRecordFile(theirs, path.c_str(), &why);
        return result == CompactResult::OwnerNotKept && why.reason == Docket::Reason::NoPermission ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Bytes(path), untidy);
    EXPECT_EQ(Stat(path).st_uid, 0u);
    EXPECT_FALSE(Bytes(temporary).has_value());
}

// Where the new file goes, a symbolic link, a FIFO or a file with a second
// name is no leftover of a compaction: refused, nothing written through it.
TEST_F(CompactPosixTest, ALinkOrAFifoInTheWayIsLeftAlone)
{
    const std::string victim = dir / "victim";
    struct Case {
        const char* what;
        std::function<void()> make;
        Docket::Reason reason;
    };
    const Case cases[] = {
        {"a symbolic link to a file", [&] { ASSERT_EQ(::symlink(victim.c_str(), temporary.c_str()), 0); },
         Docket::Reason::NotRegular},
        {"a dangling symbolic link",
         [&] { ASSERT_EQ(::symlink((dir / "nowhere").c_str(), temporary.c_str()), 0); },
         Docket::Reason::NotRegular},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(temporary.c_str(), 0600), 0); }, Docket::Reason::NotRegular},
        {"a leftover with a second name", [&] { ASSERT_EQ(::link(victim.c_str(), temporary.c_str()), 0); },
         Docket::Reason::Exists},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MakeFile();
        Put(victim, Words({0, 8}));
        std::remove(temporary.c_str());
        c.make();
        Docket docket(name);
        Docket::Failure why;
        EXPECT_EQ(CompactRecordFile(docket, path.c_str(), &why), CompactResult::TempExists);
        EXPECT_EQ(why.reason, c.reason) << why.Text();
        EXPECT_EQ(Bytes(path), untidy);
        EXPECT_EQ(Bytes(victim), Words({0, 8}));
        EXPECT_FALSE(Bytes(dir / "nowhere").has_value());
        struct stat left {};
        EXPECT_EQ(::lstat(temporary.c_str(), &left), 0) << "still there";
    }
}

// A name that is fine for the file but too long once ".compact" is added.
TEST_F(CompactPosixTest, ANameTooLongForTheSuffixSaysSo)
{
    const std::string longName = dir / std::string(250, 'a');
    Put(longName, untidy);
    Docket docket(longName);
    ASSERT_TRUE(docket.IsOpen());
    Docket::Failure why;
    EXPECT_EQ(CompactRecordFile(docket, longName.c_str(), &why), CompactResult::NameTooLong);
    EXPECT_EQ(why.systemError, ENAMETOOLONG);
    EXPECT_EQ(Bytes(longName), untidy);
}

}  // namespace
}  // namespace keyrow::testing
