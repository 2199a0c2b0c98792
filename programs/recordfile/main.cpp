// recordfile: shows, checks and changes a record file from the command line.
//
//   recordfile show [--json] FILE        the header and every entry
//   recordfile check FILE                status 0 when FILE loads, else 1 (3: held)
//   recordfile create FILE               a new, empty record file
//   recordfile set FILE N WORD0 WORD1    replaces entry N (N = count appends)
//   recordfile append FILE WORD0 WORD1   appends an entry, prints its number
//   recordfile compact FILE              rewrites FILE as header and table alone
//   recordfile COMMAND --help            what COMMAND does
//   recordfile --version
//
// Numbers are decimal, or hexadecimal after 0x. Changes are committed
// before the program ends: the file holds all of a change or none of it.
// show and check read the table one entry at a time, in constant memory;
// a FILE of "-" is standard input, through a temporary copy. Errors are one
// line on standard error, "recordfile: FILE: why", with status 1, or 3 when
// another opener holds the file; a command line that makes no sense gives
// status 2. Scripts rely on these statuses: they stay as they are.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "keyrow/recordfile/compact.hpp"
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#else
#include <fcntl.h>
#include <io.h>
#endif

#include "keyrow/recordfile/docket.hpp"
#include "keyrow/text/string.hpp"
#include "keyrow/version.hpp"

#ifdef _WIN32
// std::max, not the macro of windows.h.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace {

using keyrow::Docket;

// The exit statuses are an interface: a script tells from them whether to
// try again. A file held by another opener (3) may be free in a moment; any
// other failure (1), a damaged file among them, stays until someone acts.
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kHeld = 3;

const char kUsageText[] =
    "usage: recordfile show [--json] FILE\n"
    "       recordfile check FILE\n"
    "       recordfile create FILE\n"
    "       recordfile set FILE N WORD0 WORD1\n"
    "       recordfile append FILE WORD0 WORD1\n"
    "       recordfile compact FILE\n"
    "       recordfile COMMAND --help\n"
    "       recordfile --version\n";

const char kExitText[] =
    "Exit status: 0 done; 1 the file could not be read or changed (missing,\n"
    "damaged, not permitted, a write that failed): the same again fails the\n"
    "same way until something is done about it; 2 the command line makes no\n"
    "sense; 3 another opener holds the file (one that changes it, or, for a\n"
    "change, any opener) and nothing was read or changed: try again later.\n"
    "These statuses stay as they are from one version to the next.\n";

const char kStandardInputText[] =
    "A FILE of \"-\" is standard input (a file named - is ./-): it is copied\n"
    "whole into a new file of the temporary directory (TMPDIR), which is read\n"
    "as any record file, in constant memory, and removed before the program\n"
    "ends; so standard input may be a pipe, which can be neither sought nor\n"
    "locked, and the copy needs as much free space as the input is long.\n"
    "Nothing is written to standard input or back from the copy.\n";

const char kHelpText[] =
    "\n"
    "Shows, checks and changes a record file: an 8-byte header (the number of\n"
    "entries and the offset of the index table) and a table of entries of two\n"
    "32-bit words.\n"
    "\n"
    "  show     prints the header and the entries as a table (--json: JSON\n"
    "           Lines, the header first, then one object for each entry)\n"
    "  check    exits with status 0 when the file loads, else says why with\n"
    "           status 1, or 3 while another program changes the file\n"
    "  create   makes a new, empty record file; refuses a name that exists\n"
    "  set      replaces entry N; N equal to the number of entries appends\n"
    "  append   appends an entry and prints its number\n"
    "  compact  rewrites FILE as its header and table alone, through a new file\n"
    "           FILE.compact renamed over it: every byte outside the header and\n"
    "           the table (a gap before the table, bytes after it, old tables)\n"
    "           is dropped; owner, group and mode are kept, a symbolic link's\n"
    "           file is compacted, and a file with other hard links is refused\n"
    "\n"
    "show and check also read standard input: see 'recordfile show --help'.\n"
    "Numbers are decimal, or hexadecimal after 0x. A change is on disk, whole,\n"
    "when the program ends with status 0; otherwise the file is as it was.\n"
    "append prints the number first and commits only once it is written out:\n"
    "with any status but 0, nothing was appended, even if a number was shown.\n"
    "'recordfile COMMAND --help' says more of one command.\n"
    "\n";

// What 'recordfile COMMAND --help' prints between the usage and the exit
// statuses.
struct CommandHelp {
    const char* command;
    const char* usage;
    const char* text;
    bool readsStandardInput;
};

const CommandHelp kCommands[] = {
    {"show", "recordfile show [--json] FILE",
     "Prints the header, then every entry with its number, in columns as wide\n"
     "as their widest number. --json writes JSON Lines instead: the header\n"
     "{\"recordCount\":N,\"indexOffset\":N} first, then one\n"
     "{\"entry\":N,\"word0\":N,\"word1\":N} for each entry. A commit that a crash\n"
     "cut off is shown as the file will hold it once it is next opened for\n"
     "writing. Nothing is printed unless the whole table can be read.\n",
     true},
    {"check", "recordfile check FILE",
     "Reads the header and every entry: status 0 when the file loads, else a\n"
     "line that says why.\n",
     true},
    {"create", "recordfile create FILE",
     "Makes a new, empty record file (the 8-byte header alone). A name that\n"
     "exists already is refused and left alone.\n",
     false},
    {"set", "recordfile set FILE N WORD0 WORD1",
     "Replaces entry N; N equal to the number of entries appends. The change\n"
     "is committed before the program ends: the file holds all of it or none.\n"
     "Numbers are decimal, or hexadecimal after 0x.\n",
     false},
    {"append", "recordfile append FILE WORD0 WORD1",
     "Appends an entry and prints its number, then commits. When the number\n"
     "cannot be written out nothing is appended, so a script that saw no\n"
     "status 0 may append again. Numbers are decimal, or hexadecimal after 0x.\n",
     false},
    {"compact", "recordfile compact FILE",
     "Rewrites FILE as its header and table alone, through a new file\n"
     "FILE.compact renamed over it: every byte outside the header and the\n"
     "table (a gap before the table, bytes after it, old tables) is dropped.\n"
     "A FILE.compact already there is refused and left alone.\n",
     false},
};

// Whether args ask for the command's help: a --help before any "--".
bool AsksForHelp(const std::vector<std::string>& args)
{
    for (const std::string& arg : args) {
        if (arg == "--") {
            return false;
        }
        if (arg == "--help") {
            return true;
        }
    }
    return false;
}

int Flushed(const std::string& path);

int CommandUsage(const CommandHelp& help)
{
    std::printf("usage: %s\n\n%s", help.usage, help.text);
    if (help.readsStandardInput) {
        std::printf("\n%s", kStandardInputText);
    }
    std::printf("\n%s", kExitText);
    return Flushed("standard output");
}

int Usage(const std::string& message)
{
    std::fprintf(stderr, "recordfile: %s\nTry 'recordfile --help' for more information.\n", message.c_str());
    return kUsage;
}

int Fail(const std::string& path, const std::string& why)
{
    std::fprintf(stderr, "recordfile: %s: %s\n", path.c_str(), why.c_str());
    return kFailed;
}

// The status of a file that could not be opened: held, or failed.
int FailedToOpen(const std::string& path, const Docket::Failure& failure, const std::string& why)
{
    Fail(path, why);
    return failure.reason == Docket::Reason::Held ? kHeld : kFailed;
}

// A 32-bit unsigned number, decimal or 0x hexadecimal; false for anything
// else, signs and spaces included.
bool ParseWord(const std::string& text, std::uint32_t& value)
{
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::size_t start = hex ? 2 : 0;
    if (text.size() == start) {
        return false;
    }
    const std::uint64_t base = hex ? 16 : 10;
    std::uint64_t result = 0;
    for (std::size_t i = start; i < text.size(); ++i) {
        const char c = text[i];
        std::uint64_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<std::uint64_t>(c - '0');
        } else if (hex && c >= 'a' && c <= 'f') {
            digit = static_cast<std::uint64_t>(c - 'a') + 10;
        } else if (hex && c >= 'A' && c <= 'F') {
            digit = static_cast<std::uint64_t>(c - 'A') + 10;
        } else {
            return false;
        }
        result = result * base + digit;
        if (result > 0xFFFFFFFFu) {
            return false;
        }
    }
    value = static_cast<std::uint32_t>(result);
    return true;
}

// Says why a file could not be opened or read for access, from what the
// library found: its own words where the tool knows more, such as the
// header's promise, which the library leaves to RecordCount and
// IndexOffset.
std::string WhyNot(const Docket::Failure& why, Docket::Access access, std::uint32_t count,
                   std::uint32_t offset)
{
    const bool reading = access == Docket::Access::ReadOnly;
    const std::string system = std::strerror(why.systemError);
    switch (why.reason) {
        case Docket::Reason::Missing:
            return access == Docket::Access::Create ? "no such directory" : "no such file";
        case Docket::Reason::Held:
            return reading ? "held by another program that is changing it" : "in use by another program";
        case Docket::Reason::NoPermission:
            return (reading                            ? "cannot be read: "
                    : access == Docket::Access::Create ? "cannot be created: "
                                                       : "cannot be opened for writing: ") +
                   system;
        case Docket::Reason::ShortHeader:
            return std::to_string(why.fileLength) + " bytes, too short for the 8-byte header";
        case Docket::Reason::ShortTable: {
            const std::uint64_t end = std::uint64_t{offset} + std::uint64_t{8} * count;
            return "the header promises " + std::to_string(count) + " entries at offset " +
                   std::to_string(offset) + ", which end at byte " + std::to_string(end) +
                   ", but the file has " + std::to_string(why.fileLength) + " bytes";
        }
        case Docket::Reason::SystemError:
            if (why.fileLength == 0 && !reading) {
                return "cannot write the header of an empty record file: " + system;
            }
            if (why.fileLength < 0 && !reading) {
                return (access == Docket::Access::Create ? "cannot be created: "
                                                         : "cannot be opened for writing: ") +
                       system;
            }
            return "cannot be read: " + system;
        default:
            return why.Text();
    }
}

// Opens path into docket for writing, or says why not (status 1). A
// missing file is never created.
int OpenForWriting(Docket& docket, const std::string& path)
{
    try {
        docket.Open(path, Docket::Access::Update);
    } catch (Docket::Index::Link::Exceptions) {
        // The index holds what was loaded until the Docket goes: the line
        // is written without allocating.
        std::fprintf(stderr, "recordfile: %s: not enough memory to load its %u entries\n", path.c_str(),
                     static_cast<unsigned>(docket.RecordCount()));
        return kFailed;
    }
    if (!docket.IsOpen()) {
        return FailedToOpen(
            path, docket.LastFailure(),
            WhyNot(docket.LastFailure(), Docket::Access::Update, docket.RecordCount(), docket.IndexOffset()));
    }
    return 0;
}

int ReaderFailed(const Docket::Reader& reader, const std::string& path)
{
    return FailedToOpen(
        path, reader.LastFailure(),
        WhyNot(reader.LastFailure(), Docket::Access::ReadOnly, reader.RecordCount(), reader.IndexOffset()));
}

// Standard input copied whole into a new file of the temporary directory.
// The reader reads and locks files, which a pipe is not, and reads them in
// constant memory, which a copy in memory would not keep for a table of
// millions of entries.
class StandardInputCopy {
public:
    StandardInputCopy() = default;
    StandardInputCopy(const StandardInputCopy&) = delete;
    StandardInputCopy& operator=(const StandardInputCopy&) = delete;
    ~StandardInputCopy() { Remove(); }

    // Makes the copy; false, with why saying what failed, when it cannot.
    bool Make(std::string& why);

    const std::filesystem::path& Path() const { return path; }

    // Removes the copy. On POSIX a reader that has it open reads on; on
    // Windows its share mode keeps the name until it is closed, and the
    // removal fails harmlessly, to be tried again at the end.
    void Remove()
    {
        if (!path.empty()) {
            std::error_code error;
            if (std::filesystem::remove(path, error) || !error) {
                path.clear();
            }
        }
    }

private:
    std::filesystem::path path;
};

bool StandardInputCopy::Make(std::string& why)
{
    std::FILE* out = nullptr;
#ifdef _WIN32
    // Untranslated bytes: a record file is binary, and text mode would
    // drop carriage returns and stop at a Ctrl-Z.
    _setmode(_fileno(stdin), _O_BINARY);
    wchar_t directory[MAX_PATH + 1];
    wchar_t name[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, directory);
    if (length == 0 || length > MAX_PATH || GetTempFileNameW(directory, L"rcf", 0, name) == 0) {
        why = "cannot make a temporary file for it: " +
              std::system_category().message(static_cast<int>(GetLastError()));
        return false;
    }
    path = name;
    out = _wfopen(name, L"wb");
#else
    std::error_code error;
    const std::filesystem::path directory = std::filesystem::temp_directory_path(error);
    if (error) {
        why = "cannot make a temporary file for it: " + error.message();
        return false;
    }
    std::string name = (directory / "recordfile-XXXXXX").string();
    // A new name of our own, made and opened at once, mode 0600.
    const int fd = mkstemp(name.data());
    if (fd == -1) {
        why = "cannot make a temporary file for it in " + directory.string() + ": " + std::strerror(errno);
        return false;
    }
    path = name;
    out = fdopen(fd, "wb");
    if (out == nullptr) {
        close(fd);
    }
#endif
    if (out == nullptr) {
        why = std::string("cannot make a temporary file for it: ") + std::strerror(errno);
        return false;
    }
    char buffer[1 << 16];
    std::size_t got;
    bool written = true;
    while (written && (got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
        written = std::fwrite(buffer, 1, got, out) == got;
    }
    const int writeError = errno;
    if (written && std::ferror(stdin)) {
        why = std::string("cannot be read: ") + std::strerror(errno);
        std::fclose(out);
        return false;
    }
    if (std::fclose(out) != 0 || !written) {
        why = std::string("cannot be copied into a temporary file: ") +
              std::strerror(written ? errno : writeError);
        return false;
    }
    return true;
}

// What show and check read: the file named, or for "-" a copy of standard
// input, named so in messages.
class Source {
public:
    explicit Source(const std::string& operand)
        : fromInput(operand == "-"), name(fromInput ? "standard input" : operand), file(operand)
    {
    }

    // Opens reader on the source, or says why not and gives the status.
    int Open(Docket::Reader& reader)
    {
        if (fromInput) {
            std::string why;
            if (!copy.Make(why)) {
                return Fail(name, why);
            }
            const bool opened = reader.Open(copy.Path());
            copy.Remove();
            if (!opened) {
                return ReaderFailed(reader, name);
            }
            return 0;
        }
        if (!reader.Open(file)) {
            return ReaderFailed(reader, name);
        }
        return 0;
    }

    const std::string& Name() const { return name; }

private:
    bool fromInput;
    std::string name;
    std::string file;
    StandardInputCopy copy;
};

std::size_t Digits(std::uint32_t value)
{
    return std::to_string(value).size();
}

// Reads the table from entry 0 to its end, giving each entry to use with
// its number; false when an entry cannot be read.
template <class Use>
bool EachEntry(Docket::Reader& reader, Use use)
{
    if (!reader.Rewind()) {
        return false;
    }
    Docket::RecordInfo entry;
    for (std::uint32_t number = 0; reader.Next(entry); ++number) {
        use(number, entry);
    }
    return reader.LastFailure().reason == Docket::Reason::None;
}

// The table, in columns as wide as their widest number. A first pass finds
// the widths, and finds a table that cannot be read before anything is
// printed.
bool ShowTable(Docket::Reader& reader)
{
    std::size_t widths[3] = {5, 5, 5};  // "entry", "word0", "word1"
    const bool read = EachEntry(reader, [&](std::uint32_t number, const Docket::RecordInfo& entry) {
        widths[0] = std::max(widths[0], Digits(number));
        widths[1] = std::max(widths[1], Digits(entry.word0));
        widths[2] = std::max(widths[2], Digits(entry.word1));
    });
    if (!read) {
        return false;
    }
    std::printf("recordCount  %u\nindexOffset  %u\n", static_cast<unsigned>(reader.RecordCount()),
                static_cast<unsigned>(reader.IndexOffset()));
    const int w0 = static_cast<int>(widths[0]), w1 = static_cast<int>(widths[1]),
              w2 = static_cast<int>(widths[2]);
    std::printf("%*s  %*s  %*s\n", w0, "entry", w1, "word0", w2, "word1");
    return EachEntry(reader, [&](std::uint32_t number, const Docket::RecordInfo& entry) {
        std::printf("%*u  %*u  %*u\n", w0, static_cast<unsigned>(number), w1,
                    static_cast<unsigned>(entry.word0), w2, static_cast<unsigned>(entry.word1));
    });
}

// JSON Lines, as docs/record-file.md gives them. The table is read once
// before anything is printed, as for the table.
bool ShowJson(Docket::Reader& reader)
{
    if (!EachEntry(reader, [](std::uint32_t, const Docket::RecordInfo&) {})) {
        return false;
    }
    std::printf("{\"recordCount\":%u,\"indexOffset\":%u}\n", static_cast<unsigned>(reader.RecordCount()),
                static_cast<unsigned>(reader.IndexOffset()));
    return EachEntry(reader, [](std::uint32_t number, const Docket::RecordInfo& entry) {
        std::printf("{\"entry\":%u,\"word0\":%u,\"word1\":%u}\n", static_cast<unsigned>(number),
                    static_cast<unsigned>(entry.word0), static_cast<unsigned>(entry.word1));
    });
}

// Standard output must have reached its reader: a full disk or a closed
// pipe is an error like any other.
bool OutputWritten()
{
    return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

int Flushed(const std::string& path)
{
    if (!OutputWritten()) {
        return Fail(path, std::string("cannot write the output: ") + std::strerror(errno));
    }
    return 0;
}

int Show(const std::vector<std::string>& args)
{
    bool json = false;
    std::vector<std::string> files;
    bool options = true;
    for (const std::string& arg : args) {
        if (options && arg == "--json") {
            json = true;
        } else if (options && arg == "--") {
            options = false;
        } else if (options && arg.size() > 1 && arg[0] == '-') {
            return Usage("show: unknown option '" + arg + "'");
        } else {
            files.push_back(arg);
        }
    }
    if (files.size() != 1) {
        return Usage("show takes one FILE");
    }
    // Declared first, so that the reader lets the copy go before it is
    // removed.
    Source source(files[0]);
    Docket::Reader reader;
    if (int status = source.Open(reader)) {
        return status;
    }
    if (!(json ? ShowJson(reader) : ShowTable(reader))) {
        std::fflush(stdout);
        return ReaderFailed(reader, source.Name());
    }
    return Flushed(source.Name());
}

// The operands of a command that has no options: a leading "--" ends the
// options all the same, as it does for show, so that scripts can put it
// before any name.
std::vector<std::string> Operands(const std::vector<std::string>& args)
{
    if (!args.empty() && args[0] == "--") {
        return {args.begin() + 1, args.end()};
    }
    return args;
}

int Check(const std::vector<std::string>& args)
{
    if (args.size() != 1) {
        return Usage("check takes one FILE");
    }
    Source source(args[0]);
    Docket::Reader reader;
    if (int status = source.Open(reader)) {
        return status;
    }
    if (!EachEntry(reader, [](std::uint32_t, const Docket::RecordInfo&) {})) {
        return ReaderFailed(reader, source.Name());
    }
    return 0;
}

int Create(const std::vector<std::string>& args)
{
    if (args.size() != 1) {
        return Usage("create takes one FILE");
    }
    const std::string& path = args[0];
    Docket docket(path, Docket::Access::Create);
    if (!docket.IsOpen()) {
        const Docket::Failure why = docket.LastFailure();
        if (why.fileLength == 0) {
            // Made here, but without its header: what the status promises
            // is that nothing was created.
            std::error_code ignored;
            std::filesystem::remove(std::filesystem::u8path(path), ignored);
        }
        return FailedToOpen(path, why,
                            WhyNot(why, Docket::Access::Create, docket.RecordCount(), docket.IndexOffset()));
    }
    docket.Close();
    return 0;
}

int Commit(Docket& docket, const std::string& path)
{
    if (!docket.Commit()) {
        return Fail(path, std::string("the change could not be written: ") + docket.LastFailure().Text() +
                              "; the file is as it was");
    }
    docket.Close();
    return 0;
}

int Set(const std::vector<std::string>& args)
{
    if (args.size() != 4) {
        return Usage("set takes FILE N WORD0 WORD1");
    }
    std::uint32_t number = 0;
    Docket::RecordInfo entry;
    for (std::size_t i = 1; i < 4; ++i) {
        std::uint32_t& into = i == 1 ? number : i == 2 ? entry.word0 : entry.word1;
        if (!ParseWord(args[i], into)) {
            return Usage("'" + args[i] + "' is not a 32-bit unsigned number");
        }
    }
    const std::string& path = args[0];
    Docket docket;
    if (int status = OpenForWriting(docket, path)) {
        return status;
    }
    if (number > docket.RecordCount()) {
        const std::string count = std::to_string(docket.RecordCount());
        return Fail(path, "no entry " + std::to_string(number) + ": the file has " + count +
                              " entries, and set appends only entry " + count);
    }
    if (!docket.Set(number, entry)) {
        return Fail(path, docket.RecordCount() == Docket::NoEntry
                              ? "holds as many entries as a record file can"
                              : "not enough memory for another entry");
    }
    return Commit(docket, path);
}

int Append(const std::vector<std::string>& args)
{
    if (args.size() != 3) {
        return Usage("append takes FILE WORD0 WORD1");
    }
    Docket::RecordInfo entry;
    for (std::size_t i = 1; i < 3; ++i) {
        if (!ParseWord(args[i], i == 1 ? entry.word0 : entry.word1)) {
            return Usage("'" + args[i] + "' is not a 32-bit unsigned number");
        }
    }
    const std::string& path = args[0];
    Docket docket;
    if (int status = OpenForWriting(docket, path)) {
        return status;
    }
    const std::uint32_t number = docket.Append(entry);
    if (number == Docket::NoEntry) {
        return Fail(path, docket.RecordCount() == Docket::NoEntry
                              ? "holds as many entries as a record file can"
                              : "not enough memory for another entry");
    }
    // The number goes out first: a script that could not read it must not
    // find the entry appended all the same, and append it again. A Docket
    // that goes without a commit drops the change.
    std::printf("%u\n", static_cast<unsigned>(number));
    if (!OutputWritten()) {
        return Fail(
            path, std::string("cannot write the output: ") + std::strerror(errno) + "; nothing was appended");
    }
    return Commit(docket, path);
}

// The name of the new file a compaction of path makes: beside the file
// that path reaches, which for a symbolic link is not beside the link.
std::string NewFileName(const std::string& path)
{
    const std::filesystem::path name = std::filesystem::u8path(path);
    std::error_code failed;
    if (!std::filesystem::is_symlink(name, failed)) {
        return path + ".compact";
    }
    const auto reached = std::filesystem::canonical(name, failed).u8string();
    return failed ? path + ".compact" : std::string(reached.begin(), reached.end()) + ".compact";
}

int Compact(const std::vector<std::string>& args)
{
    if (args.size() != 1) {
        return Usage("compact takes one FILE");
    }
    const std::string& path = args[0];
    Docket docket;
    if (int status = OpenForWriting(docket, path)) {
        return status;
    }
    Docket::Failure why;
    const std::string asItWas = "; the file is as it was";
    switch (keyrow::CompactRecordFile(docket, path.c_str(), &why)) {
        case keyrow::CompactResult::Done:
            return 0;
        case keyrow::CompactResult::TempExists:
            return Fail(path,
                        NewFileName(path) + " is in the way and " +
                            (why.reason == Docket::Reason::NotRegular
                                 ? "is not a regular file (a link, a directory or a pipe is never removed)"
                             : why.reason == Docket::Reason::Exists
                                 ? "is not what a compaction cut off leaves, so it is kept"
                                 : std::string("cannot be looked at: ") + why.Text()) +
                            asItWas);
        case keyrow::CompactResult::Linked:
            return Fail(
                path,
                "has other names (hard links), which would keep the old contents: not compacted" + asItWas);
        case keyrow::CompactResult::OwnerNotKept:
            return Fail(
                path,
                std::string("could not be compacted: the new file cannot be given its owner and group: ") +
                    std::strerror(why.systemError) + asItWas);
        case keyrow::CompactResult::NameTooLong:
            return Fail(path,
                        "could not be compacted: the name is too long to add \".compact\" to" + asItWas);
        case keyrow::CompactResult::NotDurable:
            return Fail(path, std::string("compacted, but its directory could not be synced: ") + why.Text());
        default:
            return Fail(path, std::string("could not be compacted: ") + why.Text() + asItWas);
    }
}

int Run(const std::vector<std::string>& words)
{
    if (words.empty()) {
        std::fputs(kUsageText, stderr);
        return kUsage;
    }
    const std::string& command = words[0];
    const std::vector<std::string> args(words.begin() + 1, words.end());
    if (command == "--help" || command == "-h" || command == "help") {
        std::printf("%s%s%s", kUsageText, kHelpText, kExitText);
        return Flushed("standard output");
    }
    if (command == "--version") {
        std::printf("recordfile (keyrow) %d.%d.%d\n", KEYROW_VERSION_MAJOR, KEYROW_VERSION_MINOR,
                    KEYROW_VERSION_PATCH);
        return Flushed("standard output");
    }
    for (const CommandHelp& help : kCommands) {
        if (command == help.command && AsksForHelp(args)) {
            return CommandUsage(help);
        }
    }
    if (command == "show") {
        return Show(args);
    }
    if (command == "check") {
        return Check(Operands(args));
    }
    if (command == "create") {
        return Create(Operands(args));
    }
    if (command == "set") {
        return Set(Operands(args));
    }
    if (command == "append") {
        return Append(Operands(args));
    }
    if (command == "compact") {
        return Compact(Operands(args));
    }
    return Usage("unknown command '" + command + "'");
}

// What the program needs of its process before it opens anything. Standard
// descriptors that it was started without are opened on /dev/null: the
// next file opened would otherwise take their place, and output meant for
// them would be written into it. A file-size limit (ulimit -f) makes a
// write past it fail, with an error to report, rather than kill the
// program with SIGXFSZ.
void PrepareTheProcess()
{
#ifndef _WIN32
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // The lowest free descriptor: fd itself.
            if (open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) {
                std::_Exit(kFailed);
            }
        }
    }
#endif
#ifdef SIGXFSZ
    std::signal(SIGXFSZ, SIG_IGN);
#endif
}

// Storage that runs out anywhere is one line and status 1, never an abort:
// the library's own exceptions (a name, the Docket's text, an entry of the
// index) and those of the standard library alike. arguments makes the
// arguments, UTF-8 like every file name of the library.
template <class Arguments>
int Guarded(Arguments arguments)
{
    PrepareTheProcess();
    try {
        return Run(arguments());
    } catch (keyrow::String::Exceptions) {
    } catch (Docket::Index::Link::Exceptions) {
    } catch (const std::bad_alloc&) {
    }
    std::fputs("recordfile: out of memory\n", stderr);
    return kFailed;
}

}  // namespace

#ifdef _WIN32

// The narrow argv of Windows is in the ANSI code page; the wide one is
// turned into UTF-8 (linked with -municode).
int wmain(int argc, wchar_t** argv)
{
    return Guarded([&] {
        std::vector<std::string> args;
        for (int i = 1; i < argc; ++i) {
            int size = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
            std::string arg(size > 0 ? static_cast<std::size_t>(size) : 1, '\0');
            WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, arg.data(), size, nullptr, nullptr);
            arg.pop_back();  // the terminator
            args.push_back(std::move(arg));
        }
        return args;
    });
}

#else

int main(int argc, char** argv)
{
    return Guarded([&] { return std::vector<std::string>(argv + 1, argv + argc); });
}

#endif
