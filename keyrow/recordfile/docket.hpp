// Docket: a record file held open exclusively, its index table in memory.
//
//   keyrow::Docket docket;                   // closed; owns an empty index
//   keyrow::String name("Test.xxx");
//   docket.Open(name);                       // creates or loads; name is only read
//   if (docket.IsOpen()) {
//       const keyrow::Docket::RecordInfo* e = docket.Entry(0);  // owned by docket
//   }
//   docket.Close();                          // releases the file; the index stays
//   // ~Docket frees the index and closes a file still open.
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
// magic number, version or checksum. A Docket writes nothing else: a file
// that loads, or fails to, is left as it was to the byte.
//
// Failures to open or load are not reported by results or exceptions: the
// Docket stays closed and the caller asks IsOpen. The exceptions of String
// (constructing the Docket) and of the index (an entry that cannot be
// allocated while a table loads) pass through; the file is closed first.
#ifndef KEYROW_RECORDFILE_DOCKET_HPP
#define KEYROW_RECORDFILE_DOCKET_HPP

#include <cstdint>

#include "keyrow/recordfile/file.hpp"
#include "keyrow/sparse/keyrow.hpp"
#include "keyrow/text/string.hpp"

namespace keyrow {

class Docket {
public:
    // One index entry; nothing here interprets the words.
    class RecordInfo {
    public:
        std::uint32_t word0 = 0;
        std::uint32_t word1 = 0;
    };

    using Index = Keyrow<RecordInfo, std::uint32_t>;

    // A closed Docket with an empty index. Throws String::Exceptions when
    // its empty text cannot be allocated.
    Docket();

    // The default construction followed by Open(name).
    explicit Docket(const String& name);

    Docket(const Docket&) = delete;
    Docket& operator=(const Docket&) = delete;

    // Frees the index, then closes the file if it is open (a new file's
    // header is written out by then). The header and index are not
    // written back.
    virtual ~Docket();

    // Closes an open file first, then opens name exclusively: creating it
    // when absent, never truncating it. A new or empty file receives the
    // header of an empty record file, which is written out before Open
    // returns; otherwise the header and every entry of the table are read,
    // entry i into the index under key i, in time linear in the table and
    // allocating one element per entry; the table is read in blocks of
    // 32 KiB on the stack. Nothing is reserved on the header's word: a
    // short file fails at its first short read.
    //
    // The Docket stays closed, with the file unchanged, when the file
    // cannot be opened (missing directory, a directory, no permission,
    // held by another opener), cannot be sought, is too short for its
    // header or its table, or its new header cannot be written. After a
    // failed load RecordCount and IndexOffset show the header when it was
    // read whole, and the index holds the entries read whole before the
    // failure. When an entry cannot be allocated the Pointer exception of
    // the index passes on, with the file closed.
    //
    // Once a header has been read, the index of an earlier file is emptied,
    // so that loading stays linear and only this file's entries are
    // reported. When no header could be read, RecordCount, IndexOffset and
    // the index keep what they held.
    void Open(const String& name);

    // Writes header and index back when they are marked as changed (no
    // operation marks them yet), then closes the file. RecordCount,
    // IndexOffset and the index are left as they are. On a closed Docket
    // it touches no file.
    void Close();

    bool IsOpen() const { return file.IsOpen(); }

    // The header words of the file last opened; 0 before any Open.
    std::uint32_t RecordCount() const { return recordCount; }
    std::uint32_t IndexOffset() const { return indexOffset; }

    // Entry number of the index, owned by the Docket and valid until the
    // next Open or the Docket's end; nullptr when the index holds none or
    // number is not below RecordCount. A walk from the head of the index.
    const RecordInfo* Entry(std::uint32_t number) const;

private:
    void WriteNewHeader();
    void Load();

    std::uint32_t recordCount = 0;
    std::uint32_t indexOffset = 0;
    String emptyText;
    bool dirty = false;
    FileStream file;
    Index index;
};

}  // namespace keyrow

#endif  // KEYROW_RECORDFILE_DOCKET_HPP
