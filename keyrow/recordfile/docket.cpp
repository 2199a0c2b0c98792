#include "keyrow/recordfile/docket.hpp"

#include <atomic>
#include <cstddef>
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

Docket::Docket() : emptyText(""), generation(nextGeneration.fetch_add(1, std::memory_order_relaxed)) {}

void Docket::Renew()
{
    generation = nextGeneration.fetch_add(1, std::memory_order_relaxed);
}

Docket::Docket(const String& name) : Docket()
{
    Open(name);
}

Docket::~Docket() = default;

void Docket::Open(const String& name, Access access)
{
    if (file.IsOpen()) {
        Close();
    }
    file.Open(name.Text(), access);
    dirty = false;
    rewrite = false;
    if (!file.IsOpen()) {
        return;
    }
    // A position that cannot be told counts as a failed seek.
    FileOffset length = file.Tell();
    if (length == 0) {
        ShowEmpty();
        if (file.IsWritable()) {
            WriteNewHeader();
        }
    } else if (length > 0) {
        try {
            Load();
        } catch (...) {
            // No Docket stays open over a table it could not load.
            file.Close();
            throw;
        }
    }
    if (length < 0 || file.EndOfInput() || file.Failed()) {
        file.Close();
    }
}

void Docket::ShowEmpty()
{
    recordCount = committedCount = 0;
    indexOffset = committedOffset = kHeaderSize;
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

void Docket::Load()
{
    file.Seek(0);
    std::uint32_t count = 0;
    std::uint32_t offset = 0;
    if (!ReadPair(file, count, offset)) {
        return;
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

}  // namespace keyrow
