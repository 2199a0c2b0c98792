// recordfile: shows, checks and changes a record file from the command line.
//
//   recordfile show [--json] FILE        the header and every entry
//   recordfile check FILE                status 0 when FILE loads, else 1
//   recordfile set FILE N WORD0 WORD1    replaces entry N (N = count appends)
//   recordfile append FILE WORD0 WORD1   appends an entry, prints its number
//   recordfile compact FILE              rewrites FILE as header and table alone
//
// Numbers are decimal, or hexadecimal after 0x. Changes are committed
// before the program ends: the file holds all of a change or none of it.
// Errors are one line on standard error, "recordfile: FILE: why", with
// status 1; a command line that makes no sense gives status 2.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "keyrow/recordfile/compact.hpp"
#include "keyrow/recordfile/docket.hpp"
#include "keyrow/text/string.hpp"

#ifdef _WIN32
// std::max, not the macro of windows.h.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace {

using keyrow::Docket;

constexpr int kFailed = 1;
constexpr int kUsage = 2;

const char kUsageText[] =
    "usage: recordfile show [--json] FILE\n"
    "       recordfile check FILE\n"
    "       recordfile set FILE N WORD0 WORD1\n"
    "       recordfile append FILE WORD0 WORD1\n"
    "       recordfile compact FILE\n";

const char kHelpText[] =
    "\n"
    "Shows, checks and changes a record file: an 8-byte header (the number of\n"
    "entries and the offset of the index table) and a table of entries of two\n"
    "32-bit words.\n"
    "\n"
    "  show     prints the header and the entries as a table (--json: one JSON\n"
    "           object a line, the header first)\n"
    "  check    exits with status 0 when the file loads, else 1 and says why\n"
    "  set      replaces entry N; N equal to the number of entries appends\n"
    "  append   appends an entry and prints its number\n"
    "  compact  rewrites FILE as its header and table alone, through a new file\n"
    "           FILE.compact renamed over it: every byte outside the header and\n"
    "           the table (a gap before the table, bytes after it, old tables)\n"
    "           is dropped\n"
    "\n"
    "Numbers are decimal, or hexadecimal after 0x. A change is on disk, whole,\n"
    "when the program ends with status 0; otherwise the file is as it was.\n"
    "Exit status: 0 done, 1 the file could not be read or changed, 2 usage.\n";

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

std::uint32_t Decode(const unsigned char* bytes)
{
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// Whether the open that has just failed was refused because another
// program holds the file. On Windows its share mode refuses every open,
// plain ones included, and says so; a POSIX lock keeps no plain open out.
bool RefusedAsHeld()
{
#ifdef _WIN32
    return GetLastError() == ERROR_SHARING_VIOLATION;
#else
    return false;
#endif
}

// Why a Docket could not open or load path, a file that exists: Docket
// itself only says that it could not, so the reasons are looked for here.
std::string WhyNot(const std::string& path, bool forWriting)
{
    std::string held =
        forWriting ? "in use by another program" : "held by another program that is changing it";
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
    if (!in) {
        return RefusedAsHeld() ? held : std::string("cannot be read: ") + std::strerror(errno);
    }
    unsigned char header[8];
    in.read(reinterpret_cast<char*>(header), sizeof header);
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got < sizeof header) {
        return std::to_string(got) + " bytes, too short for the 8-byte header";
    }
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(std::filesystem::u8path(path), error);
    const std::uint64_t count = Decode(header);
    const std::uint64_t offset = Decode(header + 4);
    const std::uint64_t needed = offset + 8 * count;
    if (!error && needed > size) {
        return "the header promises " + std::to_string(count) + " entries at offset " +
               std::to_string(offset) + ", which end at byte " + std::to_string(needed) +
               ", but the file has " + std::to_string(size) + " bytes";
    }
    if (forWriting) {
        const std::fstream writable(std::filesystem::u8path(path),
                                    std::ios::in | std::ios::out | std::ios::binary);
        if (!writable) {
            return RefusedAsHeld() ? held
                                   : std::string("cannot be opened for writing: ") + std::strerror(errno);
        }
    }
    return held;
}

// Opens path into docket, or says why not (status 1). A missing file is
// never created.
int OpenExisting(Docket& docket, const std::string& path, Docket::Access access)
{
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(std::filesystem::u8path(path), error);
    if (status.type() == std::filesystem::file_type::not_found) {
        return Fail(path, "no such file");
    }
    if (error) {
        return Fail(path, error.message());
    }
    if (status.type() != std::filesystem::file_type::regular) {
        return Fail(path, "not a regular file");
    }
    try {
        docket.Open(keyrow::String(path.c_str()), access);
    } catch (Docket::Index::Link::Exceptions) {
        // The index holds what was loaded until the Docket goes: the line
        // is written without allocating.
        std::fprintf(stderr, "recordfile: %s: not enough memory to load its %u entries\n", path.c_str(),
                     static_cast<unsigned>(docket.RecordCount()));
        return kFailed;
    }
    if (!docket.IsOpen()) {
        return Fail(path, WhyNot(path, access == Docket::Access::ReadWrite));
    }
    return 0;
}

std::size_t Digits(std::uint32_t value)
{
    return std::to_string(value).size();
}

void ShowTable(const Docket& docket)
{
    const std::uint32_t count = docket.RecordCount();
    std::printf("recordCount  %u\nindexOffset  %u\n", static_cast<unsigned>(count),
                static_cast<unsigned>(docket.IndexOffset()));
    std::size_t widths[3] = {5, 5, 5};  // "entry", "word0", "word1"
    for (const auto& node : docket.Entries()) {
        if (node.key >= count) {
            break;
        }
        widths[0] = std::max(widths[0], Digits(node.key));
        widths[1] = std::max(widths[1], Digits(node.data.word0));
        widths[2] = std::max(widths[2], Digits(node.data.word1));
    }
    const int w0 = static_cast<int>(widths[0]), w1 = static_cast<int>(widths[1]),
              w2 = static_cast<int>(widths[2]);
    std::printf("%*s  %*s  %*s\n", w0, "entry", w1, "word0", w2, "word1");
    for (const auto& node : docket.Entries()) {
        if (node.key >= count) {
            break;
        }
        std::printf("%*u  %*u  %*u\n", w0, static_cast<unsigned>(node.key), w1,
                    static_cast<unsigned>(node.data.word0), w2, static_cast<unsigned>(node.data.word1));
    }
}

void ShowJson(const Docket& docket)
{
    const std::uint32_t count = docket.RecordCount();
    std::printf("{\"recordCount\":%u,\"indexOffset\":%u}\n", static_cast<unsigned>(count),
                static_cast<unsigned>(docket.IndexOffset()));
    for (const auto& node : docket.Entries()) {
        if (node.key >= count) {
            break;
        }
        std::printf("{\"entry\":%u,\"word0\":%u,\"word1\":%u}\n", static_cast<unsigned>(node.key),
                    static_cast<unsigned>(node.data.word0), static_cast<unsigned>(node.data.word1));
    }
}

// Standard output must have reached its reader: a full disk or a closed
// pipe is an error like any other.
int Flushed(const std::string& path)
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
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
    Docket docket;
    if (int status = OpenExisting(docket, files[0], Docket::Access::ReadOnly)) {
        return status;
    }
    json ? ShowJson(docket) : ShowTable(docket);
    return Flushed(files[0]);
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
    Docket docket;
    return OpenExisting(docket, args[0], Docket::Access::ReadOnly);
}

int Commit(Docket& docket, const std::string& path)
{
    if (!docket.Commit()) {
        return Fail(path,
                    "the change could not be written (disk full, or an I/O error); the file is as it was");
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
    if (int status = OpenExisting(docket, path, Docket::Access::ReadWrite)) {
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
    if (int status = OpenExisting(docket, path, Docket::Access::ReadWrite)) {
        return status;
    }
    const std::uint32_t number = docket.Append(entry);
    if (number == Docket::NoEntry) {
        return Fail(path, docket.RecordCount() == Docket::NoEntry
                              ? "holds as many entries as a record file can"
                              : "not enough memory for another entry");
    }
    if (int status = Commit(docket, path)) {
        return status;
    }
    std::printf("%u\n", static_cast<unsigned>(number));
    return Flushed(path);
}

int Compact(const std::vector<std::string>& args)
{
    if (args.size() != 1) {
        return Usage("compact takes one FILE");
    }
    Docket docket;
    if (int status = OpenExisting(docket, args[0], Docket::Access::ReadWrite)) {
        return status;
    }
    switch (keyrow::CompactRecordFile(docket, args[0].c_str())) {
        case keyrow::CompactResult::Done:
            return 0;
        case keyrow::CompactResult::TempExists:
            return Fail(args[0], args[0] +
                                     ".compact is in the way (left by a compaction cut off?); "
                                     "the file is as it was");
        case keyrow::CompactResult::NotDurable:
            return Fail(args[0], "compacted, but its directory could not be synced");
        default:
            return Fail(args[0],
                        "could not be compacted (disk full, or an I/O error); the file is as it was");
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
        std::printf("%s%s", kUsageText, kHelpText);
        return Flushed("standard output");
    }
    if (command == "show") {
        return Show(args);
    }
    if (command == "check") {
        return Check(Operands(args));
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

// Storage that runs out anywhere is one line and status 1, never an abort:
// the library's own exceptions (a name, the Docket's text, an entry of the
// index) and those of the standard library alike. arguments makes the
// arguments, UTF-8 like every file name of the library.
template <class Arguments>
int Guarded(Arguments arguments)
{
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
