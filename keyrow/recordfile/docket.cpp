#include "keyrow/recordfile/docket.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <new>
#include <utility>

namespace keyrow {
namespace {

constexpr std::uint32_t kHeaderSize = 8;
constexpr std::size_t kEntrySize = 8;
// Entries read at once while loading: 32 KiB, so that a large table costs
// few reads and little copying through the stream's own buffer.
constexpr std::uint32_t kBlockEntries = 4096;

// The journal's trailer, the last 56 bytes of the file:
//
//   0   8  kJournalMagic
//   8   8  the header before the commit: count, offset
//   16  8  the header after it
//   24  8  where the body begins (64 bits)
//   32  8  where the entries new in the file begin (64 bits)
//   40  4  kRecords or kImage
//   44  4  0
//   48  8  checksum of the new entries, the body and bytes 0 to 47
//
// The body is a record of 12 bytes (number, word0, word1) for each entry
// changed, in ascending order of number, or the image of entries 0 to
// count - 1 of the header before.
constexpr std::size_t kTrailerSize = 56;
constexpr std::size_t kTrailerSummed = 48;
constexpr unsigned char kJournalMagic[8] = {'k', 'e', 'y', 'r', 'o', 'w', 'J', '1'};
constexpr std::uint32_t kRecords = 1;
constexpr std::uint32_t kImage = 2;
constexpr std::size_t kRecordSize = 12;
// Bytes read or written at once while a journal is checked or applied: a
// whole number of records and of entries, 32 KiB or a little less.
constexpr std::size_t kJournalBlock = std::size_t{1365} * 24;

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

void Encode64(std::uint64_t value, unsigned char* bytes)
{
    Encode(static_cast<std::uint32_t>(value), bytes);
    Encode(static_cast<std::uint32_t>(value >> 32), bytes + 4);
}

std::uint64_t Decode64(const unsigned char* bytes)
{
    return Decode(bytes) | static_cast<std::uint64_t>(Decode(bytes + 4)) << 32;
}

std::uint64_t TableEnd(std::uint32_t count, std::uint32_t offset)
{
    return offset + std::uint64_t{kEntrySize} * count;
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

// The next name for an index; 0 names none.
std::atomic<std::uint64_t> nextGeneration{1};

// What Entry found last on this thread: the Docket's index by its name,
// the entry number and its element. One note a thread, for the Docket
// asked last, so that an Entry loop finds each next entry one step on
// without writing anything that another thread reads.
struct EntryNote {
    std::uint64_t generation;
    std::uint32_t number;
    Docket::Index::const_iterator at;
};
thread_local EntryNote entryNote{0, 0, {}};

}  // namespace

// A 64-bit checksum over 64-bit words (little-endian, a last word of 4
// bytes padded), four lanes at a time so that a multiplication need not
// wait for the one before: it tells a journal written whole from one that
// a crash cut short, lost in part or mixed with an older one, not a
// forgery.
class Docket::Checksum {
public:
    // size is a multiple of 4; pieces may be added one after the other.
    void Add(const unsigned char* bytes, std::size_t size)
    {
        std::size_t i = 0;
        if (halfWord && size >= 4) {
            Mix(pending | static_cast<std::uint64_t>(Decode(bytes)) << 32);
            halfWord = false;
            i = 4;
        }
        for (; i + 8 <= size; i += 8) {
            Mix(Decode64(bytes + i));
        }
        if (i + 4 <= size) {
            pending = Decode(bytes + i);
            halfWord = true;
        }
    }

    std::uint64_t Value() const
    {
        Checksum last = *this;
        if (last.halfWord) {
            last.Mix(last.pending | std::uint64_t{1} << 63);
        }
        std::uint64_t value = last.words * kMultiplier;
        for (std::uint64_t lane : last.lanes) {
            value = (value ^ lane) * kMultiplier;
            value ^= value >> 31;
        }
        return value;
    }

private:
    void Mix(std::uint64_t word)
    {
        std::uint64_t& lane = lanes[words++ & 3];
        lane = (lane ^ word) * kMultiplier;
        lane ^= lane >> 29;
    }

    static constexpr std::uint64_t kMultiplier = 0x9e3779b97f4a7c15;
    std::uint64_t lanes[4] = {0x243f6a8885a308d3, 0x13198a2e03707344, 0xa4093822299f31d0, 0x082efa98ec4e6c89};
    std::uint64_t words = 0;
    std::uint64_t pending = 0;
    bool halfWord = false;
};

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
    return Failure::OfSystemError(file.LastError());
}

Docket::Failure Docket::Failure::OfSystemError(int code)
{
    if (code == 0) {
        code = EIO;
    }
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

Docket::Docket() : emptyText(""), generation(nextGeneration.fetch_add(1, std::memory_order_relaxed)) {}

void Docket::Renew()
{
    generation = nextGeneration.fetch_add(1, std::memory_order_relaxed);
}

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

// NOLINTNEXTLINE(performance-noexcept-move-constructor): the empty text is allocated
Docket::Docket(Docket&& other) : Docket()
{
    Take(other);
}

Docket& Docket::operator=(Docket&& other) noexcept
{
    if (this != &other) {
        Take(other);
    }
    return *this;
}

void Docket::Take(Docket& other) noexcept
{
    // An end() names the index that gave it out: it is this one's now.
    const bool lastAtEnd = other.last == other.index.end();
    const bool committedLastAtEnd = other.committedLast == other.index.end();
    file = std::move(other.file);
    index = std::move(other.index);
    last = lastAtEnd ? index.end() : other.last;
    committedLast = committedLastAtEnd ? index.end() : other.committedLast;
    recordCount = other.recordCount;
    indexOffset = other.indexOffset;
    dirty = other.dirty;
    committedCount = other.committedCount;
    committedOffset = other.committedOffset;
    rewrite = other.rewrite;
    fileEnd = other.fileEnd;
    ownedFrom = other.ownedFrom;
    journal = other.journal;
    unsettled = other.unsettled;
    changed = std::move(other.changed);
    changedCount = other.changedCount;
    changedCapacity = other.changedCapacity;
    failure = other.failure;
    // The elements keep their name, so that a thread's note of one holds
    // for this Docket; other's index is a new, empty one.
    generation = other.generation;
    other.Renew();
    other.recordCount = other.indexOffset = 0;
    other.committedCount = other.committedOffset = 0;
    other.dirty = other.rewrite = other.unsettled = false;
    other.last = other.committedLast = other.index.end();
    other.fileEnd = other.ownedFrom = 0;
    other.journal = Journal{};
    other.changedCount = other.changedCapacity = 0;
    other.failure = Failure{};
}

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
    changedCount = 0;
    unsettled = false;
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
            fileEnd = ownedFrom = kHeaderSize;
        }
    } else if (length > 0) {
        try {
            ended = Load(length);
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
    fileEnd = ownedFrom = 0;
    // Appends start at key 0: nothing of an earlier file may stay behind.
    index.Clear();
    Renew();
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

Docket::Reason Docket::Load(FileOffset length)
{
    std::uint32_t count = 0;
    std::uint32_t offset = 0;
    if (!ReadHeader(file, count, offset)) {
        return Reason::ShortHeader;
    }
    // A journal the header is bound to holds the state of the file: the
    // state after the commit that wrote it, whatever of it was applied.
    Journal found;
    const int journaled = FindJournal(file, length, count, offset, found);
    if (journaled < 0) {
        return Reason::ShortTable;
    }
    const bool headerSettled = journaled == 0 || (count == found.newCount && offset == found.newOffset);
    if (journaled > 0) {
        count = found.newCount;
        offset = found.newOffset;
    }
    recordCount = committedCount = count;
    indexOffset = committedOffset = offset;
    // An index left from an earlier file goes now. Its entries past the new
    // count would never be reported or written, but every entry number
    // below its tail would cost a search instead of an append; and after a
    // failed load its entries would be reported as this file's.
    index.Clear();
    Renew();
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
    if (file.Failed()) {
        return Reason::ShortTable;
    }
    fileEnd = ownedFrom = length;
    if (journaled == 0) {
        return Reason::ShortTable;
    }
    bool differs = !headerSettled;
    if (!OverlayJournal(found, differs)) {
        return Reason::ShortTable;
    }
    // The trailer shows that what follows the table is the library's own.
    journal = found;
    ownedFrom = static_cast<FileOffset>(TableEnd(count, offset));
    unsettled = differs;
    if (unsettled && file.IsWritable() && !SettleJournal()) {
        // The journal stays, and still holds the state shown; Commit and
        // Close apply it again first.
        file.ClearMarks();
    }
    return Reason::ShortTable;
}

int Docket::FindJournal(FileStream& file, FileOffset length, std::uint32_t count, std::uint32_t offset,
                        Journal& found)
{
    if (length < static_cast<FileOffset>(kHeaderSize + kTrailerSize)) {
        return 0;
    }
    const FileOffset trailerAt = length - static_cast<FileOffset>(kTrailerSize);
    unsigned char trailer[kTrailerSize];
    file.Seek(trailerAt);
    if (file.Read(trailer, sizeof trailer) != sizeof trailer) {
        // The file shrank under the Docket: nothing is found then, and the
        // load goes on to fail or not on its own.
        if (file.EndOfInput()) {
            file.ClearMarks();
            return 0;
        }
        return -1;
    }
    if (!std::equal(kJournalMagic, kJournalMagic + sizeof kJournalMagic, trailer)) {
        return 0;
    }
    found.baseCount = Decode(trailer + 8);
    found.baseOffset = Decode(trailer + 12);
    found.newCount = Decode(trailer + 16);
    found.newOffset = Decode(trailer + 20);
    const std::uint64_t body = Decode64(trailer + 24);
    const std::uint64_t fresh = Decode64(trailer + 32);
    found.kind = Decode(trailer + 40);
    found.end = length;
    const bool bound = (count == found.baseCount && offset == found.baseOffset) ||
                       (count == found.newCount && offset == found.newOffset);
    const std::uint64_t newEnd = TableEnd(found.newCount, found.newOffset);
    const std::uint64_t baseEnd = TableEnd(found.baseCount, found.baseOffset);
    const auto summedEnd = static_cast<std::uint64_t>(trailerAt);
    if (!bound || Decode(trailer + 44) != 0 || found.newOffset < kHeaderSize || fresh > newEnd ||
        newEnd > body || body > summedEnd) {
        return 0;
    }
    // In place: the same offset, entries appended after the table before.
    // Moved: the whole table is new, after the one before, and there is no
    // body.
    const bool inPlace =
        found.baseOffset == found.newOffset && found.newCount >= found.baseCount && fresh == baseEnd;
    const bool moved = fresh == found.newOffset && (found.newOffset >= baseEnd || found.baseCount == 0);
    const std::uint64_t bodySize = summedEnd - body;
    if (found.kind == kRecords) {
        if (bodySize % kRecordSize != 0 || (!inPlace && bodySize != 0)) {
            return 0;
        }
    } else if (found.kind != kImage || !inPlace || bodySize != std::uint64_t{kEntrySize} * found.baseCount) {
        return 0;
    }
    if (!inPlace && !moved) {
        return 0;
    }
    found.body = static_cast<FileOffset>(body);
    found.fresh = static_cast<FileOffset>(fresh);

    // The checksum covers the new entries, the body and the trailer; the
    // records must name entries of the table before, in ascending order.
    Checksum sum;
    unsigned char block[kJournalBlock];
    const struct {
        std::uint64_t from;
        std::uint64_t to;
    } parts[] = {{fresh, newEnd}, {body, summedEnd}};
    std::uint64_t next = 0;
    for (const auto& part : parts) {
        const bool records = part.from == body && found.kind == kRecords;
        file.Seek(static_cast<FileOffset>(part.from));
        for (std::uint64_t at = part.from; at < part.to;) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(part.to - at, sizeof block));
            if (file.Read(block, want) != want) {
                if (file.EndOfInput()) {
                    file.ClearMarks();
                    return 0;
                }
                return -1;
            }
            sum.Add(block, want);
            for (std::size_t r = 0; records && r < want; r += kRecordSize) {
                const std::uint32_t number = Decode(block + r);
                if (number < next || number >= found.baseCount) {
                    return 0;
                }
                next = std::uint64_t{number} + 1;
            }
            at += want;
        }
    }
    sum.Add(trailer, kTrailerSummed);
    return sum.Value() == Decode64(trailer + kTrailerSummed) ? 1 : 0;
}

bool Docket::OverlayJournal(const Journal& found, bool& differs)
{
    const FileOffset bodyEnd = found.end - static_cast<FileOffset>(kTrailerSize);
    unsigned char block[kJournalBlock];
    file.Seek(found.body);
    Index::iterator entry = index.begin();
    for (FileOffset at = found.body; at < bodyEnd;) {
        const auto want = static_cast<std::size_t>(std::min<FileOffset>(bodyEnd - at, sizeof block));
        if (file.Read(block, want) != want) {
            return false;
        }
        at += static_cast<FileOffset>(want);
        const std::size_t step = found.kind == kRecords ? kRecordSize : kEntrySize;
        for (std::size_t r = 0; r < want; r += step) {
            RecordInfo* stored = nullptr;
            const unsigned char* words = block + r;
            if (found.kind == kRecords) {
                stored = index.Lookup(Decode(block + r));
                words += 4;
            } else {
                stored = &(entry++)->data;
            }
            const RecordInfo value{Decode(words), Decode(words + 4)};
            differs = differs || stored->word0 != value.word0 || stored->word1 != value.word1;
            *stored = value;
        }
    }
    return true;
}

bool Docket::SettleJournal()
{
    file.ClearMarks();
    const FileOffset bodyEnd = journal.end - static_cast<FileOffset>(kTrailerSize);
    unsigned char in[kJournalBlock];
    unsigned char out[kJournalBlock];
    for (FileOffset at = journal.body; at < bodyEnd && !file.Failed();) {
        const auto want = static_cast<std::size_t>(std::min<FileOffset>(bodyEnd - at, sizeof in));
        file.Seek(at);
        if (file.Read(in, want) != want) {
            return false;
        }
        if (journal.kind == kImage) {
            file.Seek(journal.newOffset + (at - journal.body));
            file.Write(in, want);
        }
        for (std::size_t r = 0; journal.kind == kRecords && r < want;) {
            // Entries of consecutive numbers go in one write.
            const std::uint32_t first = Decode(in + r);
            std::size_t used = 0;
            for (std::uint32_t number = first; r < want && Decode(in + r) == number; ++number) {
                std::copy(in + r + 4, in + r + kRecordSize, out + used);
                used += kEntrySize;
                r += kRecordSize;
            }
            file.Seek(static_cast<FileOffset>(TableEnd(first, journal.newOffset)));
            file.Write(out, used);
        }
        at += static_cast<FileOffset>(want);
    }
    if (journal.baseCount != journal.newCount || journal.baseOffset != journal.newOffset) {
        file.Seek(0);
        WritePair(file, journal.newCount, journal.newOffset);
    }
    if (file.Failed() || !file.Sync()) {
        return false;
    }
    unsettled = false;
    return true;
}

void Docket::SortChanged()
{
    std::uint32_t* const begin = changed.get();
    // Entries are often set in order: then there is nothing to sort.
    if (!std::is_sorted(begin, begin + changedCount)) {
        std::sort(begin, begin + changedCount);
    }
    changedCount = static_cast<std::size_t>(std::unique(begin, begin + changedCount) - begin);
}

void Docket::NoteChanged(std::uint32_t number)
{
    if (rewrite) {
        return;
    }
    if (changedCount == changedCapacity) {
        SortChanged();
        // Past two thirds of the table, the commit writes an image anyway.
        if (3 * std::uint64_t{changedCount} >= 2 * std::uint64_t{committedCount}) {
            rewrite = true;
            changed.reset();
            changedCount = changedCapacity = 0;
            return;
        }
    }
    if (changedCount == changedCapacity) {
        // Never more than one number an entry: past that, and when no
        // storage is left, the whole table is written instead.
        const std::size_t grown =
            std::min<std::size_t>(std::max<std::size_t>(64, 2 * changedCapacity), committedCount);
        std::uint32_t* const bigger =
            grown > changedCount ? new (std::nothrow) std::uint32_t[grown] : nullptr;
        if (bigger == nullptr) {
            rewrite = true;
            changed.reset();
            changedCount = changedCapacity = 0;
            return;
        }
        std::copy(changed.get(), changed.get() + changedCount, bigger);
        changed.reset(bigger);
        changedCapacity = grown;
    }
    changed[changedCount++] = number;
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
        NoteChanged(number);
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

void Docket::PutSummed(const unsigned char* bytes, std::size_t size, Checksum& sum)
{
    sum.Add(bytes, size);
    file.Write(bytes, size);
}

bool Docket::WriteEntries(std::uint32_t first, std::uint32_t end, Index::const_iterator from, Checksum& sum)
{
    unsigned char block[kBlockEntries * kEntrySize];
    std::size_t used = 0;
    for (std::uint32_t i = first; i < end; ++i, ++from) {
        if (from == index.end() || from->key != i) {
            return false;  // the index lost an entry: nothing sound to write
        }
        Encode(from->data.word0, block + used);
        Encode(from->data.word1, block + used + 4);
        used += kEntrySize;
        if (used == sizeof block) {
            PutSummed(block, used, sum);
            used = 0;
        }
    }
    PutSummed(block, used, sum);
    return !file.Failed();
}

bool Docket::WriteRecords(Checksum& sum)
{
    unsigned char block[kJournalBlock];
    std::size_t used = 0;
    for (std::size_t i = 0; i < changedCount; ++i) {
        const RecordInfo* entry = index.Lookup(changed[i]);
        if (entry == nullptr) {
            return false;
        }
        Encode(changed[i], block + used);
        Encode(entry->word0, block + used + 4);
        Encode(entry->word1, block + used + 8);
        used += kRecordSize;
        if (used == sizeof block) {
            PutSummed(block, used, sum);
            used = 0;
        }
    }
    PutSummed(block, used, sum);
    return !file.Failed();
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
        } else {
            // A failure without a system error of its own (an index that
            // lost an entry) shows as an I/O error.
            failure = StreamFailure(file, Reason::None, -1);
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
    // A failed commit before may have left the marks set; a journal that
    // was not applied in place must be before this one may overwrite it.
    file.ClearMarks();
    if (unsettled && !SettleJournal()) {
        return false;
    }
    file.SeekToEnd();
    const FileOffset length = file.Tell();
    if (length < 0) {
        return false;
    }
    if (fileEnd < 0) {
        fileEnd = length;  // a failed commit's own bytes
    } else if (length != fileEnd) {
        // Someone else lengthened or cut the file: what is new is theirs.
        ownedFrom = length > fileEnd ? length : std::min(ownedFrom, length);
        fileEnd = length;
    }
    const auto liveEnd = static_cast<FileOffset>(TableEnd(committedCount, committedOffset));
    // In place, the table must lie after the header and be followed only
    // by the library's bytes (or nothing), since appended entries and the
    // journal go there.
    const bool inPlace = committedOffset >= kHeaderSize && ownedFrom == liveEnd;
    Journal next;
    next.baseCount = committedCount;
    next.baseOffset = committedOffset;
    next.newCount = recordCount;
    next.kind = kRecords;
    std::uint32_t firstNew = committedCount;
    Index::const_iterator from = committedCount == 0 ? index.begin() : std::next(committedLast);
    if (inPlace) {
        next.newOffset = committedOffset;
        next.fresh = liveEnd;
        SortChanged();
        // An image of the table costs 8 bytes an entry, records 12 a change.
        if (rewrite ||
            (changedCount > 0 && 3 * std::uint64_t{changedCount} >= 2 * std::uint64_t{committedCount})) {
            next.kind = kImage;
        }
    } else {
        // The whole table goes after the file's last byte; the old one is
        // left where it is.
        if (ownedFrom > FileOffset{0xFFFFFFFF}) {
            // No index offset reaches that far; nothing is written.
            failure = {Reason::PastOffsetLimit, 0, -1};
            return false;
        }
        next.newOffset = static_cast<std::uint32_t>(ownedFrom);
        next.fresh = ownedFrom;
        firstNew = 0;
        from = index.begin();
    }
    const auto newEnd = static_cast<FileOffset>(TableEnd(recordCount, next.newOffset));
    std::uint64_t bodySize = 0;
    if (next.kind == kImage) {
        bodySize = std::uint64_t{kEntrySize} * committedCount;
    } else if (inPlace) {
        bodySize = std::uint64_t{kRecordSize} * changedCount;
    }
    const auto journalSize = static_cast<FileOffset>(bodySize + kTrailerSize);
    // The journal ends the file, so that the next Open finds its trailer;
    // it takes the place of the last one when that is large enough.
    next.body = std::max({newEnd, ownedFrom, fileEnd - journalSize});
    next.end = next.body + journalSize;

    // 1: the new entries, the journal and its trailer, durable before
    // anything in place changes.
    Checksum sum;
    file.Seek(next.fresh);
    bool written = WriteEntries(firstNew, recordCount, from, sum);
    file.Seek(next.body);
    if (next.kind == kImage) {
        written = written && WriteEntries(0, committedCount, index.begin(), sum);
    } else if (inPlace) {
        written = written && WriteRecords(sum);
    }
    unsigned char trailer[kTrailerSize] = {};
    std::copy(kJournalMagic, kJournalMagic + sizeof kJournalMagic, trailer);
    Encode(next.baseCount, trailer + 8);
    Encode(next.baseOffset, trailer + 12);
    Encode(next.newCount, trailer + 16);
    Encode(next.newOffset, trailer + 20);
    Encode64(static_cast<std::uint64_t>(next.body), trailer + 24);
    Encode64(static_cast<std::uint64_t>(next.fresh), trailer + 32);
    Encode(next.kind, trailer + 40);
    sum.Add(trailer, kTrailerSummed);
    Encode64(sum.Value(), trailer + kTrailerSummed);
    if (written) {
        file.Write(trailer, sizeof trailer);
    }
    if (!written || file.Failed() || !file.Sync()) {
        // A trailer written whole but not known to be durable must not
        // make the file load as the new state later: it is spoilt, as far
        // as a failing file lets it be.
        if (written) {
            file.ClearMarks();
            file.Seek(next.end - static_cast<FileOffset>(kTrailerSize));
            const unsigned char spoilt[8] = {};
            file.Write(spoilt, sizeof spoilt);
            file.Sync();
        }
        fileEnd = -1;
        return false;
    }
    journal = next;
    unsettled = true;
    fileEnd = next.end;
    ownedFrom = newEnd;
    committedCount = recordCount;
    committedOffset = indexOffset = next.newOffset;
    committedLast = last;
    dirty = false;
    rewrite = false;
    changedCount = 0;
    // 2: in place, and durable. A write that failed once (cut short, say)
    // is made again at once, so that the header is whole; when that fails
    // too, the journal holds the state until a later call applies it.
    if (!SettleJournal()) {
        SettleJournal();
    }
    return true;
}

void Docket::Close()
{
    if (dirty && file.IsWritable()) {
        Commit();
    } else if (unsettled && file.IsWritable()) {
        SettleJournal();
    }
    file.Close();
}

const Docket::RecordInfo* Docket::Entry(std::uint32_t number) const
{
    if (number >= recordCount) {
        return nullptr;
    }
    // The index holds keys 0 to recordCount - 1 without a gap, so the
    // element after (or before) the one noted holds the next (previous)
    // number. Elements are freed only where the name changes.
    // (After a load cut short, the index ends before recordCount.)
    EntryNote& note = entryNote;
    Index::const_iterator at = index.end();
    if (note.generation == generation) {
        if (note.number + 1 == number) {
            at = std::next(note.at);
        } else if (note.number == number) {
            at = note.at;
        } else if (number + 1 == note.number) {
            at = std::prev(note.at);
        }
    }
    if (at == index.end() || at->key != number) {
        at = index.find(number);
        if (at == index.end()) {
            return nullptr;
        }
    }
    note = {generation, number, at};
    return &at->data;
}

// A program that uses NoEntry by reference imports it from the DLL on
// Windows, so the library defines it, though C++17 needs no definition.
#ifdef _WIN32
constexpr std::uint32_t Docket::NoEntry;
#endif

Docket::Reader::~Reader() = default;

Docket::Reader::Reader(Reader&& other) noexcept
{
    *this = std::move(other);
}

Docket::Reader& Docket::Reader::operator=(Reader&& other) noexcept
{
    if (this != &other) {
        file = std::move(other.file);
        recordCount = other.recordCount;
        indexOffset = other.indexOffset;
        next = other.next;
        failure = other.failure;
        journal = other.journal;
        journaled = other.journaled;
        std::copy(other.records, other.records + kRecordBlock, records);
        recordBegin = other.recordBegin;
        recordEnd = other.recordEnd;
        recordAt = other.recordAt;
        other.recordCount = other.indexOffset = other.next = 0;
        other.failure = Failure{};
        other.journaled = false;
        other.recordBegin = other.recordEnd = 0;
    }
    return *this;
}

bool Docket::Reader::Open(const String& name)
{
    return Open(name.Text());
}

bool Docket::Reader::Open(const std::string& name)
{
    return Open(name.c_str());
}

bool Docket::Reader::Open(const std::filesystem::path& name)
{
#ifdef _WIN32
    return Open(Utf8Name(name));
#else
    return Open(name.c_str());
#endif
}

bool Docket::Reader::Open(const char* name)
{
    if (file.IsOpen()) {
        file.Close();
    }
    failure = Failure{};
    next = 0;
    journaled = false;
    file.Open(name, Access::ReadOnly);
    if (!file.IsOpen()) {
        failure = OpenFailure(file);
        return false;
    }
    const FileOffset length = file.Tell();
    if (length == 0) {
        recordCount = 0;
        indexOffset = kHeaderSize;
        return true;
    }
    failure.fileLength = length;
    if (length < 0 || !ReadHeader(file, recordCount, indexOffset)) {
        failure = StreamFailure(file, Reason::ShortHeader, length);
    } else {
        // The same state as a ReadOnly Docket shows: the one after the
        // commit whose journal the header is bound to.
        const int found = FindJournal(file, length, recordCount, indexOffset, journal);
        if (found < 0) {
            failure = StreamFailure(file, Reason::None, length);
        } else if (found > 0) {
            journaled = true;
            recordCount = journal.newCount;
            indexOffset = journal.newOffset;
        }
    }
    if (failure.reason != Reason::None || !Rewind()) {
        file.Close();
        return false;
    }
    return true;
}

bool Docket::Reader::Rewind()
{
    next = 0;
    if (!file.IsOpen()) {
        return false;
    }
    file.ClearMarks();
    recordBegin = recordEnd = 0;
    recordAt = journal.body;
    // An image holds the entries the table had before the commit; those
    // appended after them are read from the table.
    const bool image = journaled && journal.kind == kImage && journal.baseCount > 0;
    file.Seek(image ? journal.body : static_cast<FileOffset>(indexOffset));
    if (file.Failed()) {
        failure = StreamFailure(file, Reason::None, failure.fileLength);
        return false;
    }
    failure = {Reason::None, 0, failure.fileLength};
    return true;
}

bool Docket::Reader::ReadRecords()
{
    const FileOffset bodyEnd = journal.end - static_cast<FileOffset>(kTrailerSize);
    const auto want = static_cast<std::size_t>(std::min<FileOffset>(bodyEnd - recordAt, kRecordBlock));
    // The table is read on from where it was.
    const FileOffset back = file.Tell();
    file.Seek(recordAt);
    const bool read = file.Read(records, want) == want;
    file.Seek(back);
    if (!read || file.Failed()) {
        failure = StreamFailure(file, Reason::ShortTable, failure.fileLength);
        return false;
    }
    recordAt += static_cast<FileOffset>(want);
    recordBegin = 0;
    recordEnd = want;
    return true;
}

bool Docket::Reader::Next(RecordInfo& entry)
{
    if (next >= recordCount || !file.IsOpen()) {
        return false;
    }
    if (failure.reason != Reason::None) {
        return false;
    }
    if (journaled && journal.kind == kImage && next == journal.baseCount && next > 0) {
        file.Seek(static_cast<FileOffset>(TableEnd(next, indexOffset)));
    }
    RecordInfo read;
    if (!ReadEntry(file, read)) {
        failure = StreamFailure(file, Reason::ShortTable, failure.fileLength);
        return false;
    }
    if (journaled && journal.kind == kRecords) {
        // The records name entries in ascending order: the next one is
        // either this entry's or a later one's.
        if (recordBegin == recordEnd && recordAt < journal.end - static_cast<FileOffset>(kTrailerSize) &&
            !ReadRecords()) {
            return false;
        }
        if (recordBegin < recordEnd && Decode(records + recordBegin) == next) {
            read = {Decode(records + recordBegin + 4), Decode(records + recordBegin + 8)};
            recordBegin += kRecordSize;
        }
    }
    entry = read;
    ++next;
    return true;
}

void Docket::Reader::Close()
{
    if (file.IsOpen()) {
        file.Close();
    }
}

}  // namespace keyrow
