// Faults that a commit must survive beyond a crash inside it: a writer
// killed with its journal applied only in the page cache and a second
// writer committing after it (also once its Docket is moved), commits that
// fail over and over (the file keeps its size), a header put back by hand,
// and a failed commit whose every later call fails too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "keyrow/recordfile/docket.hpp"
#include "tests/recordfile/crash_images.hpp"
#include "tests/recordfile/docket_view.hpp"
#include "tests/recordfile/record_files.hpp"

namespace keyrow::testing {
namespace {

using Change = std::function<void(Docket&)>;

// A table of count entries at offset 8, entry i being {i, ~i}.
std::string Table(std::uint32_t count)
{
    std::string bytes = Words({count, 8});
    for (std::uint32_t i = 0; i < count; ++i) {
        bytes += Words({i, ~i});
    }
    return bytes;
}

class CommitFaultTest : public RecordFileTest {
protected:
    View LoadImage(const std::string& bytes)
    {
        Put(copy, bytes);
        Docket reader(copy, Docket::Access::ReadOnly);
        return Look(reader);
    }

    std::string copy = dir / "copy";
};

// Writer A is killed after its journal's sync, its writes in place only in
// the page cache; writer B opens the file, finds A's state applied there,
// and commits. Whatever of A's writes in place and of B's writes the disk
// then holds, it loads as A's state or B's: B made A's state durable before
// anything of its own went over A's journal.
TEST_F(CommitFaultTest, AnOpenThatFindsAJournalAppliedOnlyInTheCacheMakesItDurableFirst)
{
    const struct {
        const char* name;
        Change a;
        Change b;
    } cases[] = {
        {"B sets one entry",
         [](Docket& d) {
             d.Set(3, {3, 3});
             d.Append({4, 4});
         },
         [](Docket& d) {
             d.Set(10, {10, 10});
         }},
        {"B appends",
         [](Docket& d) {
             d.Set(3, {3, 3});
             d.Set(9, {9, 9});
         },
         [](Docket& d) {
             d.Append({5, 5});
             d.Append({6, 6});
         }},
        {"A sets every entry, B one",
         [](Docket& d) {
             for (std::uint32_t i = 0; i < 40; ++i) {
                 d.Set(i, {i, 1});
             }
         },
         [](Docket& d) {
             d.Set(0, {7, 7});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = Table(40);
        Put(path, before);
        std::vector<Recorded> logA;
        View stateA;
        {
            Docket a(path);
            c.a(a);
            FaultyCalls faults;
            faults->record = true;
            ASSERT_TRUE(a.Commit());
            logA = faults->log;
            stateA = Look(a);
        }
        // Killed before its second sync: what A wrote in place is in the
        // cache, which is what B reads.
        const std::vector<std::vector<Recorded>> epochs = Epochs(logA);
        ASSERT_GE(epochs.size(), 2u);
        std::string durable = before;
        for (const Recorded& r : epochs[0]) {
            Apply(durable, r);
        }
        std::vector<Recorded> log = epochs[1];
        std::string cache = durable;
        for (const Recorded& r : epochs[1]) {
            Apply(cache, r);
        }
        Put(path, cache);
        View stateB;
        {
            Docket b(path);
            ExpectView(b, stateA);
            EXPECT_EQ(b.Verify(), 0);
            c.b(b);
            FaultyCalls faults;
            faults->record = true;
            ASSERT_TRUE(b.Commit());
            log.insert(log.end(), faults->log.begin(), faults->log.end());
            stateB = Look(b);
        }
        // A commit that writes a new table is durable only at its second
        // sync, when its header is: until B's first sync the disk may still
        // hold the state before A, never after.
        const bool aDurable = Same(LoadImage(durable), stateA);
        std::size_t writesBeforeSync = 0;
        while (writesBeforeSync < log.size() && !log[writesBeforeSync].sync) {
            ++writesBeforeSync;
        }
        const View stateBefore = LoadImage(before);
        ForEachCrash(durable, log, 8, 50, [&](const std::string& image, const std::string& how) {
            SCOPED_TRACE(how);
            const View found = LoadImage(image);
            const bool cut = how.rfind("write ", 0) == 0;
            const bool beforeBsSync =
                how.rfind("after sync 0,", 0) == 0 ||
                (how.find("after sync") == std::string::npos &&
                 std::stoul(how.substr(cut ? 6 : 0)) + (cut ? 1 : 0) <= writesBeforeSync);
            EXPECT_TRUE(Same(found, stateA) || Same(found, stateB) ||
                        (!aDurable && beforeBsSync && Same(found, stateBefore)))
                << "found " << found.count << " entries at " << found.offset;
            if (::testing::Test::HasFailure()) {
                FAIL();
            }
        });
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
}

// The same writer B, its Docket moved twice between its Open and its
// commit: the Docket it went to still owes the sync of A's journal, and
// makes it before it writes anything; the one moved from owes nothing.
TEST_F(CommitFaultTest, AMovedDocketStillSyncsAJournalFoundOnlyInTheCache)
{
    const std::string before = Table(40);
    Put(path, before);
    std::vector<Recorded> logA;
    View stateA;
    {
        Docket a(path);
        a.Set(3, {3, 3});
        a.Set(9, {9, 9});
        FaultyCalls faults;
        faults->record = true;
        ASSERT_TRUE(a.Commit());
        logA = faults->log;
        stateA = Look(a);
    }
    // Killed before its second sync: its journal applied in place, in the
    // cache alone, and still bound to both headers.
    const std::vector<std::vector<Recorded>> epochs = Epochs(logA);
    ASSERT_GE(epochs.size(), 2u);
    std::string cache = before;
    for (std::size_t e = 0; e < 2; ++e) {
        for (const Recorded& r : epochs[e]) {
            Apply(cache, r);
        }
    }
    Put(path, cache);
    Docket b(path);
    ExpectView(b, stateA);
    Docket moved(std::move(b));
    EXPECT_FALSE(b.IsOpen());  // NOLINT(bugprone-use-after-move): the moved-from state is tested
    EXPECT_EQ(b.Verify(), 0) << "the Docket moved from owes no sync";
    Docket target;
    target = std::move(moved);
    EXPECT_EQ(moved.Verify(), 0);  // NOLINT(bugprone-use-after-move): the moved-from state is tested
    EXPECT_EQ(target.Verify(), 0);
    ExpectView(target, stateA);
    target.Set(10, {10, 10});
    std::vector<Recorded> log;
    {
        FaultyCalls faults;
        faults->record = true;
        ASSERT_TRUE(target.Commit());
        log = faults->log;
    }
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(log.front().sync) << "A's journal is synced before B writes over it";
}

// Commits that fail, each in a Docket of its own as a program that tries
// once would make them, between commits that succeed: the journal's sync
// fails, the disk fills up, a file-size limit is reached, a write fails.
// The table never moves, every commit that succeeds fits in the space a
// commit of its size needs, and the file stays within its first size, twice
// its table and a few KiB.
TEST_F(CommitFaultTest, FailedCommitsLeaveTheFileItsSize)
{
    constexpr std::uint32_t kCount = 1000;
    const std::string before = Table(kCount);
    const auto room = static_cast<FileOffset>(before.size()) + 512;
    const struct {
        const char* name;
        std::function<void(Faults&)> failing;  // during the commit that fails
        std::function<void(Faults&)> after;    // during the one that follows
    } cases[] = {
        {"the journal's sync fails", [](Faults& f) { f.syncError = EIO; }, [](Faults&) {}},
        {"the disk is full", [&](Faults& f) { f.sizeLimit = room; }, [&](Faults& f) { f.sizeLimit = room; }},
        {"a file-size limit",
         [&](Faults& f) {
             f.sizeLimit = room;
             f.sizeLimitError = EFBIG;
         },
         [&](Faults& f) {
             f.sizeLimit = room;
             f.sizeLimitError = EFBIG;
         }},
        {"the second write fails", [](Faults& f) { f.cutWrite = 2, f.cutBytes = 5; }, [](Faults&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Put(path, before);
        Entries model;
        for (std::uint32_t i = 0; i < kCount; ++i) {
            model.emplace_back(i, ~i);
        }
        for (std::uint32_t round = 0; round < 6; ++round) {
            SCOPED_TRACE(round);
            {
                Docket docket(path);
                for (std::uint32_t i = 0; i < 100; ++i) {
                    docket.Append({round, i});
                }
                docket.Set(round, {round, 0});
                FaultyCalls faults;
                c.failing(*faults);
                EXPECT_FALSE(docket.Commit());
                EXPECT_EQ(docket.Verify(), 0);
            }  // destroyed, committing nothing
            {
                Docket docket(path);
                ExpectView(docket, {true, kCount, 8, model});
                docket.Set(round + 10, {round, 1});
                FaultyCalls faults;
                c.after(*faults);
                EXPECT_TRUE(docket.Commit()) << docket.LastFailure().Text();
                EXPECT_EQ(docket.Verify(), 0);
                model[round + 10] = {round, 1};
                EXPECT_EQ(docket.IndexOffset(), 8u) << "the table moved";
            }
            EXPECT_LE(std::filesystem::file_size(path), before.size() + std::size_t{16} * kCount + 4096);
            if (::testing::Test::HasFailure()) {
                break;
            }
        }
        ExpectView(Docket(path, Docket::Access::ReadOnly), {true, kCount, 8, model});
    }
}

// A whole table is streamed out in blocks, each one's writing started as
// soon as it is written. That start is only a hint: refused (by a system
// without it, or failing), interrupted or made, the commit is the same,
// and its failure never shows as the commit's. Tables of one block from the
// heap and of several.
TEST_F(CommitFaultTest, AStreamedTableCommitsWhateverItsHintsToWriteOutMeet)
{
    const struct {
        const char* name;
        std::function<void(Faults&)> faults;
    } cases[] = {
        {"hints made", [](Faults&) {}},
        {"hints refused", [](Faults& f) { f.writeOutError = ENOSYS; }},
        {"hints failing with EIO", [](Faults& f) { f.writeOutError = EIO; }},
        {"every call interrupted first", [](Faults& f) { f.interrupt = true; }},
    };
    for (const std::uint32_t count : {5000u, 300000u}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << count << " entries, " << c.name);
            Put(path, Table(count));
            Docket docket(path);
            Entries model;
            for (std::uint32_t i = 0; i < count; ++i) {
                docket.Set(i, {i, 5});
                model.emplace_back(i, 5);
            }
            int writeOuts = 0;
            {
                FaultyCalls faults;
                faults->fakeSync = true;
                c.faults(*faults);
                EXPECT_TRUE(docket.Commit()) << docket.LastFailure().Text();
                writeOuts = faults->writeOuts;
            }
            EXPECT_EQ(docket.LastFailure().reason, Docket::Reason::None);
            EXPECT_EQ(docket.Verify(), 0);
            EXPECT_FALSE(docket.IsDirty());
            EXPECT_EQ(writeOuts > 0, std::string(c.name) == "hints made" ||
                                         std::string(c.name) == "every call interrupted first");
            const std::uint32_t offset = docket.IndexOffset();
            docket.Close();
            ExpectView(Docket(path, Docket::Access::ReadOnly), {true, count, offset, model});
            ExpectView(Plain(Bytes(path).value_or("")), {true, count, offset, model});
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
    }
}

// Random commits in a row, some of them failing at a random call, some in
// a Docket of their own: entries set here and there, appended, most of them
// set, the table grown after it moved and then set whole (an image in place
// above spare space, which leaves the file past its bound until it is cut
// back). Each leaves the
// file loading as the model (the state after a commit that gave true, the
// one before otherwise), and the file within its first size, twice its
// largest table and a few KiB, whichever way the tables went.
TEST_F(CommitFaultTest, RandomCommitsAndFailuresKeepTheFileWithinItsBound)
{
    const std::string before = Table(20);
    Put(path, before);
    Entries model;
    for (std::uint32_t i = 0; i < 20; ++i) {
        model.emplace_back(i, ~i);
    }
    std::mt19937 engine(33);
    const auto random = [&engine]() { return static_cast<std::uint32_t>(engine()); };
    std::set<std::uint32_t> offsets;
    auto docket = std::make_unique<Docket>(path);
    const int steps = std::getenv("KEYROW_TEST_SLOW") != nullptr ? 80 : 400;
    for (int step = 0; step < steps; ++step) {
        SCOPED_TRACE(step);
        const auto count = static_cast<std::uint32_t>(model.size());
        const auto word = static_cast<std::uint32_t>(step);
        Entries next = model;
        const auto set = [&](std::uint32_t n) {
            next[n] = {word, n};
            docket->Set(n, {word, n});
        };
        // The table grows first, so that it moves away from where it began
        // at several times its first size.
        switch (step < 12 ? 1 : random() % 4) {
            case 0:
                for (std::uint32_t i = random() % 5 + 1; i > 0; --i) {
                    set(random() % count);
                }
                break;
            case 1:
                for (std::uint32_t i = random() % 300 + 1; i > 0; --i) {
                    next.emplace_back(word, 1);
                    docket->Append({word, 1});
                }
                break;
            default:
                for (std::uint32_t n = 0; n < count; ++n) {
                    if (random() % 6 != 0) {
                        set(n);
                    }
                }
        }
        bool committed = false;
        {
            FaultyCalls faults;
            faults->fakeSync = true;
            if (random() % 3 == 0) {
                faults->failCall = static_cast<int>(random() % 12 + 1);
            }
            committed = docket->Commit();
        }
        EXPECT_EQ(docket->Verify(), 0);
        if (committed) {
            model = next;
            offsets.insert(docket->IndexOffset());
        } else {
            // A program that tries once: the changes go with the Docket.
            docket.reset();
            docket = std::make_unique<Docket>(path);
        }
        if (random() % 8 == 0) {
            docket->Close();
            docket->Open(path);
        }
        ExpectView(*docket, {true, static_cast<std::uint32_t>(model.size()), docket->IndexOffset(), model});
        EXPECT_LE(std::filesystem::file_size(path),
                  before.size() + std::size_t{16} * model.size() + 4096 + 56);
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
    docket.reset();
    ExpectView(Docket(path, Docket::Access::ReadOnly),
               {true, static_cast<std::uint32_t>(model.size()),
                Docket(path, Docket::Access::ReadOnly).IndexOffset(), model});
    EXPECT_GE(offsets.size(), 2u) << "the table never moved";
}

// A commit that fails, and a crash at any point of it or after it: every
// file a crash may leave (crash_images.hpp, with the cut of the file as
// one more write) loads as the state before or after it, and once Commit
// has given false, as the state before, with nothing after the table.
TEST_F(CommitFaultTest, ACrashAroundAFailedCommitLeavesTheOldOrTheNewState)
{
    const struct {
        const char* name;
        std::function<void(Faults&)> fault;
    } cases[] = {
        {"the journal's sync fails once", [](Faults& f) { f.failingSyncs = 1; }},
        {"the disk fills up in the journal", [](Faults& f) { f.cutWrite = 2, f.cutBytes = 3; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Opening a plain table writes nothing, so the file is this while
        // the Docket holds it (where a held file cannot be read, too).
        const std::string before = Table(40);
        Put(path, before);
        Docket docket(path);
        const View old = Look(docket);
        for (std::uint32_t i = 0; i < 40; i += 3) {
            docket.Set(i, {i, 5});
        }
        docket.Append({7, 7});
        const View changed = Look(docket);
        std::vector<Recorded> log;
        {
            FaultyCalls faults;
            faults->record = true;
            c.fault(*faults);
            EXPECT_FALSE(docket.Commit());
            log = faults->log;
        }
        docket.Close();  // commits, now that nothing fails
        ASSERT_TRUE(std::any_of(log.begin(), log.end(), [](const Recorded& r) { return r.truncate; }));
        ForEachCrash(before, log, 8, 50, [&](const std::string& image, const std::string& how) {
            SCOPED_TRACE(how);
            const View found = LoadImage(image);
            EXPECT_TRUE(Same(found, old) || Same(found, changed))
                << "found " << found.count << " entries at " << found.offset;
            if (::testing::Test::HasFailure()) {
                FAIL();
            }
        });
        std::string durable = before;
        for (const Recorded& r : log) {
            Apply(durable, r);
        }
        ExpectView(LoadImage(durable), old);
        EXPECT_EQ(durable, before.substr(0, 8 + 8 * 40)) << "nothing after the table";
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
}

// The journal's sync fails and so does every call after it, so that the
// journal, written whole, can neither be cut off nor spoilt: Commit gives
// false, and the file loads as either state, whole, crash or not (here, as
// the page cache still holds the journal, the new one). Committing again
// makes it the new state for certain.
TEST_F(CommitFaultTest, ACommitWhoseSyncAndEveryLaterCallFailLeavesEitherState)
{
    Put(path, Table(20));
    View old;
    View changed;
    {
        Docket docket(path);
        old = Look(docket);
        docket.Set(4, {4, 4});
        docket.Append({5, 5});
        changed = Look(docket);
        FaultyCalls faults;
        faults->syncError = EIO;
        faults->failAfterSync = EIO;
        EXPECT_FALSE(docket.Commit());
        EXPECT_TRUE(faults->broken);
        EXPECT_EQ(docket.LastFailure().systemError, EIO);
        EXPECT_TRUE(docket.IsDirty());
        EXPECT_EQ(docket.Verify(), 0);
    }
    const View found = Look(Docket(path, Docket::Access::ReadOnly));
    EXPECT_TRUE(Same(found, old) || Same(found, changed));
    Docket docket(path);
    ExpectView(docket, found);
    if (Same(found, old)) {
        docket.Set(4, {4, 4});
        docket.Append({5, 5});
    }
    EXPECT_TRUE(docket.Commit());
    docket.Close();
    ExpectView(Plain(Bytes(path).value_or("")), changed);
}

// A header written back by hand to the one before the last commit is a
// header someone else wrote: the settled commit's journal is not applied
// again, and nothing is written.
TEST_F(CommitFaultTest, AHeaderPutBackByHandDoesNotBringTheLastCommitBack)
{
    const struct {
        const char* name;
        std::string before;
        Change change;
    } cases[] = {
        {"entries appended", Table(10),
         [](Docket& d) {
             d.Set(2, {2, 2});
             d.Append({5, 5});
         }},
        {"the table moved away from its owner's bytes", Table(3) + "tail",
         [](Docket& d) {
             d.Set(0, {1, 1});
         }},
        {"every entry set, one appended", Table(6),
         [](Docket& d) {
             for (std::uint32_t i = 0; i < 6; ++i) {
                 d.Set(i, {i, 9});
             }
             d.Append({6, 9});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Put(path, c.before);
        {
            Docket docket(path);
            c.change(docket);
            ASSERT_TRUE(docket.Commit());
        }
        std::string image = Bytes(path).value_or("");
        image.replace(0, 8, c.before.substr(0, 8));
        Put(path, image);
        const View plain = Plain(image);
        ExpectView(Docket(path, Docket::Access::ReadOnly), plain);
        ExpectView(Docket(path), plain);
        EXPECT_EQ(Bytes(path), image) << "nothing is written";
    }
}

}  // namespace
}  // namespace keyrow::testing
