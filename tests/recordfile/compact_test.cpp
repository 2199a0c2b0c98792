// CompactRecordFile: the file rewritten as its header and table alone,
// through a new file renamed over it, whatever call fails.
#include <gtest/gtest.h>

#include <cerrno>

#include <cstdio>
#include <filesystem>
#include <string>

#include "keyrow/recordfile/compact.hpp"
#include "keyrow/recordfile/docket.hpp"
#include "tests/recordfile/crash_images.hpp"
#include "tests/recordfile/docket_view.hpp"
#include "tests/recordfile/record_files.hpp"

namespace keyrow::testing {
namespace {

class CompactTest : public RecordFileTest {
protected:
    // A file with a gap before its table, bytes of its owner after it, a
    // moved table and a journal: after two commits, entries {1, 2}, {7, 7}
    // and {5, 6}.
    void MakeUntidyFile()
    {
        Put(path, Words({2, 12}) + "gap!" + Words({1, 2, 3, 4}) + "tail");
        Docket docket(name);
        docket.Append({5, 6});
        ASSERT_TRUE(docket.Commit());
        docket.Set(1, {7, 7});
        ASSERT_TRUE(docket.Commit());
    }

    const View state{true, 3, 8, {{1, 2}, {7, 7}, {5, 6}}};
    const std::string compacted = Words({3, 8, 1, 2, 7, 7, 5, 6});
    const std::string temporary = path + ".compact";
};

TEST_F(CompactTest, LeavesTheHeaderAndTheTableAlone)
{
    MakeUntidyFile();
    Docket docket(name);
    int directorySyncs = 0;
    {
        FaultyCalls faults;
        EXPECT_EQ(CompactRecordFile(docket, path.c_str()), CompactResult::Done);
        directorySyncs = faults->directorySyncs;
    }
    EXPECT_EQ(directorySyncs, 1) << "the rename is made durable";
    EXPECT_FALSE(docket.IsOpen());
    EXPECT_EQ(Bytes(path), compacted);
    EXPECT_FALSE(Bytes(temporary).has_value());
    ExpectView(Docket(name), state);

    // Nothing to compact: a closed Docket, one with changes not committed,
    // or one open for reading alone, whose shared hold keeps out writers
    // but would not keep the file from being replaced under other readers.
    EXPECT_EQ(CompactRecordFile(docket, path.c_str()), CompactResult::NotOpen);
    docket.Open(name);
    docket.Append({9, 9});
    EXPECT_EQ(CompactRecordFile(docket, path.c_str()), CompactResult::NotOpen);
    EXPECT_TRUE(docket.IsOpen());
    docket.Close();
    Put(path, Bytes(path).value_or("") + "tail");
    const std::string tailed = Bytes(path).value_or("");
    Docket reader(name, Docket::Access::ReadOnly);
    Docket::Failure why;
    EXPECT_EQ(CompactRecordFile(reader, path.c_str(), &why), CompactResult::NotOpen);
    EXPECT_EQ(why.reason, Docket::Reason::None);
    EXPECT_TRUE(reader.IsOpen()) << "left as it was";
    reader.Close();
    EXPECT_EQ(Bytes(path), tailed);
    EXPECT_FALSE(Bytes(temporary).has_value());
}

// What lies where the new file goes: a compaction's own leftover is
// cleared and the compaction made; anything else is left as it is, with
// the file, and the compaction refused.
TEST_F(CompactTest, ClearsOnlyItsOwnLeftover)
{
    struct Case {
        const char* what;
        std::string bytes;
        bool cleared;
    };
    const Case cases[] = {
        {"empty: cut off right after it was made", "", true},
        {"the header alone", Words({3, 8}), true},
        {"the header and part of the table", Words({3, 8, 1, 2}), true},
        {"a whole compacted table", compacted, true},
        {"someone's text", "mine", false},
        {"a record file whose table lies elsewhere", Words({1, 12, 0, 5, 6}), false},
        {"more than its header's table", Words({1, 8, 5, 6, 7, 8}), false},
        {"the header and half an entry", Words({3, 8, 1}), false},
    };
    MakeUntidyFile();
    const std::string untidy = Bytes(path).value_or("");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Put(path, untidy);
        Put(temporary, c.bytes);
        Docket docket(name);
        Docket::Failure why;
        const CompactResult result = CompactRecordFile(docket, path.c_str(), &why);
        EXPECT_FALSE(docket.IsOpen());
        if (c.cleared) {
            EXPECT_EQ(result, CompactResult::Done) << why.Text();
            EXPECT_EQ(Bytes(path), compacted);
            EXPECT_FALSE(Bytes(temporary).has_value());
        } else {
            EXPECT_EQ(result, CompactResult::TempExists);
            EXPECT_EQ(why.reason, Docket::Reason::Exists) << why.Text();
            EXPECT_EQ(why.systemError, EEXIST);
            EXPECT_EQ(Bytes(path), untidy);
            EXPECT_EQ(Bytes(temporary), c.bytes);
        }
    }

    // A leftover that someone holds is theirs.
    Put(path, untidy);
    Put(temporary, Words({0, 8}));
    {
        Docket holder(temporary);
        ASSERT_TRUE(holder.IsOpen());
        Docket docket(name);
        Docket::Failure why;
        EXPECT_EQ(CompactRecordFile(docket, path.c_str(), &why), CompactResult::TempExists);
        EXPECT_EQ(why.reason, Docket::Reason::Held) << why.Text();
        EXPECT_EQ(Bytes(path), untidy);
    }
    EXPECT_EQ(Bytes(temporary), Words({0, 8}));

    // A directory is never emptied, nor anything in it removed.
    std::remove(temporary.c_str());
    std::filesystem::create_directory(temporary);
    Put(temporary + "/inside", "mine");
    Docket docket(name);
    Docket::Failure why;
    EXPECT_EQ(CompactRecordFile(docket, path.c_str(), &why), CompactResult::TempExists);
    EXPECT_EQ(why.reason, Docket::Reason::NotRegular) << why.Text();
    EXPECT_EQ(Bytes(path), untidy);
    EXPECT_EQ(Bytes(temporary + "/inside"), "mine");
}

// Each call fails in turn: the file is the old one, untouched, with no new
// file left beside it, or the compacted one; either holds the same entries.
TEST_F(CompactTest, EveryCallFailsInTurn)
{
    MakeUntidyFile();
    const std::string untidy = Bytes(path).value_or("");
    const View untidyState = Look(Docket(name));
    ASSERT_EQ(untidyState.entries, state.entries);
    for (int n = 1;; ++n) {
        SCOPED_TRACE(n);
        Put(path, untidy);
        std::remove(temporary.c_str());
        Docket docket(name);
        CompactResult result = CompactResult::Done;
        const char* failed = nullptr;
        Docket::Failure why;
        {
            FaultyCalls faults;
            faults->failCall = n;
            faults->failError = n % 2 == 0 ? ENOSPC : EACCES;
            result = CompactRecordFile(docket, path.c_str(), &why);
            failed = faults->failedCall;
        }
        // A failure that shows says which call failed and how; the second
        // rename, when the first is refused, may succeed.
        const bool untouched = result == CompactResult::Failed || result == CompactResult::OwnerNotKept;
        if (untouched || result == CompactResult::NotDurable) {
            EXPECT_EQ(why.systemError, n % 2 == 0 ? ENOSPC : EACCES) << failed << ": " << why.Text();
            EXPECT_EQ(why.reason, n % 2 == 0 ? Docket::Reason::SystemError : Docket::Reason::NoPermission);
        } else {
            EXPECT_EQ(why.reason, Docket::Reason::None) << why.Text();
        }
        EXPECT_FALSE(docket.IsOpen());
        ExpectView(Docket(name), untouched ? untidyState : state);
        if (untouched) {
            EXPECT_EQ(Bytes(path), untidy) << failed;
            EXPECT_FALSE(Bytes(temporary).has_value()) << failed;
        } else {
            EXPECT_EQ(Bytes(path), compacted) << (failed ? failed : "");
            // A rename refused once is made again with the file let go, as
            // where a held file cannot be replaced.
            if (result == CompactResult::NotDurable) {
                EXPECT_STREQ(failed, "syncDirectory");
            }
        }
        if (failed == nullptr || ::testing::Test::HasFailure()) {
            break;
        }
    }
}

}  // namespace
}  // namespace keyrow::testing
