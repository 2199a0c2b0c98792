// The recordfile program run as a person runs it: what it prints for each
// command line, the exit status, and what it leaves of the file.
// recordfile_program_posix_test.cpp has what needs POSIX: FIFOs, another
// user, a limited address space.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "keyrow/recordfile/docket.hpp"
#include "tests/programs/recordfile_program.hpp"
#include "tests/recordfile/crash_images.hpp"
#include "tests/recordfile/docket_view.hpp"
#include "tests/recordfile/record_files.hpp"

namespace keyrow::testing {
namespace {

// Runs the recordfile program against files in a test directory and compares exit status, standard
// output and standard error with exact expected text, then looks at the bytes left behind. A test
// puts known bytes in place, runs one or more command lines, and checks the file again, as raw
// bytes or through a Docket, so that the program and the library are held to the same reading.
// Each run is a program of its own, so a test's later runs start from what the earlier ones left
// on disk. A Docket the test still holds open would make the program find the file in use, which
// is why Dockets are confined to small scopes.
TEST_F(RecordfileProgramTest, ShowAndCheck)
{
    // The offset 12 leaves the four bytes "gap!" between the 8-byte header and the table, which
    // fills bytes 12 to 36. Both 4000000000 and 0xffffffff are above the largest signed 32-bit
    // number, so words printed as signed would come out negative.
    const std::string table = Words({3, 12}) + "gap!" + Words({1, 2, 30, 4000000000u, 0, 0xffffffff});
    Put(file, table);
    // A column is as wide as its widest value or its heading: 4000000000 has ten digits, so the
    // heading word1 is padded to ten.
    ExpectRun(Run({"show", "Test.xxx"}), {0,
                                          "recordCount  3\n"
                                          "indexOffset  12\n"
                                          "entry  word0       word1\n"
                                          "    0      1           2\n"
                                          "    1     30  4000000000\n"
                                          "    2      0  4294967295\n",
                                          ""});
    ExpectRun(Run({"show", "--json", "Test.xxx"}), {0,
                                                    "{\"recordCount\":3,\"indexOffset\":12}\n"
                                                    "{\"entry\":0,\"word0\":1,\"word1\":2}\n"
                                                    "{\"entry\":1,\"word0\":30,\"word1\":4000000000}\n"
                                                    "{\"entry\":2,\"word0\":0,\"word1\":4294967295}\n",
                                                    ""});
    // The option counts after the file's name as well as before it.
    ExpectRun(Run({"show", "Test.xxx", "--json"}), {0,
                                                    "{\"recordCount\":3,\"indexOffset\":12}\n"
                                                    "{\"entry\":0,\"word0\":1,\"word1\":2}\n"
                                                    "{\"entry\":1,\"word0\":30,\"word1\":4000000000}\n"
                                                    "{\"entry\":2,\"word0\":0,\"word1\":4294967295}\n",
                                                    ""});
    // For a file that loads, check prints nothing: the exit status is the whole answer.
    ExpectRun(Run({"check", "Test.xxx"}), {0, "", ""});
    EXPECT_EQ(Bytes(file), table) << "show and check only read";

    Put(file, "");
    // An empty file loads as a table of no entries. The offset shown is 8, where a table right
    // after the header would begin, though the file has no header yet.
    ExpectRun(Run({"show", "Test.xxx"}), {0, "recordCount  0\nindexOffset  8\nentry  word0  word1\n", ""});
    EXPECT_EQ(Bytes(file), "") << "an empty file stays empty";
}

// A commit cut off by a crash right after its journal (or, for a whole new
// table, that table and its trailer) reached the disk: the header and the
// table still hold the state before it, and the journal the one after, which show and check give without
// writing a byte, as a ReadOnly Docket does.
TEST_F(RecordfileProgramTest, ShowAndCheckApplyAPendingJournal)
{
    // Three entries from byte 8 end at 8 + 3 * 8 = 32, which is also the size of the file.
    const std::string before = Words({3, 8, 1, 2, 3, 4, 5, 6});
    const struct {
        const char* name;
        void (*change)(Docket&);
        View after;
    } cases[] = {
        {"one entry set, one appended",
         [](Docket& d) {
             // Changing one entry of three and adding one keeps the table where it is: the offset
             // stays 8 and the count goes from 3 to 4.
             d.Set(1, {9, 9});
             d.Append({7, 7});
         },
         {true, 4, 8, {{1, 2}, {9, 9}, {5, 6}, {7, 7}}}},
        {"every entry set",
         [](Docket& d) {
             // With every entry set, the commit writes a whole new table behind the old one, so
             // the offset goes from 8 to 32. The old table stays intact until the header names the
             // new one.
             d.Set(0, {9, 9});
             d.Set(1, {8, 8});
             d.Set(2, {7, 7});
         },
         {true, 3, 32, {{9, 9}, {8, 8}, {7, 7}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Put(file, before);
        std::vector<Recorded> log;
        {
            // The Docket has to be gone before the program runs below, or the program would find
            // the file held.
            Docket docket(file);
            c.change(docket);
            // Recording starts after the changes are made and ends with this scope, so the log has
            // the calls of Commit alone.
            FaultyCalls faults;
            faults->record = true;
            ASSERT_TRUE(docket.Commit());
            log = faults->log;
        }
        const std::string settled = Bytes(file).value_or("");
        ExpectView(Plain(settled), c.after);
        // The crash is built by hand: the old bytes plus the writes that came before the commit's
        // first sync, and none of the later writes in place.
        std::string pending = before;
        const std::vector<std::vector<Recorded>> epochs = Epochs(log);
        // The first sync must have something after it, both because epochs[1] is read below and
        // because a commit without a second part would have no moment at which its journal is
        // pending.
        ASSERT_GT(epochs.size(), 1u);
        for (const Recorded& write : epochs[0]) {
            Apply(pending, write);
        }
        // A whole new table is named only by the trailer written after the
        // first sync, beside the header.
        const auto isTrailer = [](const Recorded& r) {
            return r.bytes.find("keyrowJ1") != std::string::npos;
        };
        // If the first epoch has the trailer already, the journal is complete. Otherwise the
        // trailer alone is taken from the second epoch; applying its other writes too would bring
        // in the new header, and the commit would no longer be pending.
        if (std::none_of(epochs[0].begin(), epochs[0].end(), isTrailer)) {
            for (const Recorded& write : epochs[1]) {
                if (isTrailer(write)) {
                    Apply(pending, write);
                }
            }
        }
        // The header and the table must still give the old state here. Without this check the runs
        // below could pass on an image that had the new state in place and never needed its
        // journal.
        ExpectView(Plain(pending), Plain(before));
        for (const std::vector<std::string>& words :
             {std::vector<std::string>{"show", "Test.xxx"},
              std::vector<std::string>{"show", "--json", "Test.xxx"}}) {
            // The expected output comes from the same command on the settled file, so the offset
            // must agree too: in the second case show has to print 32 while the header on disk
            // still says 8.
            Put(file, settled);
            const RunResult want = Run(words);
            Put(file, pending);
            const RunResult shown = Run(words);
            EXPECT_TRUE(want.ExitedWith(0) && shown.ExitedWith(0)) << shown;
            EXPECT_EQ(shown.out, want.out) << "the state after the commit";
            EXPECT_EQ(shown.err, "");
            RunOptions piped;
            piped.args = words;
            // The file's name is the last word of both command lines, so replacing that word turns
            // each into its form for standard input.
            piped.args.back() = "-";
            piped.workdir = dir.Path();
            piped.input = pending;
            const RunResult fromInput = RunProgram(KEYROW_RECORDFILE_PATH, piped);
            EXPECT_TRUE(fromInput.ExitedWith(0)) << fromInput;
            EXPECT_EQ(fromInput.out, want.out) << "from standard input";
            EXPECT_EQ(fromInput.err, "");
        }
        ExpectRun(Run({"check", "Test.xxx"}), {0, "", ""});
        EXPECT_EQ(Bytes(file), pending) << "show and check only read";
        ExpectView(Docket(file, Docket::Access::ReadOnly), c.after);
    }
}

// A file that does not load gives the same line from check, show and append, with status 1 and
// nothing on standard output. For append this also means that no entry number is printed.
TEST_F(RecordfileProgramTest, CheckSaysWhyAFileDoesNotLoad)
{
    const struct {
        const char* name;
        // No value stands for no file at all, which differs from an empty string: an empty file
        // loads. Bytes gives the same for an absent file, so one comparison at the end covers both
        // "unchanged" and "not created".
        std::optional<std::string> bytes;
        // The numbers in the short table's reason: 3 entries of 8 bytes from offset 8 end at 8 +
        // 24 = 32, and the six words put in the file are 24 bytes.
        std::string why;
    } cases[] = {
        {"absent", std::nullopt, "no such file"},
        {"short header", std::string("\1\0\0", 3), "3 bytes, too short for the 8-byte header"},
        {"short table", Words({3, 8, 1, 2, 3, 4}),
         "the header promises 3 entries at offset 8, which end at byte 32, but the file has 24 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing a file that is not there is no error, so this serves the first round as well as
        // the later ones.
        std::filesystem::remove(file);
        if (c.bytes) {
            Put(file, *c.bytes);
        }
        const std::string line = "recordfile: Test.xxx: " + c.why + "\n";
        ExpectRun(Run({"check", "Test.xxx"}), {1, "", line});
        ExpectRun(Run({"show", "Test.xxx"}), {1, "", line});
        ExpectRun(Run({"append", "Test.xxx", "1", "2"}), {1, "", line});
        EXPECT_EQ(Bytes(file), c.bytes) << "nothing changed or created";
    }
    // The arguments are counted before the file is looked at: "." is a directory, yet the answer
    // is the usage error with status 2. With its arguments complete, the set below gets as far as
    // the file and fails with status 1.
    ExpectRun(Run({"append", "."}), {2, "",
                                     "recordfile: append takes FILE WORD0 WORD1\n"
                                     "Try 'recordfile --help' for more information.\n"});
    ExpectRun(Run({"set", ".", "0", "1", "2"}), {1, "", "recordfile: .: not a regular file\n"});
}

TEST_F(RecordfileProgramTest, SetAndAppendCommitTheChange)
{
    Put(file, Words({2, 8, 1, 2, 3, 4}));
    // The header and the table, in place; the commit's journal follows them.
    const auto table = [this](std::size_t size) { return Bytes(file).value_or("").substr(0, size); };
    // append prints the number of the entry it made: entries 0 and 1 exist, so this one is 2.
    // Words may be given in hexadecimal.
    ExpectRun(Run({"append", "Test.xxx", "5", "0x6"}), {0, "2\n", ""});
    EXPECT_EQ(table(32), Words({3, 8, 1, 2, 3, 4, 5, 6}));
    ExpectRun(Run({"set", "Test.xxx", "0", "0xFFFFFFFF", "7"}), {0, "", ""});
    EXPECT_EQ(table(32), Words({3, 8, 0xffffffff, 7, 3, 4, 5, 6}));
    // The number after the last appends.
    ExpectRun(Run({"set", "Test.xxx", "3", "8", "9"}), {0, "", ""});
    // The file now has entries 0 to 3. Setting 5 would leave a hole at 4, so it is refused, with
    // status 1 rather than 2 because the answer depends on the file and not on the form of the
    // command line.
    ExpectRun(
        Run({"set", "Test.xxx", "5", "1", "1"}),
        {1, "", "recordfile: Test.xxx: no entry 5: the file has 4 entries, and set appends only entry 4\n"});
    ExpectView(Docket(String(file.c_str())), {true, 4, 8, {{0xffffffff, 7}, {3, 4}, {5, 6}, {8, 9}}});
}

TEST_F(RecordfileProgramTest, CreateMakesOnlyNewFiles)
{
    ExpectRun(Run({"create", "Test.xxx"}), {0, "", ""});
    EXPECT_EQ(Bytes(file), kNewHeader);
    ExpectRun(Run({"check", "Test.xxx"}), {0, "", ""});
    ExpectRun(Run({"create", "Test.xxx"}), {1, "", "recordfile: Test.xxx: exists already\n"});
    EXPECT_EQ(Bytes(file), kNewHeader);
    // A file with entries in it must come through a second create untouched, not emptied to a new
    // header.
    const std::string table = Words({1, 8, 5, 6});
    Put(file, table);
    ExpectRun(Run({"create", "--", "Test.xxx"}), {1, "", "recordfile: Test.xxx: exists already\n"});
    EXPECT_EQ(Bytes(file), table);
    // A directory of that name counts as existing too, and in the next line a missing parent
    // directory is reported, not made.
    ExpectRun(Run({"create", "."}), {1, "", "recordfile: .: exists already\n"});
    ExpectRun(Run({"create", "no/Test.xxx"}), {1, "", "recordfile: no/Test.xxx: no such directory\n"});
    {
        // That the file exists is reported even while another opener holds it: status 1, not the
        // status 3 of a file in use.
        Docket holder(file);
        ASSERT_TRUE(holder.IsOpen());
        ExpectRun(Run({"create", "Test.xxx"}), {1, "", "recordfile: Test.xxx: exists already\n"});
    }
    EXPECT_EQ(Bytes(file), table);
}

// A table that has to move past bytes of its owner's, beyond 4 GiB, where
// the header's offset cannot point: the reason, not a guess at one.
TEST_F(RecordfileProgramTest, ATableThatWouldBeginPastFourGibibytes)
{
    // The owner's bytes begin at 16, right where entry 1 would go, so the table cannot grow in
    // place and has to move to the end of the file.
    Put(file, Words({1, 8, 5, 6}) + "owner's");
    // 5 GiB is 5368709120, above the 4294967296 at which a 32-bit offset ends. The cast comes
    // before the shift because 5 << 30 does not fit in a 32-bit int.
    std::filesystem::resize_file(file, std::uintmax_t{5} << 30);
    // The new entry's number is on standard output even though the commit fails, so a script has
    // to go by the exit status.
    ExpectRun(Run({"append", "Test.xxx", "7", "8"}),
              {1, "1\n",
               "recordfile: Test.xxx: the change could not be written: the new table would begin past the "
               "4 GiB that an index offset can reach; the file is as it was\n"});
    ExpectRun(Run({"check", "Test.xxx"}), {0, "", ""});
    EXPECT_EQ(std::filesystem::file_size(file), std::uintmax_t{5} << 30);
}

// The arguments are UTF-8, like the library's file names, on Windows too,
// where a program is given them in UTF-16 and its narrow ones are in
// another code page.
TEST_F(RecordfileProgramTest, FileNamesAreUtf8)
{
    const std::string name = "T\xc3\xabst-\xe5\x90\x8d.xxx";  // "Tëst-名.xxx"
    {
        // u8path turns the UTF-8 name into the system's own form, and binary mode keeps the
        // header's bytes as they are. The scope closes the stream before the program opens the
        // file.
        std::ofstream out(std::filesystem::u8path(dir / name), std::ios::binary);
        out << kNewHeader;
    }
    ExpectRun(Run({"append", name, "5", "6"}), {0, "0\n", ""});
    ExpectRun(Run({"check", name}), {0, "", ""});
    ExpectView(Docket(String((dir / name).c_str())), {true, 1, 8, {{5, 6}}});
    // The message gives the name back in the same UTF-8 bytes.
    ExpectRun(Run({"check", "T\xc3\xabst"}), {1, "", "recordfile: T\xc3\xabst: no such file\n"});
}

// A file held by another opener is status 3, which a script may try again,
// apart from status 1 for a file that fails to load, which it may not.
TEST_F(RecordfileProgramTest, AFileInUseIsLeftAloneWithAStatusOfItsOwn)
{
    const std::string table = Words({1, 8, 5, 6});
    Put(file, table);
    // Two wordings for one status: the commands that only read are kept out by a writer alone,
    // while those that change the file are kept out by any opener.
    const std::string changing = "recordfile: Test.xxx: held by another program that is changing it\n";
    const std::string inUse = "recordfile: Test.xxx: in use by another program\n";
    {
        Docket writer(String(file.c_str()));
        ASSERT_TRUE(writer.IsOpen());
        const struct {
            std::vector<std::string> args;
            std::string err;
        } cases[] = {
            {{"check", "Test.xxx"}, changing},         {{"show", "--json", "Test.xxx"}, changing},
            {{"append", "Test.xxx", "1", "1"}, inUse}, {{"set", "Test.xxx", "0", "1", "1"}, inUse},
            {{"compact", "Test.xxx"}, inUse},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.args[0]);
            ExpectRun(Run(c.args), {3, "", c.err});
        }
    }
    // A ReadOnly opener shares the file with check but still shuts out set.
    Docket reader;
    reader.Open(String(file.c_str()), Docket::Access::ReadOnly);
    ASSERT_TRUE(reader.IsOpen());
    ExpectRun(Run({"check", "Test.xxx"}), {0, "", ""});
    ExpectRun(Run({"set", "Test.xxx", "0", "1", "1"}), {3, "", inUse});
    EXPECT_EQ(Bytes(file), table);
    reader.Close();
    // The same name, now free but broken: 2 entries from offset 8 end at 24, and the file has 16
    // bytes. It gives status 1, where the held file gave 3.
    Put(file, Words({2, 8, 5, 6}));
    ExpectRun(Run({"check", "Test.xxx"}),
              {1, "",
               "recordfile: Test.xxx: the header promises 2 entries at offset 8, which end at byte 24, but "
               "the file has 16 bytes\n"});
}

// "-" reads the record file from standard input, which the program copies
// and reads as it reads a file: the same output, the same reasons, and
// bytes that a text stream would change (CR LF, Ctrl-Z) kept as they are.
TEST_F(RecordfileProgramTest, ShowAndCheckReadStandardInput)
{
    // Stored with the low byte first, 0x0a0d is the bytes CR LF and 0x1a begins with Ctrl-Z, which
    // is how the table comes to hold what a text stream would alter.
    const std::string table = Words({3, 12}) + "gap!" + Words({0x0a0d, 0x1a, 30, 4000000000u, 0x0d0a0d0a, 0});
    Put(file, table);
    Put(dir / "-", Words({1, 8, 7, 7}));  // not read by "-"
    // "--" does not make "-" a file's name: it still means standard input. The decoy file has one
    // entry and the piped table three, so reading the wrong one would show.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"show", "-"}, std::vector<std::string>{"show", "--json", "-"},
          std::vector<std::string>{"show", "--", "-"}}) {
        SCOPED_TRACE(args[1]);
        RunOptions options;
        options.args = args;
        options.workdir = dir.Path();
        options.input = table;
        const RunResult piped = RunProgram(KEYROW_RECORDFILE_PATH, options);
        std::vector<std::string> named = args;
        named.back() = "Test.xxx";
        const RunResult read = Run(named);
        // The run on the named file has to succeed first, or two equal failures would pass for
        // equal output.
        ASSERT_TRUE(read.ExitedWith(0)) << read;
        EXPECT_TRUE(piped.ExitedWith(0)) << piped;
        EXPECT_EQ(piped.out, read.out);
        EXPECT_EQ(piped.err, "");
    }
    EXPECT_NE(Run({"show", "./-"}).out.find(AsPiped("recordCount  1\n")), std::string::npos)
        << "./- is the file";

    const struct {
        const char* name;
        std::string input;
        Expected want;
    } cases[] = {
        {"a table", table, {0, "", ""}},
        {"nothing: an empty record file", "", {0, "", ""}},
        {"a short header",
         std::string("\1\0\0", 3),
         {1, "", "recordfile: standard input: 3 bytes, too short for the 8-byte header\n"}},
        {"a short table",
         Words({3, 8, 1, 2, 3, 4}),
         {1, "",
          "recordfile: standard input: the header promises 3 entries at offset 8, which end at byte 32, "
          "but the file has 24 bytes\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunOptions options;
        options.args = {"check", "-"};
        options.workdir = dir.Path();
        options.input = c.input;
        ExpectRun(RunProgram(KEYROW_RECORDFILE_PATH, options), c.want);
    }
    EXPECT_EQ(Bytes(file), table);
}

// A name that begins with '-' is taken as a file by the commands that have
// no options, and after "--" by every command, as Unix tools do.
TEST_F(RecordfileProgramTest, FileNamesThatBeginWithADash)
{
    Put(dir / "-f", Words({1, 8, 5, 6}));
    // The cases share one file and depend on their order: append makes entry 1, which the last set
    // then changes, and the final view is the sum of all of them.
    const struct {
        std::vector<std::string> args;
        Expected want;
    } cases[] = {
        {{"check", "-f"}, {0, "", ""}},
        {{"check", "--", "-f"}, {0, "", ""}},
        {{"show", "--json", "--", "-f"},
         {0, "{\"recordCount\":1,\"indexOffset\":8}\n{\"entry\":0,\"word0\":5,\"word1\":6}\n", ""}},
        {{"append", "--", "-f", "7", "8"}, {0, "1\n", ""}},
        {{"set", "--", "-f", "0", "1", "2"}, {0, "", ""}},
        {{"set", "-f", "1", "3", "4"}, {0, "", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        ExpectRun(Run(c.args), c.want);
    }
    ExpectView(Docket(String((dir / "-f").c_str())), {true, 2, 8, {{1, 2}, {3, 4}}});
}

TEST_F(RecordfileProgramTest, UsageErrorsAndHelp)
{
    const std::string hint = "Try 'recordfile --help' for more information.\n";
    // The file "a" does not exist, so a command that opened it before reading its arguments would
    // give status 1 and "no such file". Among the numbers, 4294967296 is one more than 32 bits
    // hold, -1 must not wrap round to 4294967295, "0x" has no digits, and a leading space is not
    // skipped.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"frob"}, "unknown command 'frob'"},
        {{"show"}, "show takes one FILE"},
        {{"show", "a", "b"}, "show takes one FILE"},
        {{"show", "--yaml", "a"}, "show: unknown option '--yaml'"},
        {{"check"}, "check takes one FILE"},
        {{"create"}, "create takes one FILE"},
        {{"create", "a", "b"}, "create takes one FILE"},
        {{"set", "a", "0", "1"}, "set takes FILE N WORD0 WORD1"},
        {{"set", "a", "-1", "1", "1"}, "'-1' is not a 32-bit unsigned number"},
        {{"append", "a", "4294967296", "1"}, "'4294967296' is not a 32-bit unsigned number"},
        {{"append", "a", "0x", "1"}, "'0x' is not a 32-bit unsigned number"},
        {{"append", "a", "1", " 2"}, "' 2' is not a 32-bit unsigned number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        ExpectRun(Run(c.args), {2, "", "recordfile: " + c.message + "\n" + hint});
    }
    EXPECT_FALSE(Bytes(dir / "a").has_value());

    // No arguments at all is an error, so the usage goes to standard error with status 2; asked
    // for with --help, it goes to standard output with status 0.
    RunResult none = Run({});
    EXPECT_TRUE(none.ExitedWith(2)) << none;
    EXPECT_EQ(none.out, "");
    // rfind from position 0 can match only at the start, so this asks whether the text begins with
    // the usage line.
    EXPECT_EQ(none.err.rfind("usage: recordfile show", 0), 0u) << none;

    RunResult version = Run({"--version"});
    EXPECT_TRUE(version.ExitedWith(0)) << version;
    EXPECT_EQ(version.out, AsPiped("recordfile (keyrow) " KEYROW_PROJECT_VERSION "\n"));
    EXPECT_EQ(version.err, "");

    RunResult help = Run({"--help"});
    EXPECT_TRUE(help.ExitedWith(0)) << help;
    EXPECT_EQ(help.out.rfind("usage: recordfile show", 0), 0u) << help;
    EXPECT_NE(help.out.find("Exit status"), std::string::npos);
    EXPECT_NE(help.out.find("recordfile COMMAND --help"), std::string::npos);
    EXPECT_EQ(help.err, "");
}

// COMMAND --help, anywhere before a "--", gives that command's usage, what
// it does and the exit statuses, and does nothing else; after "--" it is a
// file's name.
TEST_F(RecordfileProgramTest, EachCommandHasItsOwnHelp)
{
    const struct {
        std::vector<std::string> args;
        const char* usage;
    } cases[] = {
        {{"show", "--help"}, "usage: recordfile show [--json] FILE\n"},
        {{"show", "--json", "Test.xxx", "--help"}, "usage: recordfile show [--json] FILE\n"},
        {{"check", "--help"}, "usage: recordfile check FILE\n"},
        {{"create", "--help"}, "usage: recordfile create FILE\n"},
        {{"set", "Test.xxx", "--help"}, "usage: recordfile set FILE N WORD0 WORD1\n"},
        {{"append", "--help", "Test.xxx", "1", "2"}, "usage: recordfile append FILE WORD0 WORD1\n"},
        {{"compact", "--help"}, "usage: recordfile compact FILE\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const RunResult r = Run(c.args);
        EXPECT_TRUE(r.ExitedWith(0)) << r;
        EXPECT_EQ(r.out.rfind(AsPiped(c.usage), 0), 0u) << r;
        EXPECT_NE(r.out.find("3 another opener holds the file"), std::string::npos) << r;
        // Comparing the two truth values checks both ways: the sentence about "-" must be in the
        // help of show and check, and must be missing from that of the other commands.
        const bool readsInput = c.args[0] == "show" || c.args[0] == "check";
        EXPECT_EQ(r.out.find("A FILE of \"-\" is standard input") != std::string::npos, readsInput) << r;
        EXPECT_EQ(r.err, "");
    }
    EXPECT_FALSE(Bytes(file).has_value()) << "help touches no file";
    ExpectRun(Run({"check", "--", "--help"}), {1, "", "recordfile: --help: no such file\n"});
    // An unknown command has no help of its own, so --help does not save it from the usage error.
    ExpectRun(Run({"frob", "--help"}), {2, "",
                                        "recordfile: unknown command 'frob'\n"
                                        "Try 'recordfile --help' for more information.\n"});
}

// compact leaves the header and the table alone, and says so in --help.
TEST_F(RecordfileProgramTest, CompactDropsWhatLiesOutsideTheHeaderAndTheTable)
{
    // The table fills bytes 12 to 28, between two pieces that belong to neither it nor the header.
    // The set that follows makes compact work on a file that has been through a commit, with
    // whatever that left.
    Put(file, Words({2, 12}) + "gap!" + Words({1, 2, 3, 4}) + "tail");
    ExpectRun(Run({"set", "Test.xxx", "0", "5", "6"}), {0, "", ""});
    ExpectRun(Run({"compact", "Test.xxx"}), {0, "", ""});
    // The entries keep their order and values, but the table moves up against the header: the
    // offset goes from 12 to 8, and the file is 8 + 2 * 8 = 24 bytes.
    EXPECT_EQ(Bytes(file), Words({2, 8, 5, 6, 3, 4}));
    // No file of this name may be left beside the compacted one.
    EXPECT_FALSE(Bytes(file + ".compact").has_value());
    ExpectRun(Run({"compact", "absent"}), {1, "", "recordfile: absent: no such file\n"});
    ExpectRun(Run({"compact"}),
              {2, "", "recordfile: compact takes one FILE\nTry 'recordfile --help' for more information.\n"});
    EXPECT_NE(Run({"--help"}).out.find("is dropped"), std::string::npos);
}

}  // namespace
}  // namespace keyrow::testing
