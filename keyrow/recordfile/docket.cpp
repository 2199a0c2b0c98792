// Docket: open, load, set, append, commit, and the entries by number. The
// journal (finding, overlaying, settling) is in journal.cpp, the reasons of
// failures in failure.cpp, Docket::Reader in reader.cpp, and the byte
// layouts in detail/format.hpp.
//
// States, and the function of each transition:
//
//   closed     no file. Open -> clean, or unsettled (a journal found that
//              could not be applied), or closed (refused, or did not load).
//   clean      open, nothing to commit, the file's header and table (or the
//              journal the file ends in) hold the state shown. Set, Append
//              -> dirty; Close -> closed.
//   dirty      changes in memory alone. Commit -> committing; Close commits,
//              then -> closed.
//   committing inside Commit: the new entries, the journal and its trailer
//              written and synced, then the changes in place. A failure
//              before the journal is durable -> dirty (the file cut back);
//              after -> clean, or unsettled when writing in place failed.
//   unsettled  open, the journal durable but not known to be applied in
//              place. Commit and Close settle it first (-> clean);
//              Set and Append -> dirty, still unsettled.
//
// Invariants (Verify tells the first that does not hold):
//
//   1. A closed Docket is neither unsettled nor unsynced.
//   2. While open, the index holds exactly the keys 0 to recordCount - 1;
//      last is the element of recordCount - 1 and committedLast that of
//      committedCount - 1 (end() for none).
//   3. committedCount <= recordCount, and indexOffset == committedOffset.
//   4. A Docket that is not dirty has recordCount == committedCount and no
//      numbers noted; one not open for writing is never dirty.
//   5. The numbers noted are below committedCount, and never more than
//      changedCapacity, which is never more than committedCount; while
//      changedRising is set, each is greater than the one before.
//   6. unsettled and unsynced are never both set; either names the journal
//      of the committed header (its header after is committedCount,
//      committedOffset).
//   7. When fileEnd is known, ownedFrom <= fileEnd, and a table of entries
//      ends at or before ownedFrom: nothing that a commit writes after the
//      table lands on it.
//   8. spareFrom <= committedOffset, and spare space (spareFrom below the
//      table) begins after the header.
#include "keyrow/recordfile/docket.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <utility>

#include "keyrow/recordfile/detail/format.hpp"

namespace keyrow {
namespace {

using detail::kEntrySize;
using detail::kHeaderSize;
using detail::kRecordSize;

// How far past its spare space's start plus twice its table a file may run
// before a commit in place above that space gives the rest back.
constexpr std::uint64_t kTrimSlack = 4096;

// Entries read at once while loading: 32 KiB, so that a large table costs
// few reads and little copying through the stream's own buffer.
constexpr std::uint32_t kBlockEntries = 4096;

// How many elements ahead of a walk that writes a table their memory is
// asked for.
constexpr std::uintptr_t kWalkAhead = 256;

// The block that commits write through from the stack: a whole number of
// records and of entries, near 32 KiB.
constexpr std::size_t kStackBlock = std::size_t{1365} * 24;

// Puts blocks of bytes out at the stream's position through a buffer of
// 32 KiB on the stack, adding each to a checksum when there is one: the one
// writer of a commit's new entries, records, images and new tables.
//
// A whole table is streamed instead: blocks of kStreamBlock bytes from the
// heap (the stack's when those cannot be had), each one started on its way
// to the disk as soon as it is written, so that the disk writes the table
// while the rest of it is still being encoded, and the sync after it has
// little left to wait for. Larger writes also leave the page cache with
// larger pieces of memory, which the disk takes in fewer requests.
class SummedWriter {
public:
    static constexpr std::size_t kStreamBlock = std::size_t{1} << 20;

    // cppcheck-suppress uninitMemberVar ; only the bytes filled are ever written
    SummedWriter(FileStream& to, detail::Checksum* summed, bool streamed = false)
        : file(to), sum(summed), streaming(streamed)
    {
        if (streamed) {
            heap.reset(new (std::nothrow) unsigned char[kStreamBlock]);
            if (heap) {
                at = heap.get();
                capacity = kStreamBlock;
            }
        }
    }
    SummedWriter(const SummedWriter&) = delete;
    SummedWriter& operator=(const SummedWriter&) = delete;

    // Room for size more bytes (at most kRecordSize), to be filled before
    // the next call; the block is written out first when it is full.
    unsigned char* Room(std::size_t size)
    {
        if (used + size > capacity) {
            Flush();
        }
        unsigned char* room = at + used;
        used += size;
        return room;
    }

    // Writes out what is held; false when a write failed.
    bool Finish()
    {
        Flush();
        return !file.Failed();
    }

private:
    void Flush()
    {
        if (sum != nullptr) {
            sum->Add(at, used);
        }
        const FileOffset from = file.Tell();
        file.Write(at, used);
        if (streaming) {
            file.StartWriteOut(from, static_cast<FileOffset>(used));
        }
        used = 0;
    }

    FileStream& file;
    detail::Checksum* sum;
    bool streaming;
    unsigned char block[kStackBlock];
    std::unique_ptr<unsigned char[]> heap;
    unsigned char* at = block;
    std::size_t capacity = sizeof block;
    std::size_t used = 0;
};

FileOffset TableEnd(std::uint32_t count, std::uint32_t offset)
{
    return static_cast<FileOffset>(detail::TableEnd({count, offset}));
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
// In position-independent code a thread's own variable is found by a call
// into the dynamic linker, each time, unless it sits in the block of
// thread storage laid out when the program starts; a note this small fits
// there even when the library is loaded later, and the call would cost an
// Entry loop a third of its time.
#if defined(__GNUC__) && defined(__ELF__)
#define KEYROW_STARTUP_TLS __attribute__((tls_model("initial-exec")))
#else
#define KEYROW_STARTUP_TLS
#endif
KEYROW_STARTUP_TLS thread_local EntryNote entryNote{0, 0, {}};

// Entry's search when the note does not lead to number: kept apart, so that
// the note's step, which an Entry loop takes every time, needs no more
// registers than it uses.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
const Docket::RecordInfo*
FindAndNote(const Docket::Index& index, std::uint64_t generation, std::uint32_t number)
{
    const Docket::Index::const_iterator at = index.find(number);
    if (at == index.end()) {
        return nullptr;
    }
    entryNote = {generation, number, at};
    return &at->data;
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

bool Docket::ReadHeader(FileStream& file, std::uint32_t& count, std::uint32_t& offset)
{
    file.Seek(0);
    unsigned char bytes[kHeaderSize];
    if (file.Read(bytes, sizeof bytes) != sizeof bytes) {
        return false;
    }
    const detail::Header header = detail::DecodeHeader(bytes);
    count = header.count;
    offset = header.offset;
    return true;
}

bool Docket::ReadEntry(FileStream& file, RecordInfo& entry)
{
    unsigned char bytes[kEntrySize];
    if (file.Read(bytes, sizeof bytes) != sizeof bytes) {
        return false;
    }
    detail::DecodeEntry(bytes, entry.word0, entry.word1);
    return true;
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
    spareFrom = other.spareFrom;
    journal = other.journal;
    unsettled = other.unsettled;
    unsynced = other.unsynced;
    changed = std::move(other.changed);
    changedCount = other.changedCount;
    changedRising = other.changedRising;
    changedCapacity = other.changedCapacity;
    failure = other.failure;
    // The elements keep their name, so that a thread's note of one holds
    // for this Docket; other's index is a new, empty one.
    generation = other.generation;
    other.Renew();
    other.recordCount = other.indexOffset = 0;
    other.committedCount = other.committedOffset = 0;
    other.dirty = other.rewrite = other.unsettled = other.unsynced = false;
    other.last = other.committedLast = other.index.end();
    other.fileEnd = other.ownedFrom = 0;
    other.spareFrom = 0;
    other.journal = detail::Journal{};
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
    unsynced = false;
    failure = Failure{};
    if (!file.IsOpen()) {
        failure = OpenFailure(file);
        return;
    }
    // A position that cannot be told counts as a failed seek.
    const FileOffset length = file.Tell();
    if (length < 0) {
        failure = StreamFailure(file, Reason::None, length);
    } else if (length == 0) {
        ShowEmpty();
        failure.fileLength = 0;
        if (file.IsWritable()) {
            WriteNewHeader();
            fileEnd = ownedFrom = kHeaderSize;
            if (file.Failed()) {
                failure = StreamFailure(file, Reason::None, 0);
            }
        }
    } else {
        try {
            failure = Load(length);
        } catch (...) {
            // No Docket stays open over a table it could not load. Only
            // an entry that cannot be allocated throws here.
            failure = {Reason::NoMemory, 0, length};
            file.Close();
            throw;
        }
    }
    if (failure.reason != Reason::None) {
        file.Close();
    }
}

void Docket::ShowEmpty()
{
    recordCount = committedCount = 0;
    indexOffset = committedOffset = spareFrom = kHeaderSize;
    fileEnd = ownedFrom = 0;
    // Appends start at key 0: nothing of an earlier file may stay behind.
    index.Clear();
    Renew();
    last = committedLast = index.end();
}

void Docket::WriteNewHeader()
{
    unsigned char header[kHeaderSize];
    detail::EncodeHeader({recordCount, indexOffset}, header);
    file.Seek(0);
    file.Write(header, sizeof header);
    // Setting the position puts the header out now, so that a full disk
    // shows here, as a failed Open, rather than unseen at Close.
    file.Seek(kHeaderSize);
}

Docket::Failure Docket::Load(FileOffset length)
{
    detail::Header header;
    if (!ReadHeader(file, header.count, header.offset)) {
        return StreamFailure(file, Reason::ShortHeader, length);
    }
    // A journal the header is bound to holds the state of the file: the
    // state after the commit that wrote it, whatever of it was applied.
    detail::Journal found;
    const detail::JournalSearch search = detail::FindJournal(file, length, header, found);
    if (search == detail::JournalSearch::Failed) {
        return StreamFailure(file, Reason::None, length);
    }
    const bool journaled = search == detail::JournalSearch::Found;
    const bool headerSettled = !journaled || header == found.next;
    if (journaled) {
        header = found.next;
    }
    recordCount = committedCount = header.count;
    indexOffset = committedOffset = header.offset;
    spareFrom = journaled && found.spare != 0 ? found.spare : header.offset;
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
            detail::DecodeEntry(entry, stored.word0, stored.word1);
        }
        if (got != want) {
            break;
        }
    }
    committedLast = last;
    if (file.Failed()) {
        return StreamFailure(file, Reason::ShortTable, length);
    }
    fileEnd = ownedFrom = length;
    if (!journaled) {
        return {Reason::None, 0, length};
    }
    bool differs = !headerSettled;
    if (!OverlayJournal(found, differs)) {
        return StreamFailure(file, Reason::ShortTable, length);
    }
    // The trailer shows that what follows the table is the library's own.
    journal = found;
    ownedFrom = TableEnd(header.count, header.offset);
    unsettled = differs;
    // Applied, as far as reading shows: perhaps only in the page cache of a
    // writer that died before its last sync. A journal that changes nothing
    // leaves nothing to make durable.
    unsynced = !differs && !detail::ChangesNothing(found);
    if (unsettled && file.IsWritable() && !SettleJournal()) {
        // The journal stays, and still holds the state shown; Commit and
        // Close apply it again first.
        file.ClearMarks();
    }
    return {Reason::None, 0, length};
}

void Docket::SortChanged()
{
    // Entries are often set in order: then there is nothing to sort, nor
    // any repeat to drop.
    if (changedRising) {
        return;
    }
    std::uint32_t* const begin = changed.get();
    if (!std::is_sorted(begin, begin + changedCount)) {
        std::sort(begin, begin + changedCount);
    }
    changedCount = static_cast<std::size_t>(std::unique(begin, begin + changedCount) - begin);
    changedRising = true;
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
    // The first number noted starts a rising run whatever came before.
    changedRising = changedCount == 0 || (changedRising && changed[changedCount - 1] < number);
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

bool Docket::WriteEntries(std::uint32_t first, std::uint32_t end, Index::const_iterator from,
                          detail::Checksum* sum)
{
    // More than the stack's block: a table, streamed.
    SummedWriter out(file, sum, std::uint64_t{kEntrySize} * (end - first) > kStackBlock);
    std::uintptr_t before = from == index.end() ? 0 : reinterpret_cast<std::uintptr_t>(&*from);
    for (std::uint32_t i = first; i < end; ++i, ++from) {
        if (from == index.end() || from->key != i) {
            out.Finish();
            return false;  // the index lost an entry: nothing sound to write
        }
        // The walk waits on memory for each element. Those loaded or
        // appended in order lie a steady distance apart, so the one
        // kWalkAhead steps on is asked for now, far enough ahead to have
        // arrived when the walk gets there; where they lie scattered, the
        // line fetched is one that nobody reads.
        const auto here = reinterpret_cast<std::uintptr_t>(&*from);
        detail::Fetch(here + kWalkAhead * (here - before));
        before = here;
        detail::EncodeEntry(from->data.word0, from->data.word1, out.Room(kEntrySize));
    }
    return out.Finish();
}

bool Docket::WriteRecords(detail::Checksum& sum)
{
    SummedWriter out(file, &sum);
    for (std::size_t i = 0; i < changedCount; ++i) {
        const RecordInfo* entry = index.Lookup(changed[i]);
        if (entry == nullptr) {
            out.Finish();
            return false;
        }
        detail::EncodeRecord(changed[i], entry->word0, entry->word1, out.Room(kRecordSize));
    }
    return out.Finish();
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
    // was not applied in place must be before this one may overwrite it,
    // and one applied perhaps only in the page cache must be synced.
    file.ClearMarks();
    if (unsettled && !SettleJournal()) {
        return false;
    }
    if (unsynced) {
        if (!file.Sync()) {
            return false;
        }
        unsynced = false;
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
    const FileOffset liveEnd = TableEnd(committedCount, committedOffset);
    // In place, the table must lie after the header and be followed only
    // by the library's bytes (or nothing), since appended entries and the
    // journal go there.
    const bool inPlace = committedOffset >= kHeaderSize && ownedFrom == liveEnd;
    detail::Journal next;
    next.base = {committedCount, committedOffset};
    next.next.count = recordCount;
    next.kind = detail::JournalKind::Records;
    std::uint32_t firstNew = committedCount;
    Index::const_iterator from = committedCount == 0 ? index.begin() : std::next(committedLast);
    if (inPlace) {
        next.next.offset = committedOffset;
        next.fresh = liveEnd;
        SortChanged();
        // An image of the table costs 8 bytes an entry, records 12 a change.
        if (rewrite ||
            (changedCount > 0 && 3 * std::uint64_t{changedCount} >= 2 * std::uint64_t{committedCount})) {
            next.kind = detail::JournalKind::Image;
            // Most of the table changes: writing it whole once, where the
            // header can be switched to it, costs half an image's writes.
            const FileOffset place = NewTablePlace();
            if (place >= 0) {
                return CommitNewTable(place);
            }
        }
        // Every trailer names the spare space, so that no failure at any
        // point loses it.
        next.spare = spareFrom < committedOffset ? spareFrom : 0;
    } else {
        // The whole table goes after the file's last byte; the old one is
        // left where it is.
        if (ownedFrom > FileOffset{0xFFFFFFFF}) {
            // No index offset reaches that far; nothing is written.
            failure = {Reason::PastOffsetLimit, 0, -1};
            return false;
        }
        next.next.offset = static_cast<std::uint32_t>(ownedFrom);
        next.fresh = ownedFrom;
        firstNew = 0;
        from = index.begin();
    }
    const FileOffset newEnd = TableEnd(recordCount, next.next.offset);
    std::uint64_t bodySize = 0;
    if (next.kind == detail::JournalKind::Image) {
        bodySize = std::uint64_t{kEntrySize} * committedCount;
    } else if (inPlace) {
        bodySize = std::uint64_t{kRecordSize} * changedCount;
    }
    const auto journalSize = static_cast<FileOffset>(bodySize + detail::kTrailerSize);
    // The journal ends the file, so that the next Open finds its trailer;
    // it takes the place of the last one when that is large enough.
    next.body = std::max({newEnd, ownedFrom, fileEnd - journalSize});
    next.end = next.body + journalSize;

    // 1: the new entries, the journal and its trailer, durable before
    // anything in place changes.
    detail::Checksum sum;
    file.Seek(next.fresh);
    bool written = WriteEntries(firstNew, recordCount, from, &sum);
    file.Seek(next.body);
    if (next.kind == detail::JournalKind::Image) {
        written = written && WriteEntries(0, committedCount, index.begin(), &sum);
    } else if (inPlace) {
        written = written && WriteRecords(sum);
    }
    if (written) {
        detail::WriteTrailer(file, next, sum);
    }
    if (!written || file.Failed() || !file.Sync()) {
        // The failure is the first call's, not one of tidying up after it.
        failure = StreamFailure(file, Reason::None, -1);
        CutBack(written ? detail::TrailerAt(next) : -1);
        return false;
    }
    journal = next;
    unsettled = true;
    fileEnd = next.end;
    ownedFrom = newEnd;
    if (!inPlace) {
        spareFrom = next.next.offset;
    }
    committedCount = recordCount;
    committedOffset = indexOffset = next.next.offset;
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
    TrimPastBound();
    return true;
}

FileOffset Docket::NewTablePlace() const
{
    const std::uint64_t size = std::uint64_t{kEntrySize} * recordCount;
    const FileOffset liveEnd = TableEnd(committedCount, committedOffset);
    FileOffset place = -1;
    if (static_cast<std::uint64_t>(committedOffset - spareFrom) >= size) {
        place = spareFrom;
    } else if (static_cast<std::uint64_t>(liveEnd - spareFrom) <= size) {
        // The new table then ends within the spare space's start plus
        // twice its size: the bound the file keeps.
        place = liveEnd;
    }
    if (place > FileOffset{0xFFFFFFFF}) {
        return -1;  // no index offset reaches it: the table stays in place
    }
    return place;
}

bool Docket::CommitNewTable(FileOffset at)
{
    const auto offset = static_cast<std::uint32_t>(at);
    const detail::Header before{committedCount, committedOffset};
    const FileOffset liveEnd = TableEnd(committedCount, committedOffset);
    const FileOffset newEnd = TableEnd(recordCount, offset);
    // 1: the whole table where nothing live lies, durable before anything
    // names it. No checksum: its trailer is written only after the sync.
    file.Seek(at);
    if (!WriteEntries(0, recordCount, index.begin(), nullptr) || !file.Sync()) {
        failure = StreamFailure(file, Reason::None, -1);
        CutBack(-1);
        return false;
    }
    fileEnd = std::max(fileEnd, newEnd);
    // 2: a trailer naming the switch, then the header (one sector), and
    // the sync: the commit point. The trailer lets an Open that finds the
    // old header finish the switch, and one that finds the new header only
    // in the page cache sync it before writing over anything.
    detail::Journal next;
    next.base = before;
    next.next = {recordCount, offset};
    next.fresh = at;
    next.kind = detail::JournalKind::Table;
    // Placed at the spare space's start, none is left below the table.
    next.spare = offset == spareFrom ? 0 : spareFrom;
    next.body = std::max({newEnd, liveEnd, fileEnd - static_cast<FileOffset>(detail::kTrailerSize)});
    next.end = next.body + static_cast<FileOffset>(detail::kTrailerSize);
    file.Seek(next.body);
    detail::WriteTrailer(file, next, detail::Checksum{});
    unsigned char header[kHeaderSize];
    detail::EncodeHeader(next.next, header);
    file.Seek(0);
    file.Write(header, sizeof header);
    if (file.Failed() || !file.Sync()) {
        failure = StreamFailure(file, Reason::None, -1);
        // The old header goes back first: the new one may have reached the
        // disk, and the new table must stay until it is known not to have.
        file.ClearMarks();
        detail::EncodeHeader(before, header);
        file.Seek(0);
        file.Write(header, sizeof header);
        if (!file.Failed() && file.Sync()) {
            CutBack(detail::TrailerAt(next));
        } else {
            file.ClearMarks();
            fileEnd = -1;
        }
        return false;
    }
    journal = next;
    fileEnd = std::max(fileEnd, next.end);
    ownedFrom = newEnd;
    if (next.spare == 0) {
        spareFrom = offset;
    }
    committedCount = recordCount;
    committedOffset = indexOffset = offset;
    committedLast = last;
    dirty = false;
    rewrite = false;
    changedCount = 0;
    // 3: the trailer bound to the new header alone, not synced, as a
    // settled commit leaves it. Lost or torn, it leaves the one before,
    // which gives the same state.
    RewriteSettledTrailer(next);
    return true;
}

bool Docket::WriteQuietTrailer(FileOffset at)
{
    detail::Journal quiet;
    quiet.base = quiet.next = {committedCount, committedOffset};
    quiet.fresh = TableEnd(committedCount, committedOffset);
    quiet.body = at;
    quiet.spare = spareFrom < committedOffset ? spareFrom : 0;
    quiet.end = at + static_cast<FileOffset>(detail::kTrailerSize);
    file.Seek(at);
    detail::WriteTrailer(file, quiet, detail::Checksum{});
    // Put out now, while the position is set.
    file.Seek(quiet.end);
    if (file.Failed()) {
        file.ClearMarks();
        return false;
    }
    journal = quiet;
    fileEnd = std::max(fileEnd, quiet.end);
    return true;
}

void Docket::CutBack(FileOffset spoilAt)
{
    // Every byte from ownedFrom on is the library's, and the journal
    // before this commit is settled: the file is cut back there, so that
    // the next Open finds after the table nothing it would have to take
    // for its owner's (and move the table past), and a trailer written
    // whole but not known to be durable goes with the rest. Spare space
    // below the table is known only from a trailer, which is written back.
    // Where the cut fails, a trailer written whole is spoilt instead, as
    // far as a failing file lets it be.
    file.ClearMarks();
    if (file.Truncate(ownedFrom)) {
        fileEnd = ownedFrom;
        const bool quiet = spareFrom < committedOffset && WriteQuietTrailer(ownedFrom);
        if (spoilAt >= 0 || quiet) {
            file.Sync();
        }
    } else {
        if (spoilAt >= 0) {
            file.ClearMarks();
            file.Seek(spoilAt);
            const unsigned char spoilt[8] = {};
            file.Write(spoilt, sizeof spoilt);
            file.Sync();
        }
        fileEnd = -1;
    }
}

void Docket::TrimPastBound()
{
    // Only above spare space can a commit in place leave the file past its
    // bound: the journal after a table that begins up to a table's size
    // above the spare space. The settled trailer at the end covers no body,
    // so a new one right after the table may be written before the cut.
    const std::uint64_t size = std::uint64_t{kEntrySize} * committedCount;
    const FileOffset bound = static_cast<FileOffset>(spareFrom + 2 * size + kTrimSlack);
    if (spareFrom == committedOffset || unsettled || fileEnd < 0 || fileEnd <= bound ||
        !detail::ChangesNothing(journal)) {
        return;
    }
    const FileOffset liveEnd = TableEnd(committedCount, committedOffset);
    const FileOffset end = fileEnd;
    if (WriteQuietTrailer(liveEnd) && file.Truncate(journal.end)) {
        fileEnd = journal.end;
    } else {
        file.ClearMarks();
        fileEnd = end;
    }
}

void Docket::Close()
{
    if (dirty && file.IsWritable()) {
        Commit();
    } else if (unsettled && file.IsWritable()) {
        SettleJournal();
    }
    file.Close();
    // What is left to settle is the file's, found again by the next Open.
    unsettled = unsynced = false;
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
    if (note.generation == generation) {
        Index::const_iterator at = note.at;
        if (note.number + 1 == number) {
            ++at;
        } else if (number + 1 == note.number) {
            --at;
        } else if (note.number != number) {
            return FindAndNote(index, generation, number);
        }
        if (at != index.end() && at->key == number) {
            note.number = number;
            note.at = at;
            return &at->data;
        }
    }
    return FindAndNote(index, generation, number);
}

// A program that uses NoEntry by reference imports it from the DLL on
// Windows, so the library defines it, though C++17 needs no definition.
#ifdef _WIN32
constexpr std::uint32_t Docket::NoEntry;
#endif

int Docket::Verify() const
{
    if (!IsOpen()) {
        return unsettled || unsynced ? 1 : 0;
    }
    std::uint32_t expected = 0;
    Index::const_iterator atLast = index.end();
    Index::const_iterator atCommitted = index.end();
    for (auto at = index.begin(); at != index.end(); ++at, ++expected) {
        if (at->key != expected) {
            return 2;
        }
        if (expected + 1 == recordCount) {
            atLast = at;
        }
        if (expected + 1 == committedCount) {
            atCommitted = at;
        }
    }
    if (expected != recordCount || atLast != last || atCommitted != committedLast) {
        return 2;
    }
    if (committedCount > recordCount || indexOffset != committedOffset) {
        return 3;
    }
    if ((!dirty && (recordCount != committedCount || changedCount != 0 || rewrite)) ||
        (dirty && !file.IsWritable())) {
        return 4;
    }
    if (changedCount > changedCapacity || changedCapacity > committedCount ||
        !std::all_of(changed.get(), changed.get() + changedCount,
                     [this](std::uint32_t number) { return number < committedCount; }) ||
        (changedRising && changedCount > 0 &&
         std::adjacent_find(changed.get(), changed.get() + changedCount, std::greater_equal<>()) !=
             changed.get() + changedCount)) {
        return 5;
    }
    if ((unsettled && unsynced) ||
        ((unsettled || unsynced) && journal.next != detail::Header{committedCount, committedOffset})) {
        return 6;
    }
    if (spareFrom > committedOffset || (spareFrom < committedOffset && spareFrom < kHeaderSize)) {
        return 8;
    }
    if (fileEnd >= 0 && (ownedFrom > fileEnd ||
                         (committedCount > 0 && TableEnd(committedCount, committedOffset) > ownedFrom))) {
        return 7;
    }
    return 0;
}

}  // namespace keyrow
