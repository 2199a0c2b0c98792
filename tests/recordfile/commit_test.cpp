// Changing a record file: Set and Append in memory, Commit's layout of the
// bytes it writes, Close and destruction, the ReadOnly mode, and a commit
// that fails or is cut off at every step: the file always loads as before
// the commit or as after it. Read-only and special files are in
// commit_posix_test.cpp and docket_windows_test.cpp.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "keyrow/recordfile/docket.hpp"
#include "tests/recordfile/docket_view.hpp"
#include "tests/recordfile/record_files.hpp"
#include "tests/support/fail_alloc.hpp"
#include "tests/support/temp_dir.hpp"

namespace keyrow::testing {
namespace {

using Change = std::function<void(Docket&)>;

class CommitTest : public RecordFileTest {
protected:
    // What a fresh Docket loads from a file holding bytes: the file itself
    // may be held by the Docket under test, so a copy is loaded.
    View LoadImage(const std::string& bytes)
    {
        Put(copy, bytes);
        Docket reader;
        reader.Open(String(copy.c_str()), Docket::Access::ReadOnly);
        return Look(reader);
    }

    std::string copy = dir / "copy";
};

TEST_F(CommitTest, SetAndAppendChangeTheIndexInMemoryUntilCommit)
{
    const std::string before = Words({2, 8, 1, 2, 3, 4});
    Put(path, before);
    Docket docket(name);
    EXPECT_FALSE(docket.IsDirty());

    EXPECT_TRUE(docket.Set(1, {5, 6})) << "a replaced entry";
    EXPECT_TRUE(docket.Set(2, {7, 8})) << "the number after the last appends";
    EXPECT_EQ(docket.Append({9, 10}), 3u);
    EXPECT_FALSE(docket.Set(5, {0, 0})) << "a number past the end";
    EXPECT_TRUE(docket.IsDirty());
    ExpectView(docket, {true, 4, 8, {{1, 2}, {5, 6}, {7, 8}, {9, 10}}});
    if (kHeldFilesCanBeRead) {
        EXPECT_EQ(Bytes(path), before) << "nothing is written before Commit";
    }

    EXPECT_TRUE(docket.Commit());
    EXPECT_FALSE(docket.IsDirty());
    const View shown = Look(docket);
    {
        FaultyCalls faults;
        EXPECT_TRUE(docket.Commit()) << "nothing to commit";
        EXPECT_EQ(faults->calls, 0) << "a clean Commit touches no file";
    }
    {
        FaultyCalls faults;
        docket.Close();
        EXPECT_EQ(faults->writes, 0) << "Close of a clean Docket writes nothing";
    }
    ExpectView(LoadImage(Bytes(path).value_or("")), shown);

    Docket closed;
    EXPECT_FALSE(closed.Set(0, {1, 1}));
    EXPECT_EQ(closed.Append({1, 1}), Docket::NoEntry);
    EXPECT_FALSE(closed.Commit());
    EXPECT_FALSE(closed.IsDirty());
}

struct LayoutCase {
    const char* name;
    std::optional<std::string> before;  // nullopt: absent
    Change change;
    std::string after;
};

// Where Commit puts its bytes: appended entries right after a table that
// ends the file, everything else as a whole table after the last byte;
// the header is the only byte it overwrites.
TEST_F(CommitTest, WritesAfterTheEndAndOverwritesOnlyTheHeader)
{
    const LayoutCase cases[] = {
        {"appends to a table that ends the file", Words({2, 8, 1, 2, 3, 4}),
         [](Docket& d) {
             d.Append({5, 6});
             d.Append({7, 8});
         },
         Words({4, 8, 1, 2, 3, 4, 5, 6, 7, 8})},
        {"appends to a table that bytes of the owner follow", Words({1, 8, 1, 2}) + "tail",
         [](Docket& d) {
             d.Append({5, 6});
         },
         Words({2, 20, 1, 2}) + "tail" + Words({1, 2, 5, 6})},
        {"a changed entry", Words({2, 8, 1, 2, 3, 4}),
         [](Docket& d) {
             d.Set(0, {9, 9});
         },
         Words({2, 24, 1, 2, 3, 4, 9, 9, 3, 4})},
        {"the gap before the table is kept", Words({1, 12}) + "gap!" + Words({1, 2}),
         [](Docket& d) {
             d.Set(0, {3, 4});
         },
         Words({1, 20}) + "gap!" + Words({1, 2, 3, 4})},
        {"a new file", std::nullopt,
         [](Docket& d) {
             d.Append({1, 2});
             d.Append({3, 4});
         },
         Words({2, 8, 1, 2, 3, 4})},
        {"a table inside the header moves out of it", Words({1, 0}),
         [](Docket& d) {
             d.Append({5, 6});
         },
         Words({2, 8, 1, 0, 5, 6})},
        {"an empty table past the end", Words({0, 0xfffffff0}),
         [](Docket& d) {
             d.Append({5, 6});
         },
         Words({1, 8, 5, 6})},
        {"an entry appended since the last commit, then changed", Words({1, 8, 1, 2}),
         [](Docket& d) {
             d.Append({3, 4});
             d.Set(1, {5, 6});
         },
         Words({2, 8, 1, 2, 5, 6})},
        {"commits in a row", Words({1, 8, 1, 2}),
         [](Docket& d) {
             d.Append({3, 4});
             EXPECT_TRUE(d.Commit());
             d.Set(0, {7, 7});
             EXPECT_TRUE(d.Commit());
             d.Append({9, 9});
         },
         Words({3, 24, 1, 2, 3, 4, 7, 7, 3, 4, 9, 9})},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(path.c_str());
        if (c.before) {
            Put(path, *c.before);
        }
        Docket docket(name);
        ASSERT_TRUE(docket.IsOpen());
        c.change(docket);
        EXPECT_TRUE(docket.Commit());
        EXPECT_FALSE(docket.IsDirty());
        if (kHeldFilesCanBeRead) {
            EXPECT_EQ(Bytes(path), c.after) << "before Close";
        }
        const View shown = Look(docket);
        docket.Close();
        EXPECT_EQ(Bytes(path), c.after);
        ExpectView(Docket(name), shown);
    }
}

TEST_F(CommitTest, CloseCommitsAndDestructionDropsTheChanges)
{
    Put(path, Words({1, 8, 1, 2}));
    {
        Docket dropped(name);
        dropped.Append({3, 4});
    }
    EXPECT_EQ(Bytes(path), Words({1, 8, 1, 2})) << "destroyed without Close";

    Docket docket(name);
    docket.Append({3, 4});
    docket.Close();
    EXPECT_EQ(Bytes(path), Words({2, 8, 1, 2, 3, 4})) << "Close";

    const std::string other = dir / "other";
    docket.Open(name);
    docket.Set(0, {5, 5});
    docket.Open(String(other.c_str()));
    EXPECT_EQ(Bytes(path), Words({2, 24, 1, 2, 3, 4, 5, 5, 3, 4})) << "Open of another file";
    if (kHeldFilesCanBeRead) {
        EXPECT_EQ(Bytes(other), kNewHeader);
    }
    EXPECT_EQ(docket.Append({1, 1}), 0u) << "nothing of the first file stays in the index";
    docket.Close();
    ExpectView(Docket(String(other.c_str())), {true, 1, 8, {{1, 1}}});
}

TEST_F(CommitTest, ReadersShareTheFileAndKeepWritersOut)
{
    const std::string image = Words({1, 8, 5, 6});
    Put(path, image);
    {
        Docket reader, second;
        reader.Open(name, Docket::Access::ReadOnly);
        second.Open(name, Docket::Access::ReadOnly);
        ExpectView(reader, {true, 1, 8, {{5, 6}}});
        EXPECT_TRUE(second.IsOpen()) << "readers share the file";
        EXPECT_FALSE(Docket(name).IsOpen()) << "no writer beside a reader";
        EXPECT_FALSE(reader.Set(0, {1, 1}));
        EXPECT_EQ(reader.Append({1, 1}), Docket::NoEntry);
        EXPECT_FALSE(reader.Commit());
        EXPECT_FALSE(reader.IsDirty());
        ExpectView(reader, {true, 1, 8, {{5, 6}}});
    }
    {
        Docket writer(name);
        Docket reader;
        reader.Open(name, Docket::Access::ReadOnly);
        EXPECT_TRUE(writer.IsOpen());
        EXPECT_FALSE(reader.IsOpen()) << "no reader beside a writer";
    }
    EXPECT_EQ(Bytes(path), image);

    // Never created, and an empty file is shown as an empty record file
    // and left empty.
    const std::string absent = dir / "absent";
    Docket reader;
    reader.Open(String(absent.c_str()), Docket::Access::ReadOnly);
    EXPECT_FALSE(reader.IsOpen());
    EXPECT_FALSE(Bytes(absent).has_value());
    Put(path, "");
    reader.Open(name, Docket::Access::ReadOnly);
    ExpectView(reader, {true, 0, 8, {}});
    reader.Close();
    EXPECT_EQ(Bytes(path), "");
}

// Commit's offsets are 64-bit: a table may run on past 4 GiB, but a new one
// cannot begin there, since the header's offset has 32 bits.
TEST_F(CommitTest, FilesOfMoreThanFourGibibytes)
{
    constexpr FileOffset kEnd = 0xfffffff8;  // the table's last entry ends here
    std::string header = Words({1, 0xfffffff0});
    Put(path, header);
    std::filesystem::resize_file(path, kEnd);
    {
        Docket docket(name);
        ASSERT_TRUE(docket.IsOpen());
        EXPECT_EQ(docket.Append({5, 6}), 1u);
        EXPECT_TRUE(docket.Commit()) << "appended in place, across 4 GiB";
    }
    Docket docket(name);
    ExpectView(docket, {true, 2, 0xfffffff0, {{0, 0}, {5, 6}}});
    docket.Set(0, {1, 1});
    EXPECT_FALSE(docket.Commit()) << "a new table would begin past 4 GiB";
    EXPECT_TRUE(docket.IsDirty());
    docket.Close();
    EXPECT_EQ(std::filesystem::file_size(path), static_cast<std::uintmax_t>(kEnd + 8))
        << "nothing was written";
}

// A commit's changes, with the states before and after it, as a fresh
// Docket loads them.
struct Scenario {
    const char* name;
    std::string before;
    Change change;
};

std::vector<Scenario> Scenarios()
{
    return {
        {"appended entries", Words({2, 12}) + "gap!" + Words({1, 2, 3, 4}),
         [](Docket& d) {
             d.Append({5, 6});
             d.Append({7, 8});
         }},
        {"a changed entry", Words({2, 8, 1, 2, 3, 4}) + "tail",
         [](Docket& d) {
             d.Set(1, {9, 9});
             d.Append({7, 8});
         }},
    };
}

// How each run of a sweep meets the system calls of one Commit.
struct CommitSweep {
    const char* name;
    bool interrupt;     // every call interrupted once besides
    std::size_t cut;    // 0: call n fails; otherwise write n takes this many
                        // bytes and the write after it fails
    std::size_t limit;  // writes take at most this many bytes
};

// Every call of a commit fails in turn, and every write is cut short after
// 1, 3 or 7 bytes: Commit gives false, the Docket stays dirty, and the file
// loads as before; the next Commit then succeeds and the file loads as
// after. A run in which the fault had nothing to hit commits at once.
TEST_F(CommitTest, EveryCallOfACommitFailsInTurn)
{
    const CommitSweep sweeps[] = {
        {"call n fails", false, 0, 0},
        {"call n fails, every call interrupted once", true, 0, 0},
        {"call n fails, writes of 5 bytes", false, 0, 5},
        {"write n cut after 1 byte", false, 1, 0},
        {"write n cut after 3 bytes", false, 3, 0},
        {"write n cut after 7 bytes", false, 7, 0},
    };
    for (const Scenario& s : Scenarios()) {
        SCOPED_TRACE(s.name);
        const View old = LoadImage(s.before);
        for (const CommitSweep& sweep : sweeps) {
            for (int n = 1;; ++n) {
                SCOPED_TRACE(::testing::Message() << sweep.name << ", n = " << n);
                Put(path, s.before);
                Docket docket(name);
                s.change(docket);
                View changed = Look(docket);
                bool committed = false;
                bool fired = false;
                {
                    FaultyCalls faults;
                    faults->interrupt = sweep.interrupt;
                    faults->writeLimit = sweep.limit;
                    if (sweep.cut == 0) {
                        faults->failCall = n;
                    } else {
                        faults->cutWrite = n;
                        faults->cutBytes = sweep.cut;
                    }
                    committed = docket.Commit();
                    fired = sweep.cut == 0 ? faults->failedCall != nullptr : faults->cut;
                    if (fired) {
                        SCOPED_TRACE(sweep.cut == 0 ? faults->failedCall : "cut");
                        EXPECT_FALSE(committed);
                    }
                }
                if (!fired) {
                    EXPECT_TRUE(committed) << "nothing failed";
                    changed.offset = docket.IndexOffset();
                    docket.Close();
                    ExpectView(LoadImage(Bytes(path).value_or("")), changed);
                    break;
                }
                EXPECT_TRUE(docket.IsOpen());
                EXPECT_TRUE(docket.IsDirty());
                if (kHeldFilesCanBeRead) {
                    ExpectView(LoadImage(Bytes(path).value_or("")), old);
                }
                ExpectView(docket, changed);

                EXPECT_TRUE(docket.Commit()) << "the next Commit";
                EXPECT_FALSE(docket.IsDirty());
                changed.offset = docket.IndexOffset();
                if (kHeldFilesCanBeRead) {
                    ExpectView(LoadImage(Bytes(path).value_or("")), changed);
                }
                docket.Close();
                ExpectView(Docket(name), changed);
                if (::testing::Test::HasFailure()) {
                    return;
                }
            }
        }
    }
}

// The file as it would be found after a crash: the writes of a commit up to
// some point, the last of them cut at any byte. Writes are assumed to land
// in the order of the syncs between them, and the aligned 8-byte write of
// the header whole or not at all.
std::string Image(std::string bytes, const std::vector<Recorded>& writes, std::size_t whole, std::size_t part)
{
    auto apply = [&bytes](const Recorded& w, std::size_t size) {
        auto at = static_cast<std::size_t>(w.offset);
        if (bytes.size() < at + size) {
            bytes.resize(at + size, '\0');
        }
        bytes.replace(at, size, w.bytes, 0, size);
    };
    for (std::size_t i = 0; i < whole; ++i) {
        apply(writes[i], writes[i].bytes.size());
    }
    if (part != 0) {
        apply(writes[whole], part);
    }
    return bytes;
}

TEST_F(CommitTest, ACrashAtAnyPointLeavesTheOldOrTheNewState)
{
    for (const Scenario& s : Scenarios()) {
        SCOPED_TRACE(s.name);
        Put(path, s.before);
        const View old = LoadImage(s.before);
        Docket docket(name);
        s.change(docket);
        std::vector<Recorded> log;
        {
            FaultyCalls faults;
            faults->record = true;
            ASSERT_TRUE(docket.Commit());
            log = faults->log;
        }
        View changed = Look(docket);

        // The header goes last, alone, between two syncs.
        ASSERT_GE(log.size(), 4u);
        const Recorded& header = log[log.size() - 2];
        EXPECT_FALSE(header.sync);
        EXPECT_EQ(header.offset, 0);
        EXPECT_EQ(header.bytes.size(), 8u) << "the header in one write";
        EXPECT_TRUE(log.back().sync);
        EXPECT_TRUE(log[log.size() - 3].sync);
        std::vector<Recorded> writes;
        for (std::size_t i = 0; i + 2 < log.size(); ++i) {
            if (!log[i].sync) {
                EXPECT_GE(static_cast<std::size_t>(log[i].offset), s.before.size())
                    << "a byte of the file was overwritten before the header";
                writes.push_back(log[i]);
            }
        }
        writes.push_back(header);

        for (std::size_t whole = 0; whole <= writes.size(); ++whole) {
            const bool last = whole == writes.size();
            const std::size_t parts = last || whole + 1 == writes.size() ? 1 : writes[whole].bytes.size();
            for (std::size_t part = 0; part < parts; ++part) {
                SCOPED_TRACE(::testing::Message() << whole << " writes and " << part << " bytes");
                View found = LoadImage(Image(s.before, writes, whole, part));
                changed.offset = docket.IndexOffset();
                EXPECT_TRUE(Same(found, last ? changed : old));
            }
        }
        docket.Close();
        EXPECT_EQ(Bytes(path), Image(s.before, writes, writes.size(), 0));
    }
}

TEST_F(CommitTest, NoStorageForAnAppendedEntryChangesNothing)
{
    Put(path, Words({1, 8, 1, 2}));
    Docket docket(name);
    {
        FailAllocation fail(1, true);
        EXPECT_EQ(docket.Append({3, 4}), Docket::NoEntry);
        EXPECT_FALSE(docket.Set(1, {3, 4}));
    }
    EXPECT_FALSE(docket.IsDirty());
    ExpectView(docket, {true, 1, 8, {{1, 2}}});
    EXPECT_EQ(docket.Append({3, 4}), 1u) << "and works once storage is there";
    docket.Set(0, {5, 6});
    {
        FailAllocation fail(1, true);
        EXPECT_TRUE(docket.Commit()) << "a commit allocates nothing";
    }
    if (kHeldFilesCanBeRead) {
        ExpectView(LoadImage(Bytes(path).value_or("")), {true, 2, 16, {{5, 6}, {3, 4}}});
    }
    EXPECT_EQ(docket.Append({7, 8}), 2u);
    EXPECT_TRUE(docket.Commit());
    docket.Close();
    ExpectView(LoadImage(Bytes(path).value_or("")), {true, 3, 16, {{5, 6}, {3, 4}, {7, 8}}});
}

}  // namespace
}  // namespace keyrow::testing
