// Why a Docket failed, as LastFailure tells it: each reason an Open or a
// Commit can fail for, from a case that brings it about; the forms of a
// file's name; and Docket::Reader, which reads a table in constant memory.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "keyrow/recordfile/docket.hpp"
#include "tests/recordfile/docket_view.hpp"
#include "tests/recordfile/record_files.hpp"

namespace keyrow::testing {
namespace {

using Reason = Docket::Reason;

class FailureTest : public RecordFileTest {};

TEST_F(FailureTest, OpenSaysWhyItFailed)
{
    const std::string table = Words({1, 8, 5, 6});
    Docket holder;
    const struct {
        const char* name;
        std::optional<std::string> before;  // nullopt: absent
        std::string open;                   // the name opened, in dir
        Docket::Access access;
        bool held;  // while holder has the file open
        Reason why;
        int systemError;
        std::optional<std::string> after;
    } cases[] = {
        {"absent, for reading", std::nullopt, "Test.xxx", Docket::Access::ReadOnly, false, Reason::Missing,
         ENOENT, std::nullopt},
        {"a missing directory", std::nullopt, "no/Test.xxx", Docket::Access::ReadWrite, false,
         Reason::Missing, ENOENT, std::nullopt},
        {"created, but it exists", table, "Test.xxx", Docket::Access::Create, false, Reason::Exists, EEXIST,
         table},
        {"created, but it exists empty", "", "Test.xxx", Docket::Access::Create, false, Reason::Exists,
         EEXIST, ""},
        {"absent, for updating", std::nullopt, "Test.xxx", Docket::Access::Update, false, Reason::Missing,
         ENOENT, std::nullopt},
        {"updated", table, "Test.xxx", Docket::Access::Update, false, Reason::None, 0, table},
        {"updated, empty", "", "Test.xxx", Docket::Access::Update, false, Reason::None, 0, kNewHeader},
        {"created", std::nullopt, "Test.xxx", Docket::Access::Create, false, Reason::None, 0, kNewHeader},
        {"a directory", std::nullopt, ".", Docket::Access::ReadWrite, false, Reason::NotRegular, 0,
         std::nullopt},
        {"a directory, for reading", std::nullopt, ".", Docket::Access::ReadOnly, false, Reason::NotRegular,
         0, std::nullopt},
        {"held by a writer", table, "Test.xxx", Docket::Access::ReadWrite, true, Reason::Held, 0, table},
        {"held by a writer, for reading", table, "Test.xxx", Docket::Access::ReadOnly, true, Reason::Held, 0,
         table},
        {"loads", table, "Test.xxx", Docket::Access::ReadWrite, false, Reason::None, 0, table},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PutOrRemove(path, c.before);
        if (c.held) {
            holder.Open(name);
            ASSERT_TRUE(holder.IsOpen());
        }
        Docket docket;
        docket.Open(dir / c.open, c.access);
        const Docket::Failure why = docket.LastFailure();
        EXPECT_EQ(docket.IsOpen(), c.why == Reason::None);
        EXPECT_EQ(why.reason, c.why) << why.Text();
        // Which error the system gives for a held file is its own affair;
        // the reason is what counts.
        if (!c.held && c.why != Reason::NotRegular) {
            EXPECT_EQ(why.systemError, c.systemError) << why.Text();
        }
        docket.Close();
        holder.Close();
        EXPECT_EQ(Bytes(path), c.after);
    }
}

TEST_F(FailureTest, EveryReasonHasAText)
{
    const struct {
        Docket::Failure failure;
        std::string text;
    } cases[] = {
        {{Reason::None, 0, -1}, "no failure"},
        {{Reason::Missing, ENOENT, -1}, "no such file"},
        {{Reason::Exists, EEXIST, -1}, "exists already"},
        {{Reason::Held, EWOULDBLOCK, -1}, "held by another opener"},
        {{Reason::NotRegular, 0, -1}, "not a regular file"},
        {{Reason::NoPermission, EACCES, -1}, "permission denied"},
        {{Reason::ShortHeader, 0, 3}, "too short for the 8-byte header"},
        {{Reason::ShortTable, 0, 24}, "too short for the table its header promises"},
        {{Reason::NoMemory, 0, -1}, "not enough memory"},
        {{Reason::PastOffsetLimit, 0, -1},
         "the new table would begin past the 4 GiB that an index offset can reach"},
        {{Reason::NotWritable, 0, -1}, "not open for writing"},
        {{Reason::SystemError, ENOSPC, -1}, std::strerror(ENOSPC)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.failure.Text(), c.text);
    }
}

TEST_F(FailureTest, CommitSaysWhyItFailed)
{
    // A file whose table is followed by bytes of its owner's, past 4 GiB:
    // a table that grows must move after them, where no offset reaches.
    Put(path, Words({1, 8, 5, 6}) + "owner's");
    std::filesystem::resize_file(path, FileOffset{5} << 30);
    {
        Docket docket(path);
        ASSERT_TRUE(docket.IsOpen());
        EXPECT_EQ(docket.Append({7, 8}), 1u);
        EXPECT_FALSE(docket.Commit());
        EXPECT_EQ(docket.LastFailure().reason, Reason::PastOffsetLimit) << docket.LastFailure().Text();
        EXPECT_EQ(docket.LastFailure().systemError, 0);
    }
    ExpectView(Docket(path, Docket::Access::ReadOnly), {true, 1, 8, {{5, 6}}});
    std::filesystem::remove(path);

    Put(path, Words({1, 8, 5, 6}));
    Docket docket(path);
    docket.Append({7, 8});
    {
        FaultyCalls faults;
        faults->writeError = ENOSPC;
        EXPECT_FALSE(docket.Commit());
    }
    EXPECT_EQ(docket.LastFailure().reason, Reason::SystemError);
    EXPECT_EQ(docket.LastFailure().systemError, ENOSPC);
    {
        FaultyCalls faults;
        faults->syncError = EIO;
        EXPECT_FALSE(docket.Commit());
    }
    EXPECT_EQ(docket.LastFailure().systemError, EIO) << "each commit says why it failed itself";
    EXPECT_TRUE(docket.Commit());
    EXPECT_EQ(docket.LastFailure().reason, Reason::None);
    docket.Close();

    Docket reader(path, Docket::Access::ReadOnly);
    EXPECT_FALSE(reader.Commit());
    EXPECT_EQ(reader.LastFailure().reason, Reason::NotWritable);
}

// Every form of a name opens the same file, a UTF-8 one included.
TEST_F(FailureTest, NamesInEveryForm)
{
    const std::string utf8 = dir / "T\xc3\xabst-\xe5\x90\x8d.xxx";  // "Tëst-名.xxx"
    {
        std::ofstream out(std::filesystem::u8path(utf8), std::ios::binary);
        out << Words({1, 8, 5, 6});
    }
    const View loaded{true, 1, 8, {{5, 6}}};
    const std::function<void(Docket&)> opens[] = {
        [&](Docket& d) { d.Open(String(utf8.c_str())); },
        [&](Docket& d) { d.Open(utf8.c_str()); },
        [&](Docket& d) { d.Open(utf8); },
        [&](Docket& d) { d.Open(std::filesystem::u8path(utf8)); },
    };
    for (const auto& open : opens) {
        Docket docket;
        open(docket);
        ExpectView(docket, loaded);
    }
    ExpectView(Docket(String(utf8.c_str())), loaded);
    ExpectView(Docket(utf8.c_str()), loaded);
    ExpectView(Docket(utf8), loaded);
    ExpectView(Docket(std::filesystem::u8path(utf8)), loaded);

    Docket::Reader reader;
    EXPECT_TRUE(reader.Open(std::filesystem::u8path(utf8)));
    EXPECT_TRUE(reader.Open(utf8));
    EXPECT_TRUE(reader.Open(String(utf8.c_str())));
    EXPECT_TRUE(reader.Open(utf8.c_str()));

    Docket docket;
    docket.Open(static_cast<const char*>(nullptr));
    EXPECT_FALSE(docket.IsOpen());
    EXPECT_EQ(docket.LastFailure().systemError, EINVAL);
}

// What a Reader gives of a file: the header, each entry in turn, and the
// reason it stopped.
struct ReadCase {
    const char* name;
    std::optional<std::string> bytes;
    bool opens;
    std::uint32_t count;
    std::uint32_t offset;
    Entries entries;  // those Next gives
    Reason why;       // after the last Next, or the failed Open
};

TEST_F(FailureTest, AReaderReadsOneEntryAtATime)
{
    std::string many = Words({5000, 12}) + "gap!";
    Entries manyEntries;
    for (std::uint32_t i = 0; i < 5000; ++i) {
        many += Words({i, ~i});
        manyEntries.emplace_back(i, ~i);
    }
    const ReadCase cases[] = {
        {"a table",
         Words({2, 12}) + "gap!" + Words({1, 2, 3, 4}) + "tail",
         true,
         2,
         12,
         {{1, 2}, {3, 4}},
         Reason::None},
        {"a table across the stream's buffer", many, true, 5000, 12, manyEntries, Reason::None},
        {"an empty file", "", true, 0, 8, {}, Reason::None},
        {"an empty table", kNewHeader, true, 0, 8, {}, Reason::None},
        {"an entry from the header itself", Words({1, 0}), true, 1, 0, {{1, 0}}, Reason::None},
        {"a table one entry short",
         Words({3, 8, 1, 2, 3, 4}),
         true,
         3,
         8,
         {{1, 2}, {3, 4}},
         Reason::ShortTable},
        {"a huge promise", Words({0xffffffff, 8, 7, 7}), true, 0xffffffff, 8, {{7, 7}}, Reason::ShortTable},
        {"a short header", std::string("\1\0\0", 3), false, 0, 0, {}, Reason::ShortHeader},
        {"absent", std::nullopt, false, 0, 0, {}, Reason::Missing},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        PutOrRemove(path, c.bytes);
        Docket::Reader reader;
        ASSERT_EQ(reader.Open(path), c.opens);
        EXPECT_EQ(reader.IsOpen(), c.opens);
        if (!c.opens) {
            EXPECT_EQ(reader.LastFailure().reason, c.why);
            continue;
        }
        EXPECT_EQ(reader.RecordCount(), c.count);
        EXPECT_EQ(reader.IndexOffset(), c.offset);
        for (int pass = 0; pass < 2; ++pass) {
            Entries got;
            Docket::RecordInfo entry;
            while (reader.Next(entry)) {
                got.emplace_back(entry.word0, entry.word1);
            }
            EXPECT_EQ(got, c.entries);
            EXPECT_EQ(reader.NextNumber(), c.entries.size());
            EXPECT_EQ(reader.LastFailure().reason, c.why) << reader.LastFailure().Text();
            EXPECT_FALSE(reader.Next(entry)) << "nothing more after the end";
            EXPECT_TRUE(reader.Rewind()) << "a second pass";
        }
        reader.Close();
        EXPECT_EQ(Bytes(path), c.bytes) << "a Reader writes nothing";
    }
}

TEST_F(FailureTest, AReaderSharesTheFileWithReadersOnly)
{
    Put(path, Words({1, 8, 5, 6}));
    Docket::Reader reader;
    ASSERT_TRUE(reader.Open(path));
    Docket::Reader another;
    EXPECT_TRUE(another.Open(path));
    EXPECT_TRUE(Docket(path, Docket::Access::ReadOnly).IsOpen());
    Docket writer(path);
    EXPECT_FALSE(writer.IsOpen());
    EXPECT_EQ(writer.LastFailure().reason, Reason::Held);
    reader.Close();
    another.Close();
    writer.Open(path);
    ASSERT_TRUE(writer.IsOpen());
    EXPECT_FALSE(reader.Open(path));
    EXPECT_EQ(reader.LastFailure().reason, Reason::Held);
}

TEST_F(FailureTest, AReaderKeepsTheErrorOfAFailedRead)
{
    Put(path, Words({3, 8, 1, 2, 3, 4, 5, 6}));
    Docket::Reader reader;
    FaultyCalls faults;
    faults->readLimit = 8;
    faults->readError = EIO;
    faults->readsBeforeError = 2;  // the header and entry 0
    ASSERT_TRUE(reader.Open(path));
    Docket::RecordInfo entry;
    EXPECT_TRUE(reader.Next(entry));
    EXPECT_FALSE(reader.Next(entry));
    EXPECT_EQ(reader.LastFailure().reason, Reason::SystemError);
    EXPECT_EQ(reader.LastFailure().systemError, EIO);
    EXPECT_FALSE(reader.Next(entry)) << "a failed Reader stays failed";
    EXPECT_EQ(reader.NextNumber(), 1u);
}

}  // namespace
}  // namespace keyrow::testing
