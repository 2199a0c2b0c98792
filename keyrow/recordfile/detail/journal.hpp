// A commit's journal: its checksum, finding a sound one at the end of a
// file, a cursor over its body, and the writing of a trailer. Internal to the library; Docket and
// Docket::Reader hold these as members.
//
//   detail::Journal journal;
//   if (detail::FindJournal(file, length, header, journal) == detail::JournalSearch::Found) {
//       detail::JournalCursor cursor;
//       cursor.Start(journal);
//       while (cursor.Ready(file)) { ... cursor.Number(), cursor.Word0() ...; cursor.Skip(); }
//   }
#ifndef KEYROW_RECORDFILE_DETAIL_JOURNAL_HPP
#define KEYROW_RECORDFILE_DETAIL_JOURNAL_HPP

#include "keyrow/requires.hpp"
#if KEYROW_REQUIREMENTS_MET

#include <cstddef>
#include <cstdint>

#include "keyrow/recordfile/detail/format.hpp"
#include "keyrow/recordfile/file.hpp"

namespace keyrow::detail {

// A 64-bit checksum over 64-bit words (little-endian, a last word of 4
// bytes padded), four lanes at a time so that a multiplication need not
// wait for the one before: it tells a journal written whole from one that
// a crash cut short, lost in part or mixed with an older one, not a
// forgery.
class Checksum {
public:
    // size is a multiple of 4; pieces may be added one after the other.
    void Add(const unsigned char* bytes, std::size_t size);
    std::uint64_t Value() const;

private:
    void Mix(std::uint64_t word);

    std::uint64_t lanes[4] = {0x243f6a8885a308d3, 0x13198a2e03707344, 0xa4093822299f31d0, 0x082efa98ec4e6c89};
    std::uint64_t words = 0;
    std::uint64_t pending = 0;
    bool halfWord = false;
};

enum class JournalSearch {
    None,    // the file ends in no sound journal that the header is bound to
    Found,   // it does
    Failed,  // reading failed: nothing can be told
};

// Whether the file of length bytes ends in the trailer of a sound journal
// that header is bound to (one of the two headers it names), of a shape a
// commit writes, whose records name entries of the table before in
// ascending order, and whose checksum matches; found describes it then.
// Reads the trailer and what its checksum covers, in blocks of 32 KiB on
// the stack. A file that turns out shorter than length gives None.
JournalSearch FindJournal(FileStream& file, FileOffset length, const Header& header, Journal& found);

// Whether applying journal changes nothing: the same header before and
// after, no entries new in the file and no body.
bool ChangesNothing(const Journal& journal);

// The trailer of a journal of no changes bound to journal's new header
// alone, ending the file where journal does: what a settled commit leaves.
Journal SettledJournal(const Journal& journal);

// Writes journal's trailer at the stream's position, its checksum being
// sum's with the trailer's first 48 bytes added.
void WriteTrailer(FileStream& file, const Journal& journal, Checksum sum);

// The body of a journal, one record at a time, read in blocks of its own
// (4 KiB) at the body's place: the stream's position is put back after each
// block, so that a table can be read through the same stream meanwhile. An
// image's entries come as records numbered 0, 1, 2, ...
class JournalCursor {
public:
    // From the first record of journal's body.
    void Start(const Journal& journal);

    // Whether a record is there to be taken, reading the next block when
    // the last is used up: false at the end of the body, and when a read
    // failed (Failed, with the stream's marks set).
    bool Ready(FileStream& file);
    bool Failed() const { return failed; }

    // The record Ready found.
    std::uint32_t Number() const { return number; }
    std::uint32_t Word0() const { return word0; }
    std::uint32_t Word1() const { return word1; }

    // Moves on to the record after it.
    void Skip();

private:
    // A whole number of records and of entries.
    static constexpr std::size_t kBlock = 4080;

    JournalKind kind = JournalKind::Records;
    FileOffset at = 0;
    FileOffset bodyEnd = 0;
    std::uint32_t imageNumber = 0;
    unsigned char block[kBlock] = {};
    std::size_t begin = 0;
    std::size_t end = 0;
    bool loaded = false;
    bool failed = false;
    std::uint32_t number = 0;
    std::uint32_t word0 = 0;
    std::uint32_t word1 = 0;
};

}  // namespace keyrow::detail

#endif  // KEYROW_REQUIREMENTS_MET
#endif  // KEYROW_RECORDFILE_DETAIL_JOURNAL_HPP
