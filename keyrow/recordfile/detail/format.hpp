// The record file's byte layouts, each encoded and decoded side by side:
// the header, an entry, a journal's record and its trailer. Internal to
// the library (Docket, Docket::Reader, compaction); a program reads a record
// file through Docket.
//
//   unsigned char bytes[detail::kHeaderSize];
//   detail::EncodeHeader({count, offset}, bytes);
//   detail::Header header = detail::DecodeHeader(bytes);
//
// Every integer is little-endian, whatever the machine's order.
#ifndef KEYROW_RECORDFILE_DETAIL_FORMAT_HPP
#define KEYROW_RECORDFILE_DETAIL_FORMAT_HPP

#include "keyrow/requires.hpp"
#if KEYROW_REQUIREMENTS_MET

#include <cstddef>
#include <cstdint>

#include "keyrow/recordfile/file.hpp"

namespace keyrow::detail {

inline std::uint32_t Decode32(const unsigned char* bytes)
{
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

inline void Encode32(std::uint32_t value, unsigned char* bytes)
{
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

inline std::uint64_t Decode64(const unsigned char* bytes)
{
    return Decode32(bytes) | static_cast<std::uint64_t>(Decode32(bytes + 4)) << 32;
}

inline void Encode64(std::uint64_t value, unsigned char* bytes)
{
    Encode32(static_cast<std::uint32_t>(value), bytes);
    Encode32(static_cast<std::uint32_t>(value >> 32), bytes + 4);
}

// The header at offset 0: the number of entries, then where the table
// begins.
constexpr std::uint32_t kHeaderSize = 8;

struct Header {
    std::uint32_t count = 0;
    std::uint32_t offset = kHeaderSize;
};

inline bool operator==(const Header& a, const Header& b)
{
    return a.count == b.count && a.offset == b.offset;
}

inline bool operator!=(const Header& a, const Header& b)
{
    return !(a == b);
}

inline void EncodeHeader(const Header& header, unsigned char* bytes)
{
    Encode32(header.count, bytes);
    Encode32(header.offset, bytes + 4);
}

inline Header DecodeHeader(const unsigned char* bytes)
{
    return {Decode32(bytes), Decode32(bytes + 4)};
}

// Where a table of header.count entries at header.offset ends; 64 bits, as
// a table may run on past 4 GiB.
constexpr std::size_t kEntrySize = 8;

inline std::uint64_t TableEnd(const Header& header)
{
    return header.offset + std::uint64_t{kEntrySize} * header.count;
}

// An entry: word0, then word1.
inline void EncodeEntry(std::uint32_t word0, std::uint32_t word1, unsigned char* bytes)
{
    Encode32(word0, bytes);
    Encode32(word1, bytes + 4);
}

inline void DecodeEntry(const unsigned char* bytes, std::uint32_t& word0, std::uint32_t& word1)
{
    word0 = Decode32(bytes);
    word1 = Decode32(bytes + 4);
}

// A journal's record: the entry's number, then the entry.
constexpr std::size_t kRecordSize = 12;

inline void EncodeRecord(std::uint32_t number, std::uint32_t word0, std::uint32_t word1, unsigned char* bytes)
{
    Encode32(number, bytes);
    EncodeEntry(word0, word1, bytes + 4);
}

inline void DecodeRecord(const unsigned char* bytes, std::uint32_t& number, std::uint32_t& word0,
                         std::uint32_t& word1)
{
    number = Decode32(bytes);
    DecodeEntry(bytes + 4, word0, word1);
}

// What a journal's body holds: a record for each entry changed, in
// ascending order of number, or the image of the table before; or, for a
// whole new table made durable before its trailer was written, nothing.
enum class JournalKind : std::uint32_t { Records = 1, Image = 2, Table = 3 };

// A commit's journal as its trailer describes it: the header before and
// after, where its body begins, where the entries new in the file begin
// (appended entries, or a moved table), its kind, where the library's
// spare space below the table begins (0: there is none), and the file's
// end, which the trailer ends.
struct Journal {
    Header base;
    Header next;
    FileOffset body = 0;
    FileOffset fresh = 0;
    JournalKind kind = JournalKind::Records;
    std::uint32_t spare = 0;
    FileOffset end = 0;
};

// The trailer, the last 56 bytes of the file:
//
//   0   8  kJournalMagic
//   8   8  the header before the commit
//   16  8  the header after it
//   24  8  where the body begins (64 bits)
//   32  8  where the entries new in the file begin (64 bits)
//   40  4  the kind (1 records, 2 image, 3 a new table synced before)
//   44  4  where spare space below the table begins, 0 for none
//   48  8  checksum of the new entries, the body and bytes 0 to 47 (of
//          bytes 0 to 47 alone for a new table)
constexpr std::size_t kTrailerSize = 56;
constexpr std::size_t kTrailerSummed = 48;
constexpr unsigned char kJournalMagic[8] = {'k', 'e', 'y', 'r', 'o', 'w', 'J', '1'};

inline FileOffset TrailerAt(const Journal& journal)
{
    return journal.end - static_cast<FileOffset>(kTrailerSize);
}

// Bytes 0 to 47 of journal's trailer; the checksum goes in with
// SealTrailer once they have been added to it.
inline void EncodeTrailer(const Journal& journal, unsigned char* bytes)
{
    for (std::size_t i = 0; i < sizeof kJournalMagic; ++i) {
        bytes[i] = kJournalMagic[i];
    }
    EncodeHeader(journal.base, bytes + 8);
    EncodeHeader(journal.next, bytes + 16);
    Encode64(static_cast<std::uint64_t>(journal.body), bytes + 24);
    Encode64(static_cast<std::uint64_t>(journal.fresh), bytes + 32);
    Encode32(static_cast<std::uint32_t>(journal.kind), bytes + 40);
    Encode32(journal.spare, bytes + 44);
}

inline void SealTrailer(std::uint64_t checksum, unsigned char* bytes)
{
    Encode64(checksum, bytes + kTrailerSummed);
}

// The trailer's fields, for a file that ends at end; false when the mark
// or the kind is not there. Offsets past what a FileOffset holds are
// refused too; whether the spare space fits the table is FindJournal's to
// judge.
inline bool DecodeTrailer(const unsigned char* bytes, FileOffset end, Journal& journal)
{
    for (std::size_t i = 0; i < sizeof kJournalMagic; ++i) {
        if (bytes[i] != kJournalMagic[i]) {
            return false;
        }
    }
    const std::uint32_t kind = Decode32(bytes + 40);
    const std::uint64_t body = Decode64(bytes + 24);
    const std::uint64_t fresh = Decode64(bytes + 32);
    const auto limit = static_cast<std::uint64_t>(end);
    if ((kind != static_cast<std::uint32_t>(JournalKind::Records) &&
         kind != static_cast<std::uint32_t>(JournalKind::Image) &&
         kind != static_cast<std::uint32_t>(JournalKind::Table)) ||
        body > limit || fresh > limit) {
        return false;
    }
    journal.base = DecodeHeader(bytes + 8);
    journal.next = DecodeHeader(bytes + 16);
    journal.body = static_cast<FileOffset>(body);
    journal.fresh = static_cast<FileOffset>(fresh);
    journal.kind = static_cast<JournalKind>(kind);
    journal.spare = Decode32(bytes + 44);
    journal.end = end;
    return true;
}

inline std::uint64_t TrailerChecksum(const unsigned char* bytes)
{
    return Decode64(bytes + kTrailerSummed);
}

}  // namespace keyrow::detail

#endif  // KEYROW_REQUIREMENTS_MET
#endif  // KEYROW_RECORDFILE_DETAIL_FORMAT_HPP
