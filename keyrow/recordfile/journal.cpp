// A commit's journal: its checksum, finding it at the end of a file, the
// cursor over its body, and, for the Docket, putting it over the index
// (OverlayJournal) and applying it in place (SettleJournal).
#include "keyrow/recordfile/detail/journal.hpp"

#include <algorithm>

#include "keyrow/recordfile/docket.hpp"

namespace keyrow {
namespace detail {
namespace {

constexpr std::uint64_t kMultiplier = 0x9e3779b97f4a7c15;

}  // namespace

void Checksum::Add(const unsigned char* bytes, std::size_t size)
{
    std::size_t i = 0;
    if (halfWord && size >= 4) {
        Mix(pending | static_cast<std::uint64_t>(Decode32(bytes)) << 32);
        halfWord = false;
        i = 4;
    }
    for (; i + 8 <= size; i += 8) {
        Mix(Decode64(bytes + i));
    }
    if (i + 4 <= size) {
        pending = Decode32(bytes + i);
        halfWord = true;
    }
}

std::uint64_t Checksum::Value() const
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

void Checksum::Mix(std::uint64_t word)
{
    std::uint64_t& lane = lanes[words++ & 3];
    lane = (lane ^ word) * kMultiplier;
    lane ^= lane >> 29;
}

JournalSearch FindJournal(FileStream& file, FileOffset length, const Header& header, Journal& found)
{
    if (length < static_cast<FileOffset>(kHeaderSize + kTrailerSize)) {
        return JournalSearch::None;
    }
    const FileOffset trailerAt = length - static_cast<FileOffset>(kTrailerSize);
    unsigned char trailer[kTrailerSize];
    file.Seek(trailerAt);
    if (file.Read(trailer, sizeof trailer) != sizeof trailer) {
        // The file shrank under the Docket: nothing is found then, and the
        // load goes on to fail or not on its own.
        if (file.EndOfInput()) {
            file.ClearMarks();
            return JournalSearch::None;
        }
        return JournalSearch::Failed;
    }
    Journal journal;
    if (!DecodeTrailer(trailer, length, journal)) {
        return JournalSearch::None;
    }
    const bool bound = header == journal.base || header == journal.next;
    const std::uint64_t newEnd = TableEnd(journal.next);
    const std::uint64_t baseEnd = TableEnd(journal.base);
    const auto body = static_cast<std::uint64_t>(journal.body);
    const auto fresh = static_cast<std::uint64_t>(journal.fresh);
    const auto summedEnd = static_cast<std::uint64_t>(trailerAt);
    if (!bound || journal.next.offset < kHeaderSize || fresh > newEnd || newEnd > body || body > summedEnd) {
        return JournalSearch::None;
    }
    // In place: the same offset, entries appended after the table before.
    // Moved: the whole table is new, after the one before, and there is no
    // body.
    const bool inPlace = journal.base.offset == journal.next.offset &&
                         journal.next.count >= journal.base.count && fresh == baseEnd;
    const bool moved =
        fresh == journal.next.offset && (journal.next.offset >= baseEnd || journal.base.count == 0);
    const std::uint64_t bodySize = summedEnd - body;
    // A new table elsewhere than the one before, overlapping neither it nor
    // the header, synced before its trailer was written: the sync, not the
    // checksum, vouches for its entries.
    const bool newTable = journal.kind == JournalKind::Table;
    const bool apart =
        journal.next.offset != journal.base.offset && journal.next.offset >= kHeaderSize &&
        fresh == journal.next.offset &&
        (newEnd <= journal.base.offset || journal.next.offset >= baseEnd || journal.base.count == 0);
    if (newTable) {
        if (!apart || bodySize != 0) {
            return JournalSearch::None;
        }
    } else if (journal.kind == JournalKind::Records) {
        if (bodySize % kRecordSize != 0 || (!inPlace && bodySize != 0)) {
            return JournalSearch::None;
        }
    } else if (!inPlace || bodySize != std::uint64_t{kEntrySize} * journal.base.count) {
        return JournalSearch::None;
    }
    if (!newTable && !inPlace && !moved) {
        return JournalSearch::None;
    }
    // Spare space lies between the header and a table of the library's; a
    // table moved past its owner's bytes has none below it.
    if (journal.spare != 0 &&
        ((!inPlace && !newTable) || journal.spare < kHeaderSize || journal.spare >= journal.next.offset)) {
        return JournalSearch::None;
    }

    // The checksum covers the new entries, the body and the trailer; the
    // records must name entries of the table before, in ascending order.
    Checksum sum;
    unsigned char block[std::size_t{1365} * 24];
    const struct {
        std::uint64_t from;
        std::uint64_t to;
    } parts[] = {{fresh, newTable ? fresh : newEnd}, {body, summedEnd}};
    std::uint64_t next = 0;
    for (const auto& part : parts) {
        const bool records = part.from == body && journal.kind == JournalKind::Records;
        file.Seek(static_cast<FileOffset>(part.from));
        for (std::uint64_t at = part.from; at < part.to;) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(part.to - at, sizeof block));
            if (file.Read(block, want) != want) {
                if (file.EndOfInput()) {
                    file.ClearMarks();
                    return JournalSearch::None;
                }
                return JournalSearch::Failed;
            }
            sum.Add(block, want);
            for (std::size_t r = 0; records && r < want; r += kRecordSize) {
                const std::uint32_t number = Decode32(block + r);
                if (number < next || number >= journal.base.count) {
                    return JournalSearch::None;
                }
                next = std::uint64_t{number} + 1;
            }
            at += want;
        }
    }
    sum.Add(trailer, kTrailerSummed);
    if (sum.Value() != TrailerChecksum(trailer)) {
        return JournalSearch::None;
    }
    found = journal;
    return JournalSearch::Found;
}

bool ChangesNothing(const Journal& journal)
{
    return journal.base == journal.next && journal.fresh == static_cast<FileOffset>(TableEnd(journal.next)) &&
           journal.body == TrailerAt(journal);
}

Journal SettledJournal(const Journal& journal)
{
    Journal settled = journal;
    settled.base = journal.next;
    settled.fresh = static_cast<FileOffset>(TableEnd(journal.next));
    settled.body = TrailerAt(journal);
    settled.kind = JournalKind::Records;
    return settled;
}

void WriteTrailer(FileStream& file, const Journal& journal, Checksum sum)
{
    unsigned char trailer[kTrailerSize];
    EncodeTrailer(journal, trailer);
    sum.Add(trailer, kTrailerSummed);
    SealTrailer(sum.Value(), trailer);
    file.Write(trailer, sizeof trailer);
}

void JournalCursor::Start(const Journal& journal)
{
    kind = journal.kind;
    at = journal.body;
    bodyEnd = TrailerAt(journal);
    imageNumber = 0;
    begin = end = 0;
    loaded = failed = false;
}

bool JournalCursor::Ready(FileStream& file)
{
    if (failed || loaded) {
        return loaded;
    }
    const std::size_t step = kind == JournalKind::Records ? kRecordSize : kEntrySize;
    if (begin == end) {
        if (at >= bodyEnd) {
            return false;
        }
        const auto want = static_cast<std::size_t>(std::min<FileOffset>(bodyEnd - at, kBlock));
        // Whatever the stream was reading goes on from where it was.
        const FileOffset back = file.Tell();
        file.Seek(at);
        const bool read = file.Read(block, want) == want && want % step == 0;
        if (back >= 0) {
            file.Seek(back);
        }
        if (!read || file.Failed()) {
            failed = true;
            return false;
        }
        at += static_cast<FileOffset>(want);
        begin = 0;
        end = want;
    }
    if (kind == JournalKind::Records) {
        DecodeRecord(block + begin, number, word0, word1);
    } else {
        number = imageNumber++;
        DecodeEntry(block + begin, word0, word1);
    }
    begin += step;
    loaded = true;
    return true;
}

void JournalCursor::Skip()
{
    loaded = false;
}

}  // namespace detail

bool Docket::OverlayJournal(const detail::Journal& found, bool& differs)
{
    detail::JournalCursor cursor;
    cursor.Start(found);
    Index::iterator at = index.begin();
    for (; cursor.Ready(file); cursor.Skip()) {
        // Records come in ascending order, an image's entries one after
        // the other: mostly the next element.
        if (at == index.end() || at->key != cursor.Number()) {
            at = index.find(cursor.Number());
            if (at == index.end()) {
                return false;
            }
        }
        RecordInfo& stored = at->data;
        differs = differs || stored.word0 != cursor.Word0() || stored.word1 != cursor.Word1();
        stored = {cursor.Word0(), cursor.Word1()};
        ++at;
    }
    return !cursor.Failed();
}

bool Docket::SettleJournal()
{
    file.ClearMarks();
    // Read in large blocks, not through the cursor: an image goes back out
    // as it came in, and records of consecutive numbers in one write.
    const FileOffset bodyEnd = detail::TrailerAt(journal);
    unsigned char in[std::size_t{1365} * 24];
    unsigned char out[sizeof in];
    for (FileOffset at = journal.body; at < bodyEnd && !file.Failed();) {
        const auto want = static_cast<std::size_t>(std::min<FileOffset>(bodyEnd - at, sizeof in));
        file.Seek(at);
        if (file.Read(in, want) != want) {
            return false;
        }
        if (journal.kind == detail::JournalKind::Image) {
            file.Seek(journal.next.offset + (at - journal.body));
            file.Write(in, want);
        }
        for (std::size_t r = 0; journal.kind == detail::JournalKind::Records && r < want;) {
            const std::uint32_t first = detail::Decode32(in + r);
            std::size_t used = 0;
            for (std::uint32_t number = first; r < want && detail::Decode32(in + r) == number; ++number) {
                std::uint32_t named = 0;
                std::uint32_t word0 = 0;
                std::uint32_t word1 = 0;
                detail::DecodeRecord(in + r, named, word0, word1);
                detail::EncodeEntry(word0, word1, out + used);
                used += detail::kEntrySize;
                r += detail::kRecordSize;
            }
            file.Seek(static_cast<FileOffset>(detail::TableEnd({first, journal.next.offset})));
            file.Write(out, used);
        }
        at += static_cast<FileOffset>(want);
    }
    if (file.Failed()) {
        return false;
    }
    if (journal.base != journal.next) {
        unsigned char header[detail::kHeaderSize];
        detail::EncodeHeader(journal.next, header);
        file.Seek(0);
        file.Write(header, sizeof header);
    }
    if (file.Failed() || !file.Sync()) {
        return false;
    }
    unsettled = unsynced = false;
    // The trailer is bound to the new header alone from now on, so that a
    // header put back to the one before the commit is not taken for a
    // commit cut off. Not synced: until this reaches the disk the journal
    // it replaces gives the same state. A write that fails or is torn
    // leaves a trailer that is not valid, which costs space, never state.
    if (!detail::ChangesNothing(journal)) {
        RewriteSettledTrailer(journal);
    }
    return true;
}

void Docket::RewriteSettledTrailer(const detail::Journal& committed)
{
    const detail::Journal settled = detail::SettledJournal(committed);
    file.Seek(detail::TrailerAt(settled));
    detail::WriteTrailer(file, settled, detail::Checksum{});
    // Put out now, while the position is set.
    file.Seek(settled.end);
    if (file.Failed()) {
        file.ClearMarks();
    } else {
        journal = settled;
    }
}

}  // namespace keyrow
