// Changing a record file: Set and Append in memory, where Commit puts the
// bytes it writes, Close and destruction, the ReadOnly mode, a commit that
// fails or is cut off at every step, a crash at any point of any kind of
// commit, journals that must not be applied, and the file's size over many
// commits: the file always loads as before the commit or as after it.
// Read-only and special files are in commit_posix_test.cpp and
// docket_windows_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "keyrow/recordfile/docket.hpp"
#include "tests/recordfile/crash_images.hpp"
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

    // What an earlier version of the library finds in bytes: it knew no
    // spare space and no new-table trailer, and took such a trailer for
    // none, loading the header and table alone; every other trailer it read
    // as this version does.
    View LoadAsEarlierVersion(const std::string& bytes)
    {
        if (bytes.size() >= 64 && bytes.compare(bytes.size() - 56, 8, "keyrowJ1") == 0 &&
            (WordAt(bytes, bytes.size() - 12) != 0 || WordAt(bytes, bytes.size() - 16) > 2)) {
            return Plain(bytes);
        }
        return LoadImage(bytes);
    }

    // What a Docket::Reader finds in copy: open when it read every entry,
    // and the same again after a Rewind.
    View ReadCopy()
    {
        Docket::Reader reader;
        View view;
        view.open = reader.Open(copy);
        view.count = reader.RecordCount();
        view.offset = reader.IndexOffset();
        Docket::RecordInfo entry;
        while (reader.Next(entry)) {
            view.entries.emplace_back(entry.word0, entry.word1);
        }
        view.open = view.open && reader.LastFailure().reason == Docket::Reason::None;
        // A second pass gives the same entries.
        Entries again;
        if (reader.Rewind()) {
            while (reader.Next(entry)) {
                again.emplace_back(entry.word0, entry.word1);
            }
        }
        EXPECT_EQ(again, view.entries) << "after Rewind";
        return view;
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
    std::string after;  // header and table, up to the table's end
};

// Where Commit puts its bytes: changed and appended entries in place when
// the table ends the file or only the library's bytes follow it, a whole
// table after the file's last byte when bytes of the owner follow it or it
// overlaps the header, and a whole new table right after the live one when
// two thirds of the entries or more changed. Whatever follows the table
// then is the library's.
// Every byte of the file before but its header and its table stays where
// it was, and the file grows by no more than the new table and a journal.
TEST_F(CommitTest, ChangesInPlaceAndMovesATableThatBytesOfItsOwnerFollow)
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
         Words({2, 8, 9, 9, 3, 4})},
        {"a changed entry, bytes of the owner after the table", Words({2, 8, 1, 2, 3, 4}) + "tail",
         [](Docket& d) {
             d.Set(1, {9, 9});
         },
         Words({2, 28, 1, 2, 3, 4}) + "tail" + Words({1, 2, 9, 9})},
        {"a file that commits of earlier versions left, its old table before the live one",
         Words({2, 24, 1, 2, 3, 4, 9, 9, 3, 4}),
         [](Docket& d) {
             d.Set(1, {7, 7});
             d.Append({8, 8});
         },
         Words({3, 24, 1, 2, 3, 4, 9, 9, 7, 7, 8, 8})},
        {"the gap before the table is kept", Words({1, 12}) + "gap!" + Words({1, 2}),
         [](Docket& d) {
             d.Set(0, {3, 4});
         },
         Words({1, 20}) + "gap!" + Words({1, 2, 3, 4})},
        {"every entry changed", Words({3, 8, 1, 2, 3, 4, 5, 6}),
         [](Docket& d) {
             for (std::uint32_t i = 0; i < 3; ++i) {
                 d.Set(i, {i, i});
             }
         },
         Words({3, 32, 1, 2, 3, 4, 5, 6, 0, 0, 1, 1, 2, 2})},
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
             EXPECT_TRUE(d.Commit());
             d.Set(1, {8, 8});
             d.Set(0, {6, 6});
         },
         Words({3, 32, 7, 7, 3, 4, 9, 9, 6, 6, 8, 8, 9, 9})},
        {"a moved table is changed in place after", Words({1, 8, 1, 2}) + "tail",
         [](Docket& d) {
             d.Set(0, {3, 3});
             EXPECT_TRUE(d.Commit());
             d.Append({4, 4});
             EXPECT_TRUE(d.Commit());
             d.Set(0, {5, 5});
         },
         Words({2, 20, 1, 2}) + "tail" + Words({5, 5, 4, 4})},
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
        const View shown = Look(docket);
        docket.Close();
        const std::string after = Bytes(path).value_or("");
        EXPECT_EQ(after.substr(0, c.after.size()), c.after);
        ExpectView(Plain(after), shown);
        ExpectView(Docket(name), shown);
        EXPECT_EQ(Bytes(path), after) << "a file with nothing pending is only loaded";
        const std::string before = c.before.value_or("");
        const View old = Plain(before);
        for (std::size_t i = 8; i < before.size(); ++i) {
            const std::uint64_t tableAt = old.offset, tableEnd = tableAt + 8 * std::uint64_t{old.count};
            if ((i < tableAt || i >= tableEnd) && i < after.size()) {
                EXPECT_EQ(after[i], before[i]) << "byte " << i << " is not the library's";
            }
        }
        EXPECT_LE(after.size(),
                  std::max<std::size_t>(before.size(), 8) + std::size_t{16} * shown.count + 4096);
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
    ExpectView(Plain(Bytes(path).value_or("")), {true, 2, 8, {{1, 2}, {3, 4}}});  // Close

    const std::string other = dir / "other";
    docket.Open(name);
    docket.Set(0, {5, 5});
    docket.Open(String(other.c_str()));
    ExpectView(Plain(Bytes(path).value_or("")), {true, 2, 8, {{5, 5}, {3, 4}}});  // Open of another file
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

// Commit's offsets are 64-bit: a table may run on past 4 GiB and be changed
// in place there, but cannot be moved to begin there, since the header's
// offset has 32 bits.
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
        docket.Set(0, {1, 1});
        EXPECT_TRUE(docket.Commit()) << "changed in place, the journal past 4 GiB";
    }
    Docket docket(name);
    ExpectView(docket, {true, 2, 0xfffffff0, {{1, 1}, {5, 6}}});
    docket.Close();

    // Bytes of the owner after the table: it would have to move.
    Put(path, header);
    std::filesystem::resize_file(path, kEnd + 8);
    docket.Open(name);
    ASSERT_TRUE(docket.IsOpen());
    docket.Append({7, 8});
    EXPECT_FALSE(docket.Commit()) << "a moved table would begin past 4 GiB";
    EXPECT_EQ(docket.LastFailure().reason, Docket::Reason::PastOffsetLimit) << docket.LastFailure().Text();
    EXPECT_TRUE(docket.IsDirty());
    docket.Close();
    EXPECT_EQ(std::filesystem::file_size(path), static_cast<std::uintmax_t>(kEnd + 8))
        << "nothing was written";
}

// A table of count entries at offset 8, entry i being {i, ~i}.
std::string Table(std::uint32_t count)
{
    std::string bytes = Words({count, 8});
    for (std::uint32_t i = 0; i < count; ++i) {
        bytes += Words({i, ~i});
    }
    return bytes;
}

// A commit of each kind, made on a file that an earlier commit (prepare)
// may have left with a journal: applied, or, with prepareUnsettled, left
// unapplied by writes that fail after its first sync, in the same Docket.
struct Scenario {
    const char* name;
    std::string before;
    Change prepare;
    bool prepareUnsettled;
    Change change;
    // Whether the sweep of failing calls runs it too: a large table is
    // there for the crash images, whose sectors are too many to try all.
    bool everyCall = true;
};

std::vector<Scenario> Scenarios()
{
    const Change none;
    const auto setAll = [](std::uint32_t count, std::uint32_t word1) {
        return [count, word1](Docket& d) {
            for (std::uint32_t i = 0; i < count; ++i) {
                d.Set(i, {i, word1});
            }
        };
    };
    const auto setSome = [](Docket& d) {
        d.Set(3, {30, 3});
        d.Set(150, {150, 3});
        d.Set(199, {199, 3});
    };
    return {
        {"appended entries", Words({2, 12}) + "gap!" + Words({1, 2, 3, 4}), none, false,
         [](Docket& d) {
             d.Append({5, 6});
             d.Append({7, 8});
         }},
        {"a changed and an appended entry: the table moves", Words({2, 8, 1, 2, 3, 4}) + "tail", none, false,
         [](Docket& d) {
             d.Set(1, {9, 9});
             d.Append({7, 8});
         }},
        {"a few entries set after a commit", Table(200),
         [](Docket& d) {
             d.Set(5, {5, 5});
         },
         false, setSome},
        {"every entry set: an image of the table", Table(200),
         [](Docket& d) {
             d.Set(0, {1, 1});
         },
         false,
         [](Docket& d) {
             for (std::uint32_t i = 0; i < 200; ++i) {
                 d.Set(i, {i, 7});
             }
         }},
        {"every entry of a larger table set", Table(1000), none, false,
         [](Docket& d) {
             for (std::uint32_t i = 0; i < 1000; ++i) {
                 d.Set(i, {i, 8});
             }
         },
         false},
        {"every entry of a table larger than the stack's block set: streamed from the heap", Table(5000),
         none, false, setAll(5000, 4), false},
        {"every entry set again: the new table goes into the spare space below", Table(200), setAll(200, 1),
         false, setAll(200, 2)},
        {"a few entries set in a table above spare space", Table(200), setAll(200, 1), false, setSome},
        {"every entry set in a table grown above spare space: an image in place, the file cut back",
         Table(600),
         [setAll](Docket& d) {
             setAll(600, 1)(d);
             EXPECT_TRUE(d.Commit());
             for (std::uint32_t i = 0; i < 600; ++i) {
                 d.Append({i, 6});
             }
         },
         false, setAll(1200, 3), false},
        {"entries set and appended", Table(200),
         [](Docket& d) {
             d.Append({1, 1});
         },
         false,
         [](Docket& d) {
             d.Set(10, {10, 10});
             d.Set(100, {100, 100});
             for (std::uint32_t i = 0; i < 70; ++i) {
                 d.Append({i, 70});
             }
         }},
        {"scattered runs of entries set: records past one block of the journal's reader", Table(800), none,
         false,
         [](Docket& d) {
             for (std::uint32_t i = 0; i < 800; ++i) {
                 if (i % 8 < 4) {
                     d.Set(i, {i, 9});
                 }
             }
         },
         false},
        {"after a commit left its journal unapplied", Table(200),
         [](Docket& d) {
             d.Set(7, {7, 7});
             d.Append({8, 8});
         },
         true, setSome},
    };
}

// Puts the scenario's file in place and opens docket on it, prepared.
void Prepare(const Scenario& s, const std::string& path, const String& name, Docket& docket)
{
    Put(path, s.before);
    docket.Open(name);
    if (!s.prepare) {
        return;
    }
    s.prepare(docket);
    if (s.prepareUnsettled) {
        FaultyCalls faults;
        faults->writeFailAfterSyncs = 1;
        EXPECT_TRUE(docket.Commit()) << "durable once the journal is";
        return;
    }
    EXPECT_TRUE(docket.Commit());
    docket.Close();
    docket.Open(name);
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
// 1, 3 or 7 bytes. Before its journal is durable, Commit gives false, the
// Docket stays dirty, and the file loads as before; after it, Commit gives
// true and the file loads as after. Either way the next Commit succeeds
// (applying a journal left unapplied first), and once the Docket is closed
// the file is an ordinary record file of the new state. A run in which the
// fault had nothing to hit commits at once.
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
        if ((s.prepareUnsettled && !kHeldFilesCanBeRead) || !s.everyCall) {
            continue;
        }
        for (const CommitSweep& sweep : sweeps) {
            for (int n = 1;; ++n) {
                SCOPED_TRACE(::testing::Message() << sweep.name << ", n = " << n);
                Docket docket;
                Prepare(s, path, name, docket);
                const View old = Look(docket);
                s.change(docket);
                View changed = Look(docket);
                bool committed = false;
                bool fired = false;
                {
                    FaultyCalls faults;
                    faults->fakeSync = true;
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
                }
                changed.offset = committed ? docket.IndexOffset() : changed.offset;
                EXPECT_EQ(docket.Verify(), 0);
                EXPECT_TRUE(docket.IsOpen());
                EXPECT_EQ(docket.IsDirty(), !committed);
                if (!fired) {
                    EXPECT_TRUE(committed) << "nothing failed";
                }
                if (kHeldFilesCanBeRead) {
                    ExpectView(LoadImage(Bytes(path).value_or("")), committed ? changed : old);
                }
                ExpectView(docket, changed);

                EXPECT_TRUE(docket.Commit()) << "the next Commit";
                EXPECT_EQ(docket.Verify(), 0);
                EXPECT_FALSE(docket.IsDirty());
                changed.offset = docket.IndexOffset();
                EXPECT_EQ(docket.Append({0xa, 0xb}), changed.count);
                EXPECT_TRUE(docket.Commit()) << "and one more";
                changed.entries.emplace_back(0xa, 0xb);
                ++changed.count;
                changed.offset = docket.IndexOffset();
                docket.Close();
                ExpectView(Plain(Bytes(path).value_or("")), changed);
                ExpectView(Docket(name), changed);
                if (!fired || ::testing::Test::HasFailure()) {
                    break;
                }
            }
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
    }
}

// Every file a crash may leave while a commit of each kind is made (see
// crash_images.hpp): a reader finds exactly the state before or after it,
// and writes nothing; a writer then finds the same state, leaves an
// ordinary record file of it, and commits again. Right after Commit gave
// true, the state after is durable.
TEST_F(CommitTest, ACrashAtAnyPointLeavesTheOldOrTheNewState)
{
    const bool slow = std::getenv("KEYROW_TEST_SLOW") != nullptr;
    for (const Scenario& s : Scenarios()) {
        SCOPED_TRACE(s.name);
        if (s.prepareUnsettled && !kHeldFilesCanBeRead) {
            continue;
        }
        Docket docket;
        Prepare(s, path, name, docket);
        const View old = Look(docket);
        if (!s.prepareUnsettled) {
            // Let go, so that the bytes can be read where a held file
            // cannot; the Open after writes nothing.
            docket.Close();
        }
        const std::string before = Bytes(path).value_or("");
        if (!s.prepareUnsettled) {
            docket.Open(name);
        }
        s.change(docket);
        std::vector<Recorded> log;
        {
            FaultyCalls faults;
            faults->record = true;
            ASSERT_TRUE(docket.Commit());
            log = faults->log;
        }
        const View changed = Look(docket);
        docket.Close();
        ASSERT_FALSE(log.empty());
        // After its last sync, Commit writes only the trailer that binds the
        // journal to the new header alone, and, where the file ran past its
        // bound, one more right after the table and the cut behind it.
        const auto lastSync =
            std::find_if(log.rbegin(), log.rend(), [](const Recorded& r) { return r.sync; });
        ASSERT_NE(lastSync, log.rend());
        ASSERT_GE(lastSync - log.rbegin(), 1);
        EXPECT_TRUE(std::all_of(log.rbegin(), lastSync,
                                [](const Recorded& r) { return r.truncate || r.bytes.size() == 56u; }));
        EXPECT_EQ(std::count_if(log.rbegin(), lastSync, [](const Recorded& r) { return r.truncate; }),
                  std::strstr(s.name, "cut back") != nullptr ? 1 : 0);
        EXPECT_LE(static_cast<std::size_t>(
                      std::count_if(log.begin(), log.end(), [](const Recorded& r) { return r.sync; })),
                  s.prepareUnsettled ? 3u : 2u);
        int images = 0;
        const bool aboveSpare = std::strstr(s.name, "above spare space") != nullptr;
        ForEachCrash(
            before, log, slow ? 6 : 10, slow ? 20 : 200,
            [&](const std::string& image, const std::string& how) {
                SCOPED_TRACE(how);
                ++images;
                FaultyCalls faults;
                faults->fakeSync = true;
                const View found = LoadImage(image);
                const bool isOld = Same(found, old), isNew = Same(found, changed);
                EXPECT_TRUE(isOld || isNew) << "found " << found.count << " entries at " << found.offset;
                EXPECT_EQ(Bytes(copy), image) << "a reader wrote";
                // A commit in place above spare space is settled
                // after a crash by this version alone.
                const View earlier = LoadAsEarlierVersion(image);
                EXPECT_TRUE(Same(earlier, old) || Same(earlier, changed) || aboveSpare)
                    << "an earlier version found " << earlier.count << " entries at " << earlier.offset;
                ExpectView(ReadCopy(), found);
                EXPECT_EQ(Bytes(copy), image) << "a Docket::Reader wrote";
                Docket writer(String(copy.c_str()));
                ExpectView(writer, found);
                EXPECT_EQ(writer.Verify(), 0);
                writer.Close();
                ExpectView(Plain(Bytes(copy).value_or("")), found);
                writer.Open(String(copy.c_str()));
                EXPECT_EQ(writer.Append({0xc, 0xd}), found.count);
                EXPECT_TRUE(writer.Commit());
                View next = found;
                next.entries.emplace_back(0xc, 0xd);
                ++next.count;
                next.offset = writer.IndexOffset();
                writer.Close();
                ExpectView(Plain(Bytes(copy).value_or("")), next);
                if (::testing::Test::HasFailure()) {
                    FAIL();
                }
            });
        if (::testing::Test::HasFailure()) {
            return;
        }
        std::printf("%s: %d files a crash may leave\n", s.name, images);
        std::string durable = before;
        for (const Recorded& r : log) {
            if (!r.sync) {
                Apply(durable, r);
            }
        }
        EXPECT_EQ(Bytes(path), durable);
        ExpectView(LoadImage(durable), changed);
        EXPECT_GT(images, 10);
    }
}

// Journals that must not be applied: a file whose journal was written and
// synced, and nothing in place yet, then spoilt. It loads as its header
// says, and no Open writes to it.
TEST_F(CommitTest, ADamagedForeignOrStaleJournalIsNeverApplied)
{
    Put(path, Table(40));
    Docket docket(name);
    const View old = Look(docket);
    docket.Set(3, {3, 3});
    docket.Append({4, 4});
    std::vector<Recorded> log;
    {
        FaultyCalls faults;
        faults->record = true;
        ASSERT_TRUE(docket.Commit());
        log = faults->log;
    }
    docket.Close();
    std::string pending = Table(40);
    const std::vector<std::vector<Recorded>> epochs = Epochs(log);
    for (const Recorded& r : epochs[0]) {
        Apply(pending, r);
    }
    ASSERT_GT(pending.size(), Table(40).size() + 56);
    EXPECT_EQ(LoadImage(pending).count, 41u) << "the journal as written is applied";
    ExpectView(ReadCopy(), LoadImage(pending));
    EXPECT_EQ(Bytes(copy), pending) << "a Docket::Reader wrote";

    const std::size_t end = pending.size();
    auto flip = [&pending](std::size_t at) {
        std::string bytes = pending;
        bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
        return bytes;
    };
    const struct {
        const char* name;
        std::string image;
    } cases[] = {
        {"a byte of the appended entry", flip(8 + 8 * 40)},
        {"a byte of the journal's record", flip(end - 56 - 5)},
        {"the trailer's mark", flip(end - 56)},
        {"the trailer's header after", flip(end - 40)},
        {"the checksum", flip(end - 1)},
        {"one byte more at the end", pending + "x"},
        {"the header another", Words({39, 8}) + pending.substr(8)},
        {"the journal's end cut off", pending.substr(0, end - 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const View plain = Plain(c.image);
        ExpectView(LoadImage(c.image), plain);
        ExpectView(ReadCopy(), plain);
        EXPECT_TRUE(Same(plain, old) || plain.count == 39);
        Put(path, c.image);
        Docket writer(name);
        ExpectView(writer, plain);
        writer.Close();
        EXPECT_EQ(Bytes(path), c.image) << "nothing was written";
    }
}

// A Reader moved in the middle of a file's journal of records, past the
// first block it read of them, goes on in the journal where it was: the
// entries it gives are a ReadOnly Docket's, and the Reader moved from gives
// none.
TEST_F(CommitTest, AReaderMovedInTheMiddleOfAJournalGoesOnInIt)
{
    constexpr std::uint32_t count = 1200;
    Put(path, Table(count));
    Docket docket(name);
    // Every other entry: records (an image only once two thirds change),
    // more of them than one block of the Reader's holds.
    for (std::uint32_t i = 0; i < count; i += 2) {
        docket.Set(i, {i, 7});
    }
    std::vector<Recorded> log;
    {
        FaultyCalls faults;
        faults->record = true;
        ASSERT_TRUE(docket.Commit());
        log = faults->log;
    }
    docket.Close();
    std::string pending = Table(count);
    const std::vector<std::vector<Recorded>> epochs = Epochs(log);
    for (const Recorded& r : epochs[0]) {
        Apply(pending, r);
    }
    const View expected = LoadImage(pending);
    ASSERT_EQ(expected.count, count);
    ASSERT_EQ(expected.entries[2], std::make_pair(2u, 7u)) << "the journal is applied";

    Docket::Reader first;
    ASSERT_TRUE(first.Open(copy));
    Entries read;
    Docket::RecordInfo entry;
    while (read.size() < 800 && first.Next(entry)) {
        read.emplace_back(entry.word0, entry.word1);
    }
    ASSERT_EQ(read.size(), 800u);
    Docket::Reader second(std::move(first));
    EXPECT_FALSE(first.IsOpen());  // NOLINT(bugprone-use-after-move): the moved-from state is tested
    EXPECT_FALSE(first.Next(entry));
    for (int i = 0; i < 100 && second.Next(entry); ++i) {
        read.emplace_back(entry.word0, entry.word1);
    }
    Docket::Reader third;
    third = std::move(second);
    EXPECT_FALSE(second.Next(entry));  // NOLINT(bugprone-use-after-move): the moved-from state is tested
    while (third.Next(entry)) {
        read.emplace_back(entry.word0, entry.word1);
    }
    EXPECT_EQ(third.LastFailure().reason, Docket::Reason::None);
    EXPECT_EQ(read, expected.entries);
    EXPECT_EQ(Bytes(copy), pending) << "a Docket::Reader wrote";
}

// Random commits of every kind in a row, some after a reopen, on a file
// that bytes of its owner follow: after each, the file loads as the model,
// its header and table alone hold it, the owner's bytes are where they
// were, and the file stays within twice its table of its first size. Each
// commit is also cut off twice, as a crash would: with nothing of it on the
// disk, and with only what came before its first sync (the journal): the
// file then loads as the state before and after it.
TEST_F(CommitTest, RandomCommitsInARowKeepTheirPromises)
{
    const std::string owner = "the owner's bytes";
    std::string before = Table(50) + owner;
    Put(path, before);
    Entries model;
    for (std::uint32_t i = 0; i < 50; ++i) {
        model.emplace_back(i, ~i);
    }
    std::mt19937 random(11);
    Docket docket(name);
    const int commits = std::getenv("KEYROW_TEST_SLOW") != nullptr ? 60 : 300;
    for (int c = 0; c < commits; ++c) {
        SCOPED_TRACE(c);
        const Entries old = model;
        const auto count = static_cast<std::uint32_t>(model.size());
        switch (random() % 4) {
            case 0:  // a few entries
                for (unsigned i = random() % 4 + 1; i > 0; --i) {
                    const std::uint32_t n = random() % count;
                    model[n] = {static_cast<std::uint32_t>(c), n};
                    docket.Set(n, {static_cast<std::uint32_t>(c), n});
                }
                break;
            case 1:  // appended
                for (unsigned i = random() % 20 + 1; i > 0; --i) {
                    model.emplace_back(static_cast<std::uint32_t>(c), 1);
                    docket.Append({static_cast<std::uint32_t>(c), 1});
                }
                break;
            case 2:  // most entries
                for (std::uint32_t n = 0; n < count; ++n) {
                    if (random() % 8 != 0) {
                        model[n] = {static_cast<std::uint32_t>(c), 2};
                        docket.Set(n, {static_cast<std::uint32_t>(c), 2});
                    }
                }
                break;
            default: {  // both
                const std::uint32_t n = random() % count;
                model[n] = {static_cast<std::uint32_t>(c), 3};
                docket.Set(n, {static_cast<std::uint32_t>(c), 3});
                model.emplace_back(static_cast<std::uint32_t>(c), 3);
                docket.Append({static_cast<std::uint32_t>(c), 3});
            }
        }
        EXPECT_EQ(docket.Verify(), 0) << "changed";
        std::vector<Recorded> log;
        {
            FaultyCalls faults;
            faults->record = true;
            faults->fakeSync = true;
            ASSERT_TRUE(docket.Commit());
            log = faults->log;
        }
        EXPECT_EQ(docket.Verify(), 0) << "committed";
        if (kHeldFilesCanBeRead) {
            const std::vector<std::vector<Recorded>> epochs = Epochs(log);
            std::string journaled = before;
            for (const Recorded& r : epochs[0]) {
                Apply(journaled, r);
            }
            EXPECT_EQ(LoadImage(before).entries, old) << "nothing of the commit on the disk";
            // What came before the first sync is the commit when it holds a
            // journal's trailer; a new table is only a commit once its
            // header follows, after that sync.
            const bool trailerFirst = std::any_of(epochs[0].begin(), epochs[0].end(), [](const Recorded& r) {
                return r.bytes.find("keyrowJ1") != std::string::npos;
            });
            EXPECT_EQ(LoadImage(journaled).entries, trailerFirst ? model : old)
                << "the first sync's writes alone";
            const std::string after = Bytes(path).value_or("");
            EXPECT_EQ(LoadImage(after).entries, model);
            EXPECT_EQ(Plain(after).entries, model) << "something is pending";
            EXPECT_EQ(after.substr(8 + 8 * 50, owner.size()), owner);
            EXPECT_LE(after.size(), Table(50).size() + owner.size() + 16 * model.size() + 4096);
            before = after;
        }
        if (random() % 10 == 0) {
            docket.Close();
            docket.Open(name);
            EXPECT_EQ(Look(docket).entries, model) << "after a reopen";
            EXPECT_EQ(docket.Verify(), 0) << "reopened";
            before = Bytes(path).value_or("");
        }
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
}

// A long life of small commits on a large file: every commit succeeds, and
// the file stays within a few KiB of its first size.
TEST_F(CommitTest, ManyOneEntryCommitsKeepTheFileSmall)
{
    // Valgrind runs the suite some thirty times slower: a smaller file and
    // fewer commits there, still far more than the table's size in bytes
    // would allow without the space coming back.
    const bool slow = std::getenv("KEYROW_TEST_SLOW") != nullptr;
    const std::uint32_t count = slow ? 100000 : 1000000;
    const int commits = slow ? 1000 : 10000;
    Put(path, Table(count));
    const std::uintmax_t first = std::filesystem::file_size(path);
    Docket docket(name);
    ASSERT_TRUE(docket.IsOpen());
    std::mt19937 random(5);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> made;
    for (int i = 0; i < commits; ++i) {
        const std::uint32_t number = random() % count;
        docket.Set(number, {number, static_cast<std::uint32_t>(i)});
        made.emplace_back(number, static_cast<std::uint32_t>(i));
        ASSERT_TRUE(docket.Commit()) << "commit " << i;
        if (kHeldFilesCanBeRead && i % 1000 == 0) {
            EXPECT_LE(std::filesystem::file_size(path), first + 4096) << "commit " << i;
        }
    }
    docket.Close();
    EXPECT_LE(std::filesystem::file_size(path), first + 4096);
    docket.Open(name, Docket::Access::ReadOnly);
    for (auto [number, word1] : made) {
        const Docket::RecordInfo* entry = docket.Entry(number);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->word0, number);
        if (entry->word1 < word1) {
            ADD_FAILURE() << "entry " << number << " lost commit " << word1;
        }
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
    EXPECT_TRUE(docket.Commit());
    {
        // Without storage to note which entry changed, the commit writes the
        // whole table anew, after the live one.
        FailAllocation fail(1, true);
        EXPECT_TRUE(docket.Set(0, {5, 6}));
        EXPECT_TRUE(fail.Failed());
        EXPECT_TRUE(docket.Commit()) << "a commit allocates nothing";
    }
    if (kHeldFilesCanBeRead) {
        ExpectView(LoadImage(Bytes(path).value_or("")), {true, 2, 24, {{5, 6}, {3, 4}}});
    }
    EXPECT_EQ(docket.Append({7, 8}), 2u);
    docket.Set(1, {9, 9});
    EXPECT_TRUE(docket.Commit());
    docket.Close();
    ExpectView(LoadImage(Bytes(path).value_or("")), {true, 3, 24, {{5, 6}, {9, 9}, {7, 8}}});
}

}  // namespace
}  // namespace keyrow::testing
