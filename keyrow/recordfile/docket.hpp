// Docket: a record file held open, its index table in memory, changed in
// memory and made durable by Commit.
//
//   keyrow::Docket docket;                   // closed; owns an empty index
//   keyrow::String name("Test.xxx");
//   docket.Open(name);                       // creates or loads; name is only read
//   if (docket.IsOpen()) {
//       const keyrow::Docket::RecordInfo* e = docket.Entry(0);  // owned by docket
//       std::uint32_t n = docket.Append({7, 8});                // in memory only
//       docket.Set(n, {9, 10});
//       bool durable = docket.Commit();      // all of it on disk, or none
//   }
//   docket.Close();                          // commits what is left, releases the file
//   // ~Docket frees the index and closes a file still open, committing nothing.
//
//   keyrow::Docket reader;
//   reader.Open(name, keyrow::Docket::Access::ReadOnly);  // shared with other readers
//
// File layout (all integers 32-bit little-endian, offsets from the start):
//
//   0            recordCount    number of entries in the index table
//   4            indexOffset    where the index table begins
//   8            -              indexOffset - 8 bytes nobody reads or writes
//   indexOffset  index table    recordCount entries of 8 bytes: word0, word1
//
// A new or empty file receives the header 00 00 00 00 08 00 00 00. A file
// loads when every byte of its header and table can be read; there is no
// magic number, version or checksum. A Docket writes nothing but a new
// file's header and what Commit writes: a file that is only loaded and
// closed, or fails to load, is left as it was to the byte.
//
// Commit never overwrites a byte of the live table, nor any byte outside
// the header and the tables it writes itself: a new table goes after the
// last byte of the file, and only then, once it is durable, the header is
// changed to point at it, in one 8-byte write. A crash or a failure at any
// moment leaves a file that loads as before the commit or as after it.
// Each commit that changes an entry already committed grows the file by
// the size of the table; the old table's bytes are left unused, never
// reclaimed (the library cannot know whether other bytes of the file belong
// to someone). Appended entries alone, while the table ends the file, are
// written right after it.
//
// Failures to open or load are not reported by results or exceptions: the
// Docket stays closed and the caller asks IsOpen. The exceptions of String
// (constructing the Docket) and of the index (an entry that cannot be
// allocated while a table loads) pass through; the file is closed first.
#ifndef KEYROW_RECORDFILE_DOCKET_HPP
#define KEYROW_RECORDFILE_DOCKET_HPP

#include "keyrow/sparse/requires.hpp"
#if KEYROW_REQUIREMENTS_MET

#include <cstdint>

#include "keyrow/recordfile/export.hpp"
#include "keyrow/recordfile/file.hpp"
#include "keyrow/sparse/keyrow.hpp"
#include "keyrow/text/string.hpp"

namespace keyrow {

class KEYROW_RECORDFILE_EXPORT Docket {
public:
    // One index entry; nothing here interprets the words.
    class RecordInfo {
    public:
        std::uint32_t word0 = 0;
        std::uint32_t word1 = 0;
    };

    using Index = Keyrow<RecordInfo, std::uint32_t>;

    // How Open takes the file. ReadWrite: for reading and writing, created
    // when absent, held exclusively. ReadOnly: for reading, never created,
    // shared with other ReadOnly Dockets; no ReadWrite open succeeds while
    // one holds it, and it is refused while a ReadWrite Docket holds it.
    using Access = FileAccess;

    // Never a valid entry number: what Append gives when it cannot append.
    static constexpr std::uint32_t NoEntry = 0xFFFFFFFF;

    // A closed Docket with an empty index. Throws String::Exceptions when
    // its empty text cannot be allocated.
    Docket();

    // The default construction followed by Open(name).
    explicit Docket(const String& name);

    Docket(const Docket&) = delete;
    Docket& operator=(const Docket&) = delete;

    // Frees the index, then closes the file if it is open (a new file's
    // header is written out by then). Commits nothing: changes made since
    // the last Commit are dropped, like a transaction never committed, and
    // the file keeps its last committed state. Call Close (or Commit) to
    // keep them.
    virtual ~Docket();

    // Closes an open file first (committing its changes, as Close does),
    // then opens name with access: ReadWrite (the default) creates it
    // when absent and never truncates it; ReadOnly never creates it and
    // never writes to it. A new or empty file opened ReadWrite receives
    // the header of an empty record file, which is written out before Open
    // returns; opened ReadOnly, an empty file shows as an empty record file
    // and stays empty. Otherwise the header and every entry of the table
    // are read, entry i into the index under key i, in time linear in the
    // table and allocating one element per entry; the table is read in
    // blocks of 32 KiB on the stack. Nothing is reserved on the header's
    // word: a short file fails at its first short read.
    //
    // The Docket stays closed, with the file unchanged, when the file
    // cannot be opened (missing, for ReadOnly; a missing directory, no
    // permission, held by another opener), is no regular file (a
    // directory, a device or a pipe, also through a symbolic link),
    // cannot be sought, or is too short for its header or its table. A new
    // or empty file whose header cannot be written (a full disk) leaves the
    // Docket closed as well, and the file as the refused write left it:
    // empty, since a file system that cannot give the file its first block
    // writes none of the 8 bytes (a write cut short after 1 to 7 bytes,
    // which no ordinary file system makes here, would leave a file that no
    // Open loads until it is emptied). After a failed load RecordCount and IndexOffset show the header when
    // it was read whole, and the index holds the entries read whole before
    // the failure. When an entry cannot be allocated the Pointer exception
    // of the index passes on, with the file closed.
    //
    // Once a header has been read, or an empty file found, the index of an
    // earlier file is emptied, so that loading stays linear and only this file's
    // entries are reported. When no header could be read, RecordCount,
    // IndexOffset and the index keep what they held.
    void Open(const String& name, Access access = Access::ReadWrite);

    // Replaces entry number with a copy of entry when number is below
    // RecordCount, or appends it (as Append) when number is RecordCount;
    // changes the index in memory only, until Commit. False, changing
    // nothing, for a larger number, a Docket not open ReadWrite, or no
    // storage for an appended entry. Constant time for the first entry
    // and the last, for an append, and next to the number found last;
    // otherwise logarithmic in the number of entries.
    bool Set(std::uint32_t number, const RecordInfo& entry);

    // Appends a copy of entry in memory and gives its number, the old
    // RecordCount, which grows by one. Allocates one element of the index,
    // owned by the Docket; constant time. NoEntry, changing nothing, when
    // the Docket is not open ReadWrite, holds 4,294,967,295 entries
    // already, or the element cannot be allocated.
    std::uint32_t Append(const RecordInfo& entry);

    // Whether Set or Append changed something that no Commit has made
    // durable yet.
    bool IsDirty() const { return dirty; }

    // Makes every change so far durable: true only once the new table and
    // the header that points at it are on stable storage, or when there
    // was nothing to commit. Writes the whole table after the end of the
    // file (entries appended alone, while the table ends the file, go
    // right after it), syncs it, writes the new header in one 8-byte write
    // at offset 0 and syncs it again: time linear in the bytes written,
    // no allocation. False, with the Docket still open and dirty and the
    // file loading as it did before, when a write, a sync or a seek fails
    // (the bytes written after the end of the file are left unused; the
    // next Commit writes after them), when a new table would have to begin
    // past the 4 GiB that an index offset can reach (nothing is written
    // then), or when the Docket is not open ReadWrite.
    bool Commit();

    // Commits the changes when there are any, then closes the file.
    // Reports nothing, whether the commit succeeded or not: call Commit
    // first to know. RecordCount, IndexOffset and the index are left as
    // they are. On a closed Docket it touches no file.
    void Close();

    bool IsOpen() const { return file.IsOpen(); }

    // The header words the Docket shows: those of the file last opened,
    // RecordCount counting entries appended since; IndexOffset is where
    // the last committed table lies. 0 before any Open.
    std::uint32_t RecordCount() const { return recordCount; }
    std::uint32_t IndexOffset() const { return indexOffset; }

    // Entry number of the index, owned by the Docket and valid until the
    // next Open or the Docket's end; nullptr when the index holds none or
    // number is not below RecordCount. Constant time for the first entry,
    // the last, and a number next to the one this thread asked last of
    // this Docket (either way), so a loop over every number is linear;
    // logarithmic otherwise. Writes nothing that another thread reads: any
    // number of threads may call it, and the other constant members, at
    // once while none changes the Docket (each thread keeps its own note of
    // the entry it asked last).
    const RecordInfo* Entry(std::uint32_t number) const;

    // The index itself, for a walk over every entry in linear time: while
    // the Docket is open it holds exactly the keys 0 to RecordCount - 1,
    // key i holding entry i. Owned by the Docket; an Open changes it.
    const Index& Entries() const { return index; }

private:
    // The state of an empty record file, with an empty index.
    void ShowEmpty();
    void WriteNewHeader();
    void Load();
    // Writes the entries from number first on, starting with the element
    // at from, at the position; false when a write fails.
    bool WriteEntries(std::uint32_t first, Index::const_iterator from);
    // Puts the committed header back after a failed header write or sync.
    void RestoreHeader();

    std::uint32_t recordCount = 0;
    std::uint32_t indexOffset = 0;
    String emptyText;
    bool dirty = false;
    FileStream file;
    Index index;
    // The header as the file holds it, which may differ from recordCount
    // and indexOffset while the Docket is dirty.
    std::uint32_t committedCount = 0;
    std::uint32_t committedOffset = 0;
    // An entry below committedCount changed since the last commit, so that
    // the whole table must be written anew.
    bool rewrite = false;
    // The elements of entries recordCount - 1 and committedCount - 1, or
    // end() for none: appends link after the one and Commit writes what
    // follows the other, without a walk from the head. The Docket never
    // removes an element but through Clear, which resets both.
    Index::const_iterator last;
    Index::const_iterator committedLast;
    // Names this Docket's index until it next frees elements (an Open that
    // empties it), never reused by any Docket: a thread's note of the entry
    // it asked last holds for the index while the names match, and an
    // element's address in a note is never followed once they differ.
    std::uint64_t generation;
    void Renew();
};

}  // namespace keyrow

#endif  // KEYROW_REQUIREMENTS_MET
#endif  // KEYROW_RECORDFILE_DOCKET_HPP
