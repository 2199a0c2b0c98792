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
// file's header, what Commit writes, and what Open writes to settle a
// journal that a crash left unapplied: a file that is only loaded and
// closed, or fails to load, is otherwise left as it was to the byte.
//
// Commit changes the live table in place, made safe by a journal: the
// changed entries (or an image of the table) and a checksummed 56-byte
// trailer are written at the end of the file, after the table, and synced;
// then the entries and the header are written in place and synced again,
// and the trailer is rewritten bound to the new header alone. The next
// Open finds a journal that the header of the file is bound to, and
// settles it when it was not applied whole. So a file keeps its size: the
// journal's bytes are the library's own (the trailer says so) and are used
// again by the next commit. A file whose table is followed by bytes of its
// owner has its table moved once after the file's last byte, as a whole,
// and is changed in place from then on. A
// commit that changes most entries writes the whole new table once, in the
// library's spare space below the live table or right after it, syncs,
// and switches the header to it; the old table becomes spare space, which
// the trailer names. A crash or a failure at any moment leaves a file that
// loads as before the commit or as after it (see docs/record-file.md).
//
// Failures to open or load are not reported by results or exceptions: the
// Docket stays closed, the caller asks IsOpen, and LastFailure says why:
//
//   keyrow::Docket docket("Test.xxx");      // also std::string, a path, a String
//   if (!docket.IsOpen()) {
//       std::fprintf(stderr, "Test.xxx: %s\n", docket.LastFailure().Text());
//   }
//
// The exceptions of String (constructing the Docket) and of the index (an
// entry that cannot be allocated while a table loads) pass through; the
// file is closed first.
//
// Docket::Reader reads the entries of a file one at a time, in constant
// memory, for a look at a file too large to hold in memory:
//
//   keyrow::Docket::Reader reader;
//   if (reader.Open("Test.xxx")) {          // shared with other readers
//       keyrow::Docket::RecordInfo entry;
//       while (reader.Next(entry)) { ... }  // entry 0, 1, ...
//   }
//   // reader.LastFailure() says whether the table ended or failed
#ifndef KEYROW_RECORDFILE_DOCKET_HPP
#define KEYROW_RECORDFILE_DOCKET_HPP

#include "keyrow/requires.hpp"
#if KEYROW_REQUIREMENTS_MET

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "keyrow/recordfile/detail/journal.hpp"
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
    // when absent, held exclusively. Create: the same, but only for a file
    // that Open creates itself: a name that exists already is refused
    // (Reason::Exists) and left alone. Update: the same as ReadWrite, but
    // never created: a missing file is refused (Reason::Missing), with
    // nothing created in its place. ReadOnly: for reading, never
    // created, shared with other ReadOnly Dockets; no ReadWrite open
    // succeeds while one holds it, and it is refused while a ReadWrite
    // Docket holds it.
    using Access = FileAccess;

    // Why the last Open or Commit failed.
    enum class Reason {
        None,             // it succeeded, or none was made
        Missing,          // no such file, or no such directory on the way to it
        Exists,           // Access::Create, and the name exists already
        Held,             // another opener holds the file, or replaced it at every attempt
        NotRegular,       // a directory, a device, a pipe or a socket
        NoPermission,     // the rights to open it so are lacking
        ShortHeader,      // fewer bytes than the 8 of a header
        ShortTable,       // fewer bytes than the table its header promises
        NoMemory,         // no storage for an entry of the index, or the system had none
        PastOffsetLimit,  // Commit: the new table would begin past the 4 GiB an offset reaches
        NotWritable,      // Commit: the Docket is not open for writing
        SystemError,      // a call to the system failed otherwise: systemError says how
    };

    // A failure as one value that a caller can print. A plain value;
    // Text allocates nothing.
    class KEYROW_RECORDFILE_EXPORT Failure {
    public:
        Reason reason = Reason::None;
        // The system's error (an errno value, the one a Win32 error
        // stands for on Windows) of the call that failed; 0 when the
        // system reported none, as for ShortHeader or PastOffsetLimit.
        int systemError = 0;
        // The file's length as Open found it; -1 when it was not found.
        FileOffset fileLength = -1;

        // A short text in lower case, without a full stop: "no such
        // file", "held by another opener", ...; for SystemError the
        // system's own text of systemError. Owned by the library (for
        // SystemError by the C library, until its next strerror).
        const char* Text() const;

        // The failure that a system error (an errno value) of a call on a
        // file stands for: Missing for ENOENT, Held for EWOULDBLOCK and so
        // on, SystemError for a code without a reason of its own, and an
        // I/O error (EIO) for 0. Constant time.
        static Failure OfSystemError(int code);
    };

    // Never a valid entry number: what Append gives when it cannot append.
    static constexpr std::uint32_t NoEntry = 0xFFFFFFFF;

    // A closed Docket with an empty index. Throws String::Exceptions when
    // its empty text cannot be allocated.
    Docket();

    // The default construction followed by Open(name, access). The names
    // are UTF-8 (on POSIX systems, bytes passed on unchanged), as for Open.
    explicit Docket(const String& name, Access access = Access::ReadWrite);
    explicit Docket(const char* name, Access access = Access::ReadWrite);
    explicit Docket(const std::string& name, Access access = Access::ReadWrite);
    explicit Docket(const std::filesystem::path& name, Access access = Access::ReadWrite);

    Docket(const Docket&) = delete;
    Docket& operator=(const Docket&) = delete;

    // Takes other's file, its hold, its index and its changes not yet
    // committed, as std::fstream takes a stream: other is left closed, with
    // an empty index and nothing to commit. Entry pointers and walks of
    // other's index go on naming the same entries, now this Docket's (but
    // an end() of it names no index now). Construction allocates this
    // Docket's empty text (String::Exceptions when it cannot); assignment
    // first lets go of this Docket's file as the destructor does, committing
    // nothing, and allocates nothing.
    // NOLINTNEXTLINE(performance-noexcept-move-constructor): the empty text is allocated
    Docket(Docket&& other);
    Docket& operator=(Docket&& other) noexcept;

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
    // blocks of 32 KiB on the stack. When the file ends in the trailer of a
    // sound journal that its header is bound to, the state is the one
    // after that commit: the new header, and the journal's entries over the
    // table (read, and checked, in time linear in the journal). Opened
    // ReadWrite, a journal not yet applied is then applied in place and
    // synced before Open returns, and one found applied (perhaps only in
    // the page cache of a writer that died before its last sync) is synced
    // before the first Commit writes over it; ReadOnly, nothing is written. Nothing is
    // reserved on the header's word: a short file fails at its first short
    // read.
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
    // IndexOffset and the index keep what they held. LastFailure says why
    // a failed Open failed, and shows Reason::None after one that
    // succeeded.
    //
    // The name is read only, as UTF-8: a String, a C string (not null), a
    // std::string, or a path, which on Windows is turned into UTF-8 in a
    // std::string of its own (std::bad_alloc passes through when that
    // cannot be allocated).
    void Open(const String& name, Access access = Access::ReadWrite);
    void Open(const char* name, Access access = Access::ReadWrite);
    void Open(const std::string& name, Access access = Access::ReadWrite);
    void Open(const std::filesystem::path& name, Access access = Access::ReadWrite);

    // Replaces entry number with a copy of entry when number is below
    // RecordCount, or appends it (as Append) when number is RecordCount;
    // changes the index in memory only, until Commit. False, changing
    // nothing, for a larger number, a Docket not open ReadWrite, or no
    // storage for an appended entry. Constant time for the first entry
    // and the last, for an append, and next to the number found last;
    // otherwise logarithmic in the number of entries. A committed entry's
    // number is noted for the next Commit, in an array owned by the Docket
    // (4 bytes a number, doubled as needed, amortized constant time; never
    // more numbers than entries); without storage for it, or once two
    // thirds of the table are noted, the next Commit writes an image of
    // the whole table instead, and Set still succeeds.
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

    // Makes every change so far durable: true once the journal of the
    // changes is on stable storage (then the changes survive a crash: the
    // next Open applies them), or when there was nothing to commit. Writes
    // the k entries set (12 bytes each) or, when they are most of the table,
    // an image of the table, then a 56-byte trailer, after the table; syncs;
    // writes the entries and a changed header in place and syncs again;
    // then writes the trailer once more, bound to the new header alone.
    // Appended entries go right after the table, once. Time linear in the
    // bytes written and k log k (linear for entries set in rising order);
    // a table written whole goes out in blocks of 1 MiB from the heap, each
    // one's writing to the disk started at once (on the stack, 32 KiB at a
    // time, when that block cannot be had), and nothing else is allocated.
    // A table that bytes of its owner follow, or that overlaps the header,
    // is written whole after the file's last byte instead, and the header
    // pointed at it. When most of the table changed, the whole new table
    // is written once where the file keeps its bound (spare space below the
    // live table, or right after it), synced, and the header switched to it
    // and synced: that second sync is then the point from which the
    // changes survive a crash.
    //
    // False, with the Docket still open and dirty and the file loading as
    // it did before, when a write, a sync or a seek fails before the
    // journal is durable (the file is then cut back to where the library's
    // bytes begin, so that no later Open takes what this commit wrote for
    // its owner's; when even that fails, the file may load as either
    // state), when a moved table would have to begin past the
    // 4 GiB that an index offset can reach (nothing is written then), or
    // when the Docket is not open ReadWrite. LastFailure then says which
    // (Reason::SystemError with the system's error, PastOffsetLimit,
    // NotWritable), and Reason::None after a Commit that gave true. When
    // writing in place fails after that, Commit still gives true; the next
    // Commit, Close or Open applies the journal again first.
    bool Commit();

    // Commits the changes when there are any (or applies in place a journal
    // that a failure left unapplied), then closes the file. Reports
    // nothing, whether the commit succeeded or not: call Commit first to
    // know (LastFailure shows how a commit made here failed). RecordCount, IndexOffset and the index are left
    // as they are. On a closed Docket it touches no file.
    void Close();

    bool IsOpen() const { return file.IsOpen(); }

    // Whether the file is open for writing (ReadWrite, Create or Update).
    bool IsWritable() const { return file.IsWritable(); }

    // The file held open, for what the file layer tells of it (which file
    // it is, its names and owner); closed when the Docket is.
    const FileStream& File() const { return file; }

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

    // Why the last Open or Commit failed; Reason::None when it did not.
    const Failure& LastFailure() const { return failure; }

    // For tests: 0 when every invariant of the Docket holds (numbered at
    // the top of docket.cpp), otherwise the number of the first that does
    // not. Time linear in the entries; changes nothing.
    int Verify() const;

    // A record file read one entry at a time, for reading alone: it holds
    // the file as a ReadOnly Docket does, beside other readers, but keeps
    // nothing of the table, so that a table of any length is read in
    // constant memory and without allocating.
    class KEYROW_RECORDFILE_EXPORT Reader {
    public:
        Reader() = default;
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;
        // Takes other's file and its place in the table; other is left
        // closed. Assignment first releases this Reader's file.
        Reader(Reader&& other) noexcept;
        Reader& operator=(Reader&& other) noexcept;
        // Releases the file if it is open.
        virtual ~Reader();

        // Closes a file open before, then opens name for reading and
        // reads its header: true when it did, and the table is ready to
        // be read from entry 0. An empty file shows as an empty record
        // file (no entries at offset 8). False, with the Reader closed
        // and LastFailure saying why, when the file cannot be opened (as
        // for a ReadOnly Docket), is too short for its header, its table
        // cannot be sought, or a journal it ends in cannot be read (the
        // journal is found and checked as Docket::Open does: time linear in
        // the journal, nothing allocated). The name is taken as Docket::Open takes it.
        bool Open(const char* name);
        bool Open(const String& name);
        bool Open(const std::string& name);
        bool Open(const std::filesystem::path& name);

        bool IsOpen() const { return file.IsOpen(); }

        // The header of the file last opened; 0 before any Open.
        std::uint32_t RecordCount() const { return recordCount; }
        std::uint32_t IndexOffset() const { return indexOffset; }

        // The number of the entry that Next reads.
        std::uint32_t NextNumber() const { return next; }

        // Reads the entry NextNumber into entry and moves on to the one
        // after it: true when all 8 bytes arrived. When the file ends in a
        // sound journal that its header is bound to, the header and the
        // entries are those after that commit, as a ReadOnly Docket shows
        // them: the journal's entries over the table, read beside it in
        // blocks of its own (4 KiB), with nothing written. False at the end of
        // the table, with LastFailure showing Reason::None, and when the
        // entry cannot be read whole (Reason::ShortTable, or SystemError),
        // leaving entry as it was; after a failure, every Next fails.
        // Reads go through the stream's buffer of 4 KiB.
        bool Next(RecordInfo& entry);

        // Goes back to entry 0, for another pass over the table. False,
        // with LastFailure saying why, when the table cannot be sought.
        bool Rewind();

        // Releases the file; RecordCount and IndexOffset stay.
        void Close();

        // Why the last Open, Next or Rewind failed; Reason::None when it
        // did not (a Next at the end of the table included).
        const Failure& LastFailure() const { return failure; }

    private:
        FileStream file;
        std::uint32_t recordCount = 0;
        std::uint32_t indexOffset = 0;
        std::uint32_t next = 0;
        Failure failure;
        // The journal the file ends in, when journaled, and where Next
        // is in its body.
        detail::Journal journal;
        bool journaled = false;
        detail::JournalCursor cursor;
    };

private:
    // Why file could not be opened, after a FileStream::Open that failed.
    static Failure OpenFailure(const FileStream& file);
    // Why a read, write or seek of file failed: ended, when the file ended
    // early, or the reason of file's last system error.
    static Failure StreamFailure(const FileStream& file, Reason ended, FileOffset length);
    // Reads the header at offset 0; false when its 8 bytes did not arrive.
    static bool ReadHeader(FileStream& file, std::uint32_t& count, std::uint32_t& offset);
    static bool ReadEntry(FileStream& file, RecordInfo& entry);
    // name in UTF-8, as the file layer takes names; on POSIX systems the
    // path's own bytes. Allocates the copy.
    static std::string Utf8Name(const std::filesystem::path& name);

    // The changes made durable, as Commit promises; false on failure.
    // It may set failure to a reason of its own; when it leaves it at
    // Reason::None, Commit tells the reason from the stream.
    bool CommitChanges();

    // The state of an empty record file, with an empty index.
    void ShowEmpty();
    void WriteNewHeader();
    // Reads the header and the table of a file of length bytes into the
    // index, with a journal it ends in (settling it when it is not applied
    // and the file is writable): Reason::None with the length when the
    // file loaded, otherwise why it did not.
    Failure Load(FileOffset length);
    // Puts the journal's entries into the index (journal.cpp); differs
    // tells whether any entry changed. False when a read failed.
    bool OverlayJournal(const detail::Journal& found, bool& differs);
    // Writes the journal of the last commit in place, with its header, and
    // syncs, then rewrites its trailer bound to the new header alone
    // (journal.cpp); clears unsettled and unsynced. False when a read,
    // write or sync failed.
    bool SettleJournal();
    // Writes the trailer of committed, a journal applied and synced, as a
    // journal of no changes bound to the new header alone, and makes it the
    // Docket's journal (journal.cpp); a write that fails leaves the trailer
    // and the journal as they were.
    void RewriteSettledTrailer(const detail::Journal& committed);
    // Sorts the numbers of the changed entries and drops repeats.
    void SortChanged();
    // Notes that entry number, below committedCount, changed.
    void NoteChanged(std::uint32_t number);
    // Writes entries first to end - 1, starting with the element at from,
    // at the position, adding their bytes to sum; false when a write fails
    // or the index lacks one of them.
    bool WriteEntries(std::uint32_t first, std::uint32_t end, Index::const_iterator from,
                      detail::Checksum* sum);
    // Writes the records of the changed entries, adding them to sum.
    bool WriteRecords(detail::Checksum& sum);
    // Where a whole new table may go so that the file keeps its bound
    // (the bottom of the spare space, or right after the live table), or
    // -1 when it must be changed in place.
    FileOffset NewTablePlace() const;
    // Commits by writing the whole table at at, then switching the header.
    bool CommitNewTable(FileOffset at);
    // After a failed commit: cuts the file back to ownedFrom, keeping the
    // spare space known with a trailer; spoilAt is where a trailer written
    // whole lies (-1: none), synced once cut when durable.
    void CutBack(FileOffset spoilAt);
    // Writes a trailer of no changes bound to the committed header at at,
    // ending the file there plus its size; false when the write failed.
    bool WriteQuietTrailer(FileOffset at);
    // Gives back what a commit in place above spare space left past the
    // file's bound.
    void TrimPastBound();

    std::uint32_t recordCount = 0;
    std::uint32_t indexOffset = 0;
    String emptyText;
    bool dirty = false;
    FileStream file;
    Index index;
    // The header as the file holds it once the last journal is applied,
    // which may differ from recordCount and indexOffset while the Docket is
    // dirty.
    std::uint32_t committedCount = 0;
    std::uint32_t committedOffset = 0;
    // Every entry below committedCount is to be written: too many changed
    // to note them one by one.
    bool rewrite = false;
    // The elements of entries recordCount - 1 and committedCount - 1, or
    // end() for none: appends link after the one and Commit writes what
    // follows the other, without a walk from the head. The Docket never
    // removes an element but through Clear, which resets both.
    Index::const_iterator last;
    Index::const_iterator committedLast;
    // The file's length as this Docket last left it (-1: unknown after a
    // failed write), and the first byte from which the rest of the file is
    // the library's own: the end of the table when a trailer says so or the
    // Docket wrote it, otherwise the file's end.
    FileOffset fileEnd = 0;
    FileOffset ownedFrom = 0;
    // Where the library's spare space below the committed table begins
    // (committedOffset: there is none). The bytes from there to the table
    // may be written by a commit that puts a whole new table there.
    std::uint32_t spareFrom = 0;
    // The journal of the last commit, durable; unsettled while it is not
    // known to be applied in place; unsynced while it is applied in place
    // but that may be in the page cache alone (Open found it so, after a
    // writer that died before its last sync), so that the journal must not
    // be written over before a sync.
    detail::Journal journal;
    bool unsettled = false;
    bool unsynced = false;
    // Numbers of the entries below committedCount set since the last commit,
    // changedCount of them in changedCapacity; sorted and made unique when
    // the array fills and by Commit.
    std::unique_ptr<std::uint32_t[]> changed;
    std::size_t changedCount = 0;
    std::size_t changedCapacity = 0;
    // Each number noted is greater than the one before (entries set in
    // order), so that they are sorted and unique already.
    bool changedRising = true;
    Failure failure;
    // Names this Docket's index until it next frees elements (an Open that
    // empties it), never reused by any Docket: a thread's note of the entry
    // it asked last holds for the index while the names match, and an
    // element's address in a note is never followed once they differ.
    std::uint64_t generation;
    void Renew();
    // Takes every member of other but the empty text, and leaves other
    // closed and empty.
    void Take(Docket& other) noexcept;
};

}  // namespace keyrow

#endif  // KEYROW_REQUIREMENTS_MET
#endif  // KEYROW_RECORDFILE_DOCKET_HPP
