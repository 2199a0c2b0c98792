#include "keyrow/recordfile/docket.hpp"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iterator>

namespace keyrow {
namespace {

constexpr std::uint32_t kHeaderSize = 8;
constexpr std::size_t kEntrySize = 8;
// Entries read at once while loading: 32 KiB, so that a large table costs
// few reads and little copying through the stream's own buffer.
constexpr std::uint32_t kBlockEntries = 4096;

// The file's integers are little-endian whatever the machine's order.
std::uint32_t Decode(const unsigned char* bytes)
{
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

void Encode(std::uint32_t value, unsigned char* bytes)
{
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

// Writes two words as the 8 bytes of a header or an entry.
void WritePair(FileStream& file, std::uint32_t first, std::uint32_t second)
{
    unsigned char bytes[8];
    Encode(first, bytes);
    Encode(second, bytes + 4);
    file.Write(bytes, sizeof bytes);
}

// Reads 8 bytes as two words; false when they did not all arrive.
bool ReadPair(FileStream& file, std::uint32_t& first, std::uint32_t& second)
{
    unsigned char bytes[8];
    if (file.Read(bytes, sizeof bytes) != sizeof bytes) {
        return false;
    }
    first = Decode(bytes);
    second = Decode(bytes + 4);
    return true;
}

// What an error of the system means for a file that was to be opened.
Docket::Reason ReasonOfOpenError(int code)
{
    switch (code) {
        case ENOENT:
        case ENOTDIR:
            return Docket::Reason::Missing;
        case EEXIST:
            return Docket::Reason::Exists;
        case EACCES:
        case EPERM:
            return Docket::Reason::NoPermission;
        case EISDIR:
        case ENXIO:  // a socket, or a device without its hardware
            return Docket::Reason::NotRegular;
        case ENOMEM:
            return Docket::Reason::NoMemory;
        default:
            // Not in the switch: the two may be one value.
            return code == EWOULDBLOCK || code == EAGAIN ? Docket::Reason::Held : Docket::Reason::SystemError;
    }
}

}  // namespace

std::string Docket::Utf8Name(const std::filesystem::path& name)
{
#if defined(__cpp_char8_t)
    const std::u8string text = name.u8string();
    return std::string(text.begin(), text.end());
#else
    return name.u8string();
#endif
}

const char* Docket::Failure::Text() const
{
    switch (reason) {
        case Reason::None:
            return "no failure";
        case Reason::Missing:
            return "no such file";
        case Reason::Exists:
            return "exists already";
        case Reason::Held:
            return "held by another opener";
        case Reason::NotRegular:
            return "not a regular file";
        case Reason::NoPermission:
            return "permission denied";
        case Reason::ShortHeader:
            return "too short for the 8-byte header";
        case Reason::ShortTable:
            return "too short for the table its header promises";
        case Reason::NoMemory:
            return "not enough memory";
        case Reason::PastOffsetLimit:
            return "the new table would begin past the 4 GiB that an index offset can reach";
        case Reason::NotWritable:
            return "not open for writing";
        case Reason::SystemError:
            break;
    }
    return std::strerror(systemError);
}

Docket::Failure Docket::OpenFailure(const FileStream& file)
{
    if (file.IsNoRegularFile()) {
        return {Reason::NotRegular, 0, -1};
    }
    const int code = file.LastError() != 0 ? file.LastError() : EIO;
    return {ReasonOfOpenError(code), code, -1};
}

Docket::Failure Docket::StreamFailure(const FileStream& file, Reason ended, FileOffset length)
{
    if (file.EndOfInput() && ended != Reason::None) {
        return {ended, 0, length};
    }
    const int code = file.LastError() != 0 ? file.LastError() : EIO;
    return {code == ENOMEM ? Reason::NoMemory : Reason::SystemError, code, length};
}

bool Docket::ReadHeader(FileStream& file, std::uint32_t& count, std::uint32_t& offset)
{
    file.Seek(0);
    return ReadPair(file, count, offset);
}

bool Docket::ReadEntry(FileStream& file, RecordInfo& entry)
{
    return ReadPair(file, entry.word0, entry.word1);
}

Docket::Docket() : emptyText("") {}

Docket::Docket(const String& name, Access access) : Docket()
{
    Open(name, access);
}

Docket::Docket(const char* name, Access access) : Docket()
{
    Open(name, access);
}

Docket::Docket(const std::string& name, Access access) : Docket()
{
    Open(name, access);
}

Docket::Docket(const std::filesystem::path& name, Access access) : Docket()
{
    Open(name, access);
}

Docket::~Docket() = default;

void Docket::Open(const String& name, Access access)
{
    Open(name.Text(), access);
}

void Docket::Open(const std::string& name, Access access)
{
    Open(name.c_str(), access);
}

void Docket::Open(const std::filesystem::path& name, Access access)
{
#ifdef _WIN32
    Open(Utf8Name(name).c_str(), access);
#else
    Open(name.c_str(), access);
#endif
}

void Docket::Open(const char* name, Access access)
{
    if (file.IsOpen()) {
        Close();
    }
    file.Open(name, access);
    dirty = false;
    rewrite = false;
    failure = Failure{};
    if (!file.IsOpen()) {
        failure = OpenFailure(file);
        return;
    }
    // A position that cannot be told counts as a failed seek.
    FileOffset length = file.Tell();
    failure.fileLength = length;
    Reason ended = Reason::None;
    if (length == 0) {
        ShowEmpty();
        if (file.IsWritable()) {
            WriteNewHeader();
        }
    } else if (length > 0) {
        try {
            ended = Load();
        } catch (...) {
            // No Docket stays open over a table it could not load. Only
            // an entry that cannot be allocated throws here.
            failure = {Reason::NoMemory, 0, length};
            file.Close();
            throw;
        }
    }
    if (length < 0 || file.EndOfInput() || file.Failed()) {
        failure = StreamFailure(file, ended, length);
        file.Close();
    }
}

void Docket::ShowEmpty()
{
    recordCount = committedCount = 0;
    indexOffset = committedOffset = kHeaderSize;
    // Appends start at key 0: nothing of an earlier file may stay behind.
    index.Clear();
    last = committedLast = index.end();
}

void Docket::WriteNewHeader()
{
    file.Seek(0);
    WritePair(file, recordCount, indexOffset);
    // Setting the position puts the header out now, so that a full disk
    // shows here, as a failed Open, rather than unseen at Close.
    file.Seek(kHeaderSize);
}

Docket::Reason Docket::Load()
{
    std::uint32_t count = 0;
    std::uint32_t offset = 0;
    if (!ReadHeader(file, count, offset)) {
        return Reason::ShortHeader;
    }
    recordCount = committedCount = count;
    indexOffset = committedOffset = offset;
    // An index left from an earlier file goes now. Its entries past the new
    // count would never be reported or written, but every entry number
    // below its tail would cost a search instead of an append; and after a
    // failed load its entries would be reported as this file's.
    index.Clear();
    last = index.end();
    file.Seek(indexOffset);
    // The table is read a block at a time, never past its end, and only
    // entries that arrived whole go in, in order: after a short or failed
    // read the index holds exactly the entries that reading them one by
    // one would have given. The block is a fixed size on the stack, and
    // nothing is reserved on the header's word: a promise the file cannot
    // keep ends at the first short read.
    unsigned char block[kBlockEntries * kEntrySize];
    for (std::uint32_t i = 0; i < recordCount && !file.Failed();) {
        std::uint32_t left = recordCount - i;
        std::size_t want = (left < kBlockEntries ? left : kBlockEntries) * kEntrySize;
        std::size_t got = file.Read(block, want);
        for (const unsigned char* entry = block; entry + kEntrySize <= block + got; entry += kEntrySize) {
            RecordInfo& stored = index[i];
            // The new element is the tail: one step from the one before.
            last = i++ == 0 ? index.begin() : std::next(last);
            stored.word0 = Decode(entry);
            stored.word1 = Decode(entry + 4);
        }
        if (got != want) {
            break;
        }
    }
    committedLast = last;
    return Reason::ShortTable;
}

bool Docket::Set(std::uint32_t number, const RecordInfo& entry)
{
    if (!file.IsWritable()) {
        return false;
    }
    if (number == recordCount) {
        return Append(entry) != NoEntry;
    }
    if (number > recordCount) {
        return false;
    }
    // The element exists: indexing it allocates nothing.
    index[number] = entry;
    dirty = true;
    if (number < committedCount) {
        rewrite = true;
    }
    return true;
}

std::uint32_t Docket::Append(const RecordInfo& entry)
{
    if (!file.IsWritable() || recordCount == NoEntry) {
        return NoEntry;
    }
    const std::uint32_t number = recordCount;
    try {
        // A key past the tail: linked after it, without a walk.
        index[number] = entry;
    } catch (Index::Link::Exceptions) {
        return NoEntry;
    }
    last = number == 0 ? index.begin() : std::next(last);
    ++recordCount;
    dirty = true;
    return number;
}

bool Docket::WriteEntries(std::uint32_t first, Index::const_iterator from)
{
    unsigned char block[kBlockEntries * kEntrySize];
    std::size_t used = 0;
    for (std::uint32_t i = first; i < recordCount; ++i, ++from) {
        if (from == index.end() || from->key != i) {
            return false;  // the index lost an entry: nothing sound to write
        }
        Encode(from->data.word0, block + used);
        Encode(from->data.word1, block + used + 4);
        used += kEntrySize;
        if (used == sizeof block) {
            file.Write(block, used);
            used = 0;
        }
    }
    file.Write(block, used);
    return !file.Failed();
}

void Docket::RestoreHeader()
{
    // The new table is durable by now, so that either header is sound; the
    // old one is put back because a failed Commit promises the old state.
    file.ClearMarks();
    file.Seek(0);
    WritePair(file, committedCount, committedOffset);
    file.Sync();
}

bool Docket::Commit()
{
    file.ForgetLastError();
    failure = Failure{};
    if (CommitChanges()) {
        return true;
    }
    // A reason that the commit gave itself stands; otherwise it is told
    // from the stream.
    if (failure.reason == Reason::None) {
        if (!file.IsWritable()) {
            failure = {Reason::NotWritable, 0, -1};
        } else if (file.LastError() != 0) {
            failure = StreamFailure(file, Reason::None, -1);
        } else {
            // The one refusal of a commit that the system has no part in.
            failure = {Reason::PastOffsetLimit, 0, -1};
        }
    }
    return false;
}

bool Docket::CommitChanges()
{
    if (!file.IsWritable()) {
        return false;
    }
    if (!dirty) {
        return true;
    }
    // A failed commit before may have left the marks set.
    file.ClearMarks();
    file.SeekToEnd();
    const FileOffset length = file.Tell();
    if (length < 0) {
        return false;
    }
    const std::uint64_t tableBytes = std::uint64_t{kEntrySize} * committedCount;
    const std::uint64_t liveEnd = tableBytes + committedOffset;
    // Appending in place needs a table that ends the file and that the
    // header does not overlap: a table inside the header would change with
    // the header's new count.
    const bool appendInPlace =
        !rewrite && committedOffset >= kHeaderSize && liveEnd == static_cast<std::uint64_t>(length);
    std::uint32_t newOffset = committedOffset;
    std::uint32_t first = committedCount;
    Index::const_iterator from = committedCount == 0 ? index.begin() : std::next(committedLast);
    if (!appendInPlace) {
        if (length > FileOffset{0xFFFFFFFF}) {
            return false;  // no index offset reaches the end of the file
        }
        newOffset = static_cast<std::uint32_t>(length);
        first = 0;
        from = index.begin();
    }
    // 1 and 2: the new entries after the last byte of the file, durable
    // before anything refers to them.
    if (!WriteEntries(first, from) || !file.Sync()) {
        return false;
    }
    // 3 and 4: the header, in one write, and durable.
    file.Seek(0);
    WritePair(file, recordCount, newOffset);
    if (!file.Sync()) {
        RestoreHeader();
        return false;
    }
    committedCount = recordCount;
    committedOffset = indexOffset = newOffset;
    committedLast = last;
    dirty = false;
    rewrite = false;
    return true;
}

void Docket::Close()
{
    if (dirty && file.IsWritable()) {
        Commit();
    }
    file.Close();
}

const Docket::RecordInfo* Docket::Entry(std::uint32_t number) const
{
    return number < recordCount ? index.Lookup(number) : nullptr;
}

}  // namespace keyrow
