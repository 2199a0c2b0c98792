// The input bytes are a record file: a Docket opens it, and what it shows
// must match a decode of the bytes made here, independently of the
// library. A file loads exactly when its header and its whole table can be
// read; then the header words and every entry match. A file that fails to
// load leaves the Docket closed, with the header (when read whole) and the
// entries before the first missing one. Either way the file holds exactly
// the input after Open and after Close, and Close releases it. The empty
// input stands for the empty and for the absent file, which both receive
// the header of a new file. LastFailure names a short header or a short
// table, and a Docket::Reader gives the same header and entries and stops
// for the same reason. A file that loads is then changed and committed: it
// loads as the new state, every byte of the input but the header and the
// table left where it was, and its header and table alone hold the new
// state. The Docket's invariants hold after every step (Verify).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/require.hpp"
#include "keyrow/recordfile/docket.hpp"
#include "tests/support/temp_dir.hpp"

namespace keyrow::fuzzing {
namespace {

std::uint32_t Word(const std::uint8_t* bytes)
{
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// One file for the whole run, in a directory of its own that goes at exit.
const std::string& FilePath()
{
    static const testing::TempDir scratch;
    static const std::string path = scratch / "file";
    return path;
}

void WriteFile(const std::uint8_t* data, std::size_t size)
{
    int fd = open(FilePath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Require(fd >= 0, "cannot write the file");
    for (std::size_t done = 0; done < size;) {
        ssize_t wrote = write(fd, data + done, size - done);
        Require(wrote > 0, "cannot write the file");
        done += static_cast<std::size_t>(wrote);
    }
    Require(close(fd) == 0, "cannot write the file");
}

std::string ReadFile()
{
    std::string bytes;
    int fd = open(FilePath().c_str(), O_RDONLY | O_CLOEXEC);
    Require(fd >= 0, "the file is gone");
    char chunk[4096];
    ssize_t got;
    while ((got = read(fd, chunk, sizeof chunk)) > 0) {
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
    close(fd);
    return bytes;
}

// Nobody holds the file's lock.
bool Released()
{
    int fd = open(FilePath().c_str(), O_RDONLY | O_CLOEXEC);
    bool free = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return free;
}

void ExpectInvariants(const Docket& docket)
{
    Require(docket.Verify() == 0, "an invariant of the Docket does not hold");
}

void ExpectFile(const std::string& want, const char* message)
{
    Require(ReadFile() == want, message);
}

void NewFile(bool absent)
{
    if (absent) {
        unlink(FilePath().c_str());
    } else {
        WriteFile(nullptr, 0);
    }
    const std::string header("\0\0\0\0\x08\0\0\0", 8);
    Docket docket;
    docket.Open(String(FilePath().c_str()));
    Require(docket.IsOpen(), "a new or empty file did not open");
    ExpectInvariants(docket);
    Require(docket.RecordCount() == 0 && docket.IndexOffset() == 8, "a new file's header words");
    Require(docket.Entry(0) == nullptr, "a new file reports an entry");
    ExpectFile(header, "a new file does not hold its header after Open");
    docket.Close();
    ExpectInvariants(docket);
    ExpectFile(header, "a new file does not hold its header after Close");
    Require(Released(), "Close kept the file locked");
}

void Change(const std::string& image, std::uint32_t count, std::uint32_t offset);

// The same file read one entry at a time: the header and the whole entries,
// then the end of the table or the entry that is not whole.
void ReadAlone(const std::string& image, bool header, std::uint32_t count, std::uint32_t offset,
               std::uint64_t whole)
{
    const auto* data = reinterpret_cast<const std::uint8_t*>(image.data());
    Docket::Reader reader;
    Require(reader.Open(FilePath()) == header, header ? "a Reader did not open a header" : "a Reader opened");
    if (header) {
        Require(reader.RecordCount() == count && reader.IndexOffset() == offset, "a Reader's header");
        Docket::RecordInfo entry;
        for (std::uint64_t i = 0; i < whole; ++i) {
            const std::uint8_t* bytes = data + offset + 8 * i;
            Require(reader.Next(entry), "a Reader lost an entry the file holds");
            Require(entry.word0 == Word(bytes) && entry.word1 == Word(bytes + 4), "a Reader's entry");
        }
        Require(!reader.Next(entry), "a Reader read past the table");
        const Docket::Reason why = whole == count ? Docket::Reason::None : Docket::Reason::ShortTable;
        Require(reader.LastFailure().reason == why, "the reason a Reader stopped");
    } else {
        Require(reader.LastFailure().reason == Docket::Reason::ShortHeader, "the reason a Reader failed");
    }
    reader.Close();
    ExpectFile(image, "a Reader changed the file");
    Require(Released(), "a Reader kept the file locked");
}

void Load(const std::uint8_t* data, std::size_t size)
{
    WriteFile(data, size);
    const std::string image(reinterpret_cast<const char*>(data), size);

    // What a reader of the format finds: the header when there are 8
    // bytes, and the entries that lie whole inside the file.
    const bool header = size >= 8;
    const std::uint32_t count = header ? Word(data) : 0;
    const std::uint32_t offset = header ? Word(data + 4) : 0;
    const std::uint64_t room = header && offset <= size ? (size - offset) / 8 : 0;
    const std::uint64_t whole = room < count ? room : count;
    const bool loads = header && whole == count;

    Docket docket;
    docket.Open(String(FilePath().c_str()));
    Require(docket.IsOpen() == loads, loads ? "a whole file did not load" : "a short file loaded");
    ExpectInvariants(docket);
    Require(docket.RecordCount() == count, "recordCount");
    Require(docket.IndexOffset() == offset, "indexOffset");
    for (std::uint64_t i = 0; i < whole; ++i) {
        const Docket::RecordInfo* entry = docket.Entry(static_cast<std::uint32_t>(i));
        const std::uint8_t* bytes = data + offset + 8 * i;
        Require(entry != nullptr, "an entry the file holds is missing");
        Require(entry->word0 == Word(bytes) && entry->word1 == Word(bytes + 4), "an entry's words");
    }
    if (whole < count) {
        Require(docket.Entry(static_cast<std::uint32_t>(whole)) == nullptr,
                "an entry past the end of the file");
    }
    const Docket::Reason why = !header ? Docket::Reason::ShortHeader
                               : loads ? Docket::Reason::None
                                       : Docket::Reason::ShortTable;
    Require(docket.LastFailure().reason == why, "the reason a load failed");
    Require(docket.LastFailure().fileLength == static_cast<FileOffset>(size), "the length a load found");
    ExpectFile(image, "the file changed in Open");
    Require(Released() != loads, loads ? "an open file is not locked" : "a failed load kept the file locked");
    docket.Close();
    ExpectInvariants(docket);
    Require(!docket.IsOpen(), "open after Close");
    ExpectFile(image, "the file changed in Close");
    Require(Released(), "Close kept the file locked");
    ReadAlone(image, header, count, offset, whole);
    if (loads) {
        Change(image, count, offset);
    }
}

// A file that loads, changed and committed: an entry appended, and entry 0
// replaced as well when the input's length is odd, so that both the append
// in place and the table written anew are reached. The file then loads as
// the new state, every byte of the input but the header and the table is
// still where it was, and the header and the table alone hold the new
// state.
void Change(const std::string& image, std::uint32_t count, std::uint32_t offset)
{
    const auto size = static_cast<std::uint32_t>(image.size());
    std::vector<Docket::RecordInfo> want;
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(image.data()) + offset + std::size_t{8} * i;
        want.push_back({Word(bytes), Word(bytes + 4)});
    }
    want.push_back({0x01020304, size});
    {
        Docket docket;
        docket.Open(String(FilePath().c_str()));
        Require(docket.IsOpen(), "a file that loaded does not load for writing");
        ExpectInvariants(docket);
        Require(docket.Append(want.back()) == count, "Append gave another number");
        ExpectInvariants(docket);
        if (count > 0 && size % 2 == 1) {
            want[0] = {0xaaaaaaaa, 0xbbbbbbbb};
            Require(docket.Set(0, want[0]), "Set of entry 0");
            ExpectInvariants(docket);
        }
        Require(docket.Commit(), "Commit failed");
        Require(!docket.IsDirty(), "dirty after Commit");
        ExpectInvariants(docket);
    }
    const std::string after = ReadFile();
    const std::uint64_t tableEnd = offset + std::uint64_t{8} * count;
    bool kept = after.size() >= image.size();
    for (std::size_t i = 8; kept && i < image.size(); ++i) {
        kept = (i >= offset && i < tableEnd) || after[i] == image[i];
    }
    Require(kept, "Commit overwrote a byte besides the header and the table");
    Require(after.size() <= image.size() + std::size_t{16} * want.size() + 4096,
            "Commit grew the file too much");
    // Nothing is pending once Commit has returned: the header and the
    // table alone hold the new state.
    const std::uint32_t newCount = Word(reinterpret_cast<const std::uint8_t*>(after.data()));
    const std::uint64_t newOffset = Word(reinterpret_cast<const std::uint8_t*>(after.data()) + 4);
    Require(newCount == count + 1 && newOffset + 8 * std::uint64_t{newCount} <= after.size(),
            "the header after Commit");
    for (std::uint32_t i = 0; i < newCount; ++i) {
        const auto* bytes =
            reinterpret_cast<const std::uint8_t*>(after.data()) + newOffset + std::size_t{8} * i;
        Require(Word(bytes) == want[i].word0 && Word(bytes + 4) == want[i].word1, "the table after Commit");
    }
    Docket docket;
    docket.Open(String(FilePath().c_str()), Docket::Access::ReadOnly);
    Require(docket.IsOpen() && docket.RecordCount() == count + 1, "the committed file does not load");
    std::uint32_t i = 0;
    for (const auto& node : docket.Entries()) {
        Require(node.key == i && node.data.word0 == want[i].word0 && node.data.word1 == want[i].word1,
                "a committed entry");
        ++i;
    }
    Require(i == count + 1, "entries missing after Commit");
}

}  // namespace
}  // namespace keyrow::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        keyrow::fuzzing::NewFile(true);
        keyrow::fuzzing::NewFile(false);
    } else {
        keyrow::fuzzing::Load(data, size);
    }
    return 0;
}
