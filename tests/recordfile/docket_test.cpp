// Docket: which file images load, that none is ever changed but the new
// or empty one, and faults of the system calls and of storage. Exclusive
// use against other openers and refused rights are in
// docket_posix_test.cpp and docket_windows_test.cpp.
#include "keyrow/recordfile/docket.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/recordfile/docket_view.hpp"
#include "tests/recordfile/record_files.hpp"
#include "tests/support/fail_alloc.hpp"
#include "tests/support/temp_dir.hpp"

namespace keyrow::testing {
namespace {

class DocketTest : public RecordFileTest {};

// Many entries, so that the table crosses the stream's read buffer; with an
// index offset of 12 one entry straddles its edge.
std::string LongTable(Entries& entries)
{
    std::string bytes = Words({1000, 12}) + "gap!";
    for (std::uint32_t i = 0; i < 1000; ++i) {
        entries.emplace_back(i, ~i);
        bytes += Words({i, ~i});
    }
    return bytes;
}

struct FileCase {
    std::string name;
    std::optional<std::string> before;          // nullopt: absent
    View view;                                  // right after Open
    std::optional<std::string> after;           // after Open, and again after Close
    Docket::Reason why = Docket::Reason::None;  // what LastFailure says after Open
};

std::ostream& operator<<(std::ostream& os, const FileCase& c)
{
    return os << c.name;
}

std::vector<FileCase> FileCases()
{
    Entries many;
    std::string longTable = LongTable(many);
    std::vector<FileCase> cases = {
        {"Absent", std::nullopt, {true, 0, 8, {}}, kNewHeader},
        {"Empty", "", {true, 0, 8, {}}, kNewHeader},
        {"NewHeader", kNewHeader, {true, 0, 8, {}}, kNewHeader},
        {"EmptyTableWithBytesBehind", Words({0, 8}) + "xyz", {true, 0, 8, {}}, Words({0, 8}) + "xyz"},
        {"EmptyTableFarPastTheEnd",
         Words({0, 0xfffffff0}),
         {true, 0, 0xfffffff0, {}},
         Words({0, 0xfffffff0})},
        {"EntryFromTheHeaderItself", Words({1, 0}), {true, 1, 0, {{1, 0}}}, Words({1, 0})},
        {"GapSkipped",
         Words({2, 12, 0xdeadbeef, 0x04030201, 0x08070605, 0xffffffff, 0x80000000}),
         {true, 2, 12, {{0x04030201, 0x08070605}, {0xffffffff, 0x80000000}}},
         Words({2, 12, 0xdeadbeef, 0x04030201, 0x08070605, 0xffffffff, 0x80000000})},
        {"BytesAfterTheTable",
         Words({1, 8, 5, 6}) + "tail",
         {true, 1, 8, {{5, 6}}},
         Words({1, 8, 5, 6}) + "tail"},
        {"LongTable", longTable, {true, 1000, 12, many}, longTable},
        {"TableOneEntryShort",
         Words({3, 8, 1, 2, 3, 4}),
         {false, 3, 8, {{1, 2}, {3, 4}}},
         Words({3, 8, 1, 2, 3, 4}),
         Docket::Reason::ShortTable},
        {"LastEntryHalfThere",
         Words({2, 8, 1, 2, 3}),
         {false, 2, 8, {{1, 2}}},
         Words({2, 8, 1, 2, 3}),
         Docket::Reason::ShortTable},
        {"TablePastTheEnd",
         Words({1, 100}),
         {false, 1, 100, {}},
         Words({1, 100}),
         Docket::Reason::ShortTable},
        {"EntryRunsOffTheEnd", Words({1, 4}), {false, 1, 4, {}}, Words({1, 4}), Docket::Reason::ShortTable},
        {"HugePromiseShortFile",
         Words({0xffffffff, 8, 7, 7}),
         {false, 0xffffffff, 8, {{7, 7}}},
         Words({0xffffffff, 8, 7, 7}),
         Docket::Reason::ShortTable},
    };
    for (std::size_t size = 1; size <= 7; ++size) {
        std::string bytes = Words({1, 8}).substr(0, size);
        cases.push_back({"HeaderOf" + std::to_string(size) + "Bytes",
                         bytes,
                         {false, 0, 0, {}},
                         bytes,
                         Docket::Reason::ShortHeader});
    }
    return cases;
}

class DocketFileTest : public DocketTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(DocketFileTest, LoadsWhatCanBeReadAndChangesNothingElse)
{
    const FileCase& c = GetParam();
    if (c.before) {
        Put(path, *c.before);
    }
    Docket docket;
    docket.Open(name);
    ExpectView(docket, c.view);
    EXPECT_EQ(docket.LastFailure().reason, c.why) << docket.LastFailure().Text();
    EXPECT_EQ(docket.LastFailure().systemError, 0);
    EXPECT_EQ(docket.LastFailure().fileLength, static_cast<FileOffset>(c.before.value_or("").size()));
    if (kHeldFilesCanBeRead) {
        EXPECT_EQ(Bytes(path), c.after) << "after Open";
    }
    docket.Close();
    EXPECT_FALSE(docket.IsOpen());
    EXPECT_EQ(Bytes(path), c.after) << "after Close";
    EXPECT_EQ(Look(docket).entries, c.view.entries) << "Close keeps the index";
}

INSTANTIATE_TEST_SUITE_P(Files, DocketFileTest, ::testing::ValuesIn(FileCases()),
                         [](const ::testing::TestParamInfo<FileCase>& info) { return info.param.name; });

TEST_F(DocketTest, AHugePromiseStopsAtTheFirstShortRead)
{
    Put(path, Words({0xffffffff, 8, 1, 2}));
    FaultyCalls faults;
    Docket docket;
    {
        // One entry is there to be read; a second element would be one
        // made for an entry the file does not hold.
        FailAllocation fail(2, true);
        docket.Open(name);
    }
    EXPECT_FALSE(docket.IsOpen());
    EXPECT_LE(faults->reads, 3) << "the load went on after the file ended";
    ExpectView(docket, {false, 0xffffffff, 8, {{1, 2}}});
}

// A table of many thousand entries, far longer than one read of the load,
// cut short or failing at places around and between the edges of such
// reads: the index holds exactly the entries that arrived whole, in order,
// and the Docket stays closed over a table it could not load.
TEST_F(DocketTest, ALargeTableCutShortKeepsTheEntriesThatArrivedWhole)
{
    constexpr std::uint32_t kCount = 10000;
    std::string image = Words({kCount, 8});
    Entries all;
    for (std::uint32_t i = 0; i < kCount; ++i) {
        all.emplace_back(i * 3 + 1, ~i);
        image += Words({i * 3 + 1, ~i});
    }
    auto firstEntries = [&](std::uint32_t count) {
        return Entries(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count));
    };

    struct Cut {
        std::uint32_t whole;    // entries left whole in the file ...
        std::size_t partBytes;  // ... and bytes of the one after them
    };
    const Cut cuts[] = {{0, 3}, {4095, 4}, {4096, 0}, {4097, 7}, {8192, 0}, {8193, 1}, {kCount - 1, 7}};
    for (const Cut& cut : cuts) {
        SCOPED_TRACE(cut.whole);
        const std::string shortImage = image.substr(0, 8 + std::size_t{8} * cut.whole + cut.partBytes);
        Put(path, shortImage);
        Docket docket;
        docket.Open(name);
        ExpectView(docket, {false, kCount, 8, firstEntries(cut.whole)});
        EXPECT_EQ(Bytes(path), shortImage);
    }

    // Reads of 1,001 bytes, the 42nd failing: the header came with the
    // first, the second looked for a journal's trailer at the end, and the
    // 39 reads of the table before the failure brought 39 x 1,001 bytes,
    // 4,879 whole entries.
    Put(path, image);
    Docket failing;
    {
        FaultyCalls faults;
        faults->readLimit = 1001;
        faults->readError = EIO;
        faults->readsBeforeError = 41;
        failing.Open(name);
    }
    ExpectView(failing, {false, kCount, 8, firstEntries(39u * 1001u / 8u)});

    Docket whole(name);
    ExpectView(whole, {true, kCount, 8, all});
    whole.Close();
    EXPECT_EQ(Bytes(path), image);
}

// One Docket through several files: each load shows that file's entries
// alone, also when it fails part of the way, and a file too short for a
// header leaves what the Docket held.
TEST_F(DocketTest, ReopeningShowsOnlyTheNewFilesEntries)
{
    const std::string first = dir / "first", second = dir / "second", cut = dir / "cut", tiny = dir / "tiny";
    Put(first, Words({3, 8, 1, 2, 3, 4, 5, 6}));
    Put(second, Words({1, 8, 7, 8}));
    Put(cut, Words({3, 8, 9, 9}));  // promises 3 entries, holds 1
    Put(tiny, std::string("\1\0\0", 3));
    Docket docket(String(first.c_str()));
    ExpectView(docket, {true, 3, 8, {{1, 2}, {3, 4}, {5, 6}}});
    docket.Open(String(second.c_str()));
    ExpectView(docket, {true, 1, 8, {{7, 8}}});
    docket.Open(String(first.c_str()));
    docket.Open(String(cut.c_str()));
    ExpectView(docket, {false, 3, 8, {{9, 9}}});
    docket.Open(String(tiny.c_str()));
    ExpectView(docket, {false, 3, 8, {{9, 9}}});
    EXPECT_EQ(Bytes(cut), Words({3, 8, 9, 9}));
}

// Entry remembers, on each thread, the entry it gave last, so that the next
// number is one step on: that memory must never outlive the index it came
// from (a reopened file, another Docket at the same place) nor mix two
// Dockets asked in turn.
TEST_F(DocketTest, EntryInTurnOverReopenedAndInterleavedDockets)
{
    const std::string first = dir / "first", second = dir / "second";
    Put(first, Words({3, 8, 1, 2, 3, 4, 5, 6}));
    Put(second, Words({4, 8, 7, 8, 9, 10, 11, 12, 13, 14}));
    auto word0 = [](const Docket& d, std::uint32_t i) {
        const Docket::RecordInfo* e = d.Entry(i);
        return e == nullptr ? 0u : e->word0;
    };
    {
        Docket docket(String(first.c_str()));
        EXPECT_EQ(word0(docket, 0), 1u);
        EXPECT_EQ(word0(docket, 1), 3u);
        docket.Open(String(second.c_str()));
        // Number 2 is one step from the number asked last, but of the old
        // file's index, now freed.
        EXPECT_EQ(word0(docket, 2), 11u);
        EXPECT_EQ(word0(docket, 1), 9u);
        EXPECT_EQ(word0(docket, 3), 13u);
    }
    Docket a(String(first.c_str()));
    a.Close();
    Docket b(String(second.c_str()));
    b.Close();
    const std::uint32_t want[][2] = {{1, 7}, {3, 9}, {5, 11}};
    for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(word0(a, i), want[i][0]) << i;
        EXPECT_EQ(word0(b, i), want[i][1]) << i;
    }
    EXPECT_EQ(word0(a, 3), 0u);
    EXPECT_EQ(word0(b, 3), 13u);
    EXPECT_EQ(word0(b, 2), 11u);
}

// Opened and changed in a function, and returned: moves, not copies.
Docket OpenedWithAnAppend(const std::string& path, bool which)
{
    Docket one(path);
    Docket other;
    one.Append({7, 8});
    // Either may be returned: no copy may be elided, so the result is moved.
    return which ? std::move(one) : std::move(other);
}

// A Docket moves as a stream does: the file, its hold, the index and the
// changes not yet committed go along, and the moved-from Docket is closed,
// holds nothing, and can be opened again.
TEST_F(DocketTest, MovesTakeTheFileAndTheChanges)
{
    Put(path, Words({2, 8, 1, 2, 3, 4}));
    Docket docket = OpenedWithAnAppend(path, true);
    ASSERT_TRUE(docket.IsOpen());
    EXPECT_TRUE(docket.IsDirty());
    EXPECT_FALSE(Docket(name).IsOpen()) << "still held";
    ExpectView(docket, {true, 3, 8, {{1, 2}, {3, 4}, {7, 8}}});

    // A walk begun before the move goes on after it, one step a number.
    EXPECT_NE(docket.Entry(0), nullptr);
    const Docket::RecordInfo* second = docket.Entry(1);
    Docket moved(std::move(docket));
    EXPECT_EQ(moved.Entry(1), second);
    ASSERT_NE(moved.Entry(2), nullptr);
    EXPECT_EQ(moved.Entry(2)->word0, 7u);
    EXPECT_EQ(docket.Entry(1), nullptr);  // NOLINT(bugprone-use-after-move): the moved-from state is tested
    ExpectView(docket, {false, 0, 0, {}});
    EXPECT_FALSE(docket.IsDirty());
    EXPECT_FALSE(docket.Commit());
    EXPECT_EQ(docket.LastFailure().reason, Docket::Reason::NotWritable);
    EXPECT_EQ(moved.Append({9, 9}), 3u);
    ASSERT_TRUE(moved.Commit());

    // Kept in a vector that grows: each keeps its own file.
    std::vector<Docket> dockets;
    for (int i = 0; i < 5; ++i) {
        dockets.emplace_back(dir / ("file" + std::to_string(i)));
        ASSERT_TRUE(dockets.back().IsOpen());
        dockets.back().Append({static_cast<std::uint32_t>(i), 0});
    }
    for (Docket& each : dockets) {
        each.Close();
    }
    for (int i = 0; i < 5; ++i) {
        ExpectView(Docket(dir / ("file" + std::to_string(i))),
                   {true, 1, 8, {{static_cast<std::uint32_t>(i), 0}}});
    }

    // Assigned over: the file held before is let go as the destructor lets
    // it go, its changes dropped; the moved-from one opens again.
    Docket over(dir / "file0");
    over.Append({5, 5});
    over = std::move(moved);
    ExpectView(Docket(dir / "file0"), {true, 1, 8, {{0, 0}}});
    over.Close();
    ExpectView(Docket(name), {true, 4, 8, {{1, 2}, {3, 4}, {7, 8}, {9, 9}}});
    moved.Open(name);  // NOLINT(bugprone-use-after-move): a moved-from Docket opens again
    ExpectView(moved, {true, 4, 8, {{1, 2}, {3, 4}, {7, 8}, {9, 9}}});
    EXPECT_FALSE(OpenedWithAnAppend(path, false).IsOpen());
}

// A Reader moved in the middle of a walk goes on where it was.
TEST_F(DocketTest, AReaderMovesInTheMiddleOfAWalk)
{
    Put(path, Words({3, 8, 1, 2, 3, 4, 5, 6}));
    std::vector<Docket::Reader> readers(2);
    ASSERT_TRUE(readers[0].Open(path));
    Docket::RecordInfo entry;
    ASSERT_TRUE(readers[0].Next(entry));
    readers.emplace_back(std::move(readers[0]));
    EXPECT_FALSE(readers[0].IsOpen());
    EXPECT_FALSE(readers[0].Next(entry));
    ASSERT_TRUE(readers[2].Next(entry));
    EXPECT_EQ(entry.word0, 3u);
    readers[1] = std::move(readers[2]);
    ASSERT_TRUE(readers[1].Next(entry));
    EXPECT_EQ(entry.word0, 5u);
    EXPECT_FALSE(readers[1].Next(entry));
    EXPECT_EQ(readers[1].LastFailure().reason, Docket::Reason::None);
    readers.clear();
    EXPECT_TRUE(Docket(name).IsOpen()) << "every reader let the file go";
}

TEST_F(DocketTest, NamesThatCannotBeOpenedCreateNothing)
{
    Docket docket;
    for (const std::string& bad : {dir.Path(), dir / "missing/Test.xxx"}) {
        docket.Open(String(bad.c_str()));
        EXPECT_FALSE(docket.IsOpen()) << bad;
    }
    EXPECT_FALSE(Bytes(dir / "missing/Test.xxx").has_value());
    EXPECT_EQ(docket.RecordCount(), 0u);
}

TEST_F(DocketTest, LifecycleAroundOpenAndClose)
{
    {
        FaultyCalls faults;
        Docket never;
        never.Close();
        EXPECT_FALSE(never.IsOpen());
        EXPECT_EQ(faults->calls, 0) << "Close on a Docket never opened touches no file";
        never.Open(name);
        EXPECT_TRUE(never.IsOpen()) << "the failed Close leaves no mark on the next Open";
    }
    EXPECT_EQ(Bytes(path), kNewHeader);
    std::remove(path.c_str());
    {
        Docket unclosed(name);
        EXPECT_TRUE(unclosed.IsOpen()) << "the constructor from a name opens";
    }
    EXPECT_EQ(Bytes(path), kNewHeader) << "destruction without Close";

    // A second Open closes the first file, and the index follows the file
    // that is open: entries of the first are not reported.
    Put(path, Words({3, 8, 1, 1, 2, 2, 3, 3}));
    std::string second = dir / "second";
    Put(second, Words({1, 8, 9, 9}));
    Docket docket(name);
    ExpectView(docket, {true, 3, 8, {{1, 1}, {2, 2}, {3, 3}}});
    docket.Open(String(second.c_str()));
    ExpectView(docket, {true, 1, 8, {{9, 9}}});
    Docket other(name);
    EXPECT_TRUE(other.IsOpen()) << "the first file was released";
    docket.Open(String((dir / "third").c_str()));
    ExpectView(docket, {true, 0, 8, {}});
}

struct FaultCase {
    const char* name;
    std::optional<std::string> before;
    std::function<void(Faults&)> arrange;
    View view;
    std::optional<std::string> after;
    int systemError = 0;  // when not 0, LastFailure is SystemError with this
};

TEST_F(DocketTest, SystemCallFaultsNeverLeaveItOpenOverAnUnloadedFile)
{
    const std::string image = Words({2, 8, 1, 2, 3, 4});
    const FaultCase cases[] = {
        {"every call interrupted once",
         image,
         [](Faults& f) { f.interrupt = true; },
         {true, 2, 8, {{1, 2}, {3, 4}}},
         image},
        {"reads of one byte",
         image,
         [](Faults& f) { f.readLimit = 1; },
         {true, 2, 8, {{1, 2}, {3, 4}}},
         image},
        {"the first read fails", image, [](Faults& f) { f.readError = EIO; }, {false, 0, 0, {}}, image, EIO},
        {"a read in the table fails",
         image,
         [](Faults& f) {
             f.readLimit = 8;
             f.readError = EIO;
             f.readsBeforeError = 2;
         },
         {false, 2, 8, {{1, 2}}},
         image,
         EIO},
        {"the length cannot be told",
         image,
         [](Faults& f) {
             f.seekError = ESPIPE;
             f.seekOrigin = SeekOrigin::End;
         },
         {false, 0, 0, {}},
         image,
         ESPIPE},
        {"the index offset cannot be sought",
         Words({1, 12, 0, 5, 6}),
         [](Faults& f) {
             f.seekError = EINVAL;
             f.seekOffset = 12;
         },
         {false, 1, 12, {}},
         Words({1, 12, 0, 5, 6}),
         EINVAL},
        {"new file, every call interrupted once",
         std::nullopt,
         [](Faults& f) { f.interrupt = true; },
         {true, 0, 8, {}},
         kNewHeader},
        {"new file, writes of three bytes",
         "",
         [](Faults& f) { f.writeLimit = 3; },
         {true, 0, 8, {}},
         kNewHeader},
        {"new file, disk full",
         std::nullopt,
         [](Faults& f) { f.writeError = ENOSPC; },
         {false, 0, 8, {}},
         "",
         ENOSPC},
        {"empty file, write error", "", [](Faults& f) { f.writeError = EIO; }, {false, 0, 8, {}}, "", EIO},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(path.c_str());
        if (c.before) {
            Put(path, *c.before);
        }
        Docket docket;
        {
            FaultyCalls faults;
            c.arrange(*faults.operator->());
            docket.Open(name);
        }
        ExpectView(docket, c.view);
        const Docket::Failure why = docket.LastFailure();
        EXPECT_EQ(why.reason, c.systemError != 0 ? Docket::Reason::SystemError : Docket::Reason::None)
            << why.Text();
        EXPECT_EQ(why.systemError, c.systemError);
        docket.Close();
        EXPECT_EQ(Bytes(path), c.after);
        EXPECT_TRUE(Docket(name).IsOpen()) << "the file was released";
    }
}

TEST_F(DocketTest, RunningOutOfStorageWhileLoadingClosesTheFile)
{
    const std::string image = Words({3, 8, 1, 1, 2, 2, 3, 3});
    Put(path, image);
    Docket docket;
    {
        FailAllocation fail(2);  // the second entry
        try {
            docket.Open(name);
            ADD_FAILURE() << "nothing was thrown";
        } catch (Docket::Index::Link::Exceptions e) {
            EXPECT_EQ(static_cast<int>(e), 0);
        }
    }
    EXPECT_FALSE(docket.IsOpen());
    EXPECT_EQ(docket.LastFailure().reason, Docket::Reason::NoMemory);
    EXPECT_TRUE(Docket(name).IsOpen()) << "the file was released";
    EXPECT_EQ(Bytes(path), image);

    docket.Open(name);
    ExpectView(docket, {true, 3, 8, {{1, 1}, {2, 2}, {3, 3}}});
}

TEST_F(DocketTest, ConstructionWithoutStorageThrows)
{
    FailAllocation fail(1);
    try {
        Docket docket;
        ADD_FAILURE() << "nothing was thrown";
    } catch (String::Exceptions e) {
        EXPECT_EQ(static_cast<int>(e), 0);
    }
}

// How a sweep over the system calls of one Open and Close meets them.
struct CallSweep {
    const char* name;
    std::size_t readLimit;  // 1 or 8: each step of a load is a read of its own
    bool interrupt;         // every call interrupted once besides
    bool endingRead;        // the n-th read finds the file ended, rather
                            // than the n-th call of any kind failing
};

const CallSweep kCallSweeps[] = {
    {"call n fails", 0, false, false},
    {"call n fails, reads of one byte", 1, false, false},
    {"call n fails, reads of eight bytes", 8, false, false},
    {"call n fails, every call interrupted once", 8, true, false},
    {"read n ends the file, reads of one byte", 1, false, true},
    {"read n ends the file, reads of eight bytes", 8, false, true},
};

// Runs Open and Close of a new Docket under faults arranged by sweep for
// n = 1, 2, ... until a run in which the fault had nothing to hit, handing
// each run's view and failure right after Open, and whether the fault
// fired, to check.
void SweepCalls(const CallSweep& sweep, const std::function<void()>& arrange, const String& name,
                const std::function<void(const View&, const Docket::Failure&, bool fired)>& check)
{
    for (int n = 1;; ++n) {
        SCOPED_TRACE(::testing::Message() << sweep.name << ", n = " << n);
        arrange();
        Docket docket;
        View view;
        Docket::Failure why;
        bool fired = false;
        bool more = false;
        std::string hit = "nothing failed";
        {
            FaultyCalls faults;
            faults->readLimit = sweep.readLimit;
            faults->interrupt = sweep.interrupt;
            (sweep.endingRead ? faults->endingRead : faults->failCall) = n;
            docket.Open(name);
            view = Look(docket);
            why = docket.LastFailure();
            EXPECT_EQ(docket.Verify(), 0) << "opened";
            docket.Close();
            EXPECT_EQ(docket.Verify(), 0) << "closed";
            fired = sweep.endingRead ? faults->reads >= n : faults->failedCall != nullptr;
            more = sweep.endingRead ? faults->reads >= n : faults->calls >= n;
            if (fired) {
                hit = std::string(sweep.endingRead ? "read" : faults->failedCall) + " failed";
            }
        }
        SCOPED_TRACE(hit);
        EXPECT_FALSE(docket.IsOpen()) << "Close leaves it closed whatever failed";
        check(view, why, fired);
        EXPECT_TRUE(Docket(name).IsOpen()) << "the file was released";
        if (!more || ::testing::Test::HasFailure()) {
            EXPECT_TRUE(view.open || ::testing::Test::HasFailure()) << "no fault, and yet not open";
            return;
        }
    }
}

// Every call of a load, from the open to the close, fails in turn; so does
// every read by finding the file ended. The Docket is open only over the
// whole table, and the file is never changed.
TEST_F(DocketTest, EveryCallOfALoadFailsInTurn)
{
    const std::string image = Words({3, 12}) + "gap!" + Words({1, 2, 3, 4, 5, 6});
    const View loaded{true, 3, 12, {{1, 2}, {3, 4}, {5, 6}}};
    for (const CallSweep& sweep : kCallSweeps) {
        SweepCalls(
            sweep, [&] { Put(path, image); }, name,
            [&](const View& view, const Docket::Failure& why, bool fired) {
                if (view.open) {
                    ExpectView(view, loaded);
                    EXPECT_EQ(why.reason, Docket::Reason::None);
                } else {
                    EXPECT_TRUE(fired) << "closed, and yet nothing failed";
                    EXPECT_TRUE(IsPrefix(view.entries, loaded.entries)) << "an entry the file does not hold";
                    // A read that finds the file ended is a short file; a
                    // call that fails keeps the error it failed with.
                    if (sweep.endingRead) {
                        EXPECT_TRUE(why.reason == Docket::Reason::ShortHeader ||
                                    why.reason == Docket::Reason::ShortTable)
                            << why.Text();
                    } else {
                        EXPECT_EQ(why.reason, Docket::Reason::SystemError) << why.Text();
                        EXPECT_EQ(why.systemError, EIO);
                    }
                }
                EXPECT_EQ(Bytes(path), image);
            });
    }
}

// The same over a new and an empty file: the Docket is open only once the
// whole header is written out, and the file holds that header or nothing.
TEST_F(DocketTest, EveryCallOfANewFileFailsInTurn)
{
    for (bool absent : {true, false}) {
        for (const CallSweep& sweep : kCallSweeps) {
            if (sweep.endingRead || (sweep.readLimit != 0 && !sweep.interrupt)) {
                continue;  // a new file is not read
            }
            SCOPED_TRACE(absent ? "absent" : "empty");
            SweepCalls(
                sweep,
                [&] {
                    std::remove(path.c_str());
                    if (!absent) {
                        Put(path, "");
                    }
                },
                name,
                [&](const View& view, const Docket::Failure& why, bool) {
                    std::optional<std::string> bytes = Bytes(path);
                    if (view.open) {
                        ExpectView(view, {true, 0, 8, {}});
                        EXPECT_EQ(bytes, kNewHeader);
                    } else {
                        EXPECT_EQ(why.reason, Docket::Reason::SystemError) << why.Text();
                        EXPECT_EQ(why.systemError, EIO);
                        EXPECT_TRUE(bytes == kNewHeader || bytes == "" || (absent && !bytes))
                            << "the file holds " << bytes.value_or("nothing").size() << " bytes";
                    }
                });
        }
    }
}

}  // namespace
}  // namespace keyrow::testing
