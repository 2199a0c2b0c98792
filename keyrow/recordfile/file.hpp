// FileStream: one file opened for reading and writing (or for reading
// alone), held against other openers, with a single position that reads
// and writes share, and marks for end of input and failure in place of
// error results.
//
//   keyrow::FileStream file;
//   file.Open("Test.xxx");            // created when absent, never truncated,
//                                     // locked; the position is at its end
//   if (file.IsOpen()) {
//       file.Seek(0);
//       char header[8];
//       file.Read(header, 8);         // into caller's memory; when short,
//                                     // EndOfInput() and Failed() are set
//       file.Write("abc", 3);         // copied into the stream's buffer
//       file.Sync();                  // written out and on stable storage
//       file.Close();                 // the file released
//   }                                 // (~FileStream closes as well)
//
// A writer (FileAccess::ReadWrite) holds the file exclusively; readers
// (FileAccess::ReadOnly) share it with other readers and keep writers out.
// On POSIX systems this is flock(LOCK_EX | LOCK_NB) or flock(LOCK_SH |
// LOCK_NB) taken right after the open and held until the descriptor is
// closed. Such locks belong to the open file description, so a second
// FileStream on the same file is refused even within this process, and
// closing some other descriptor of the file does not drop the lock. The
// lock is advisory: it keeps out only openers that ask for it. The
// descriptor is not inherited by programs that the process starts.
//
// On Windows the share mode of the open holds the file instead: share mode
// 0 for a writer, FILE_SHARE_READ for a reader. That is stronger: while a
// writer holds the file no other open of it succeeds at all, plain readers'
// included, from this process or another. The handle is not inherited
// either.
//
// Every call to the operating system goes through SystemCalls
// (detail/system_calls.hpp), a table of plain functions: one implementation
// per platform (file_posix.cpp, file_windows.cpp), and tables that tests put
// in place for a scope (SystemCallsOverride) to make reads short, writes fail
// or calls be interrupted.
#ifndef KEYROW_RECORDFILE_FILE_HPP
#define KEYROW_RECORDFILE_FILE_HPP

#include "keyrow/requires.hpp"
#if KEYROW_REQUIREMENTS_MET

#include <cstddef>
#include <cstdint>

#include "keyrow/recordfile/export.hpp"

namespace keyrow {

// Offsets and lengths of files: 64 bits on every platform.
using FileOffset = std::int64_t;

// An open file as the platform names it (a POSIX descriptor, a Windows
// HANDLE), carried as an integer; kNoFile names none.
using FileHandle = std::intptr_t;
constexpr FileHandle kNoFile = -1;

enum class FileAccess {
    ReadWrite,  // created when absent; held exclusively
    ReadOnly,   // never created; shared with other readers
    Create,     // created, and refused when it exists already; then as ReadWrite
    Update,     // never created, refused when missing; otherwise as ReadWrite
};

enum class SeekOrigin { Start, End };

// What the system tells of a file (detail/system_calls.hpp), as
// FileStream::Describe fills it.
struct FileFacts;

class KEYROW_RECORDFILE_EXPORT FileStream {
public:
    // A closed stream without marks. Allocates nothing.
    FileStream() = default;
    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;

    // Takes other's file, lock, position, marks and held bytes; other is
    // left closed, without marks. Assignment first closes the file this
    // stream holds, as Close does. Allocates nothing.
    FileStream(FileStream&& other) noexcept;
    FileStream& operator=(FileStream&& other) noexcept;

    // Closes the file if it is open, writing out held bytes first.
    virtual ~FileStream();

    // Opens name for access and takes it (see SystemCalls::open and lock):
    // ReadWrite creates it when absent and never truncates it; Create
    // creates it or fails, Update opens it only when it exists, and both
    // are then ReadWrite. On success the marks are clear and the position
    // is the file's length (unknown, so that Tell gives -1, when the file
    // cannot be sought). When the file
    // cannot be opened, is no regular file (a directory, a device, a
    // pipe, also through a symbolic link) or is held by another opener,
    // the stream stays closed with its failure mark set, and nothing has
    // been written; LastError and IsNoRegularFile say why. Once the file
    // is taken, the name must still reach it (see SystemCalls::reachesFile):
    // when another holder has renamed a new file over the name in the
    // meantime, the name is opened again, and when that happens at every
    // one of kOpenAttempts attempts, Open fails with EWOULDBLOCK, as for a
    // held file. A stream that is open already keeps its file and only
    // gains the failure mark; a null name fails with EINVAL.
    void Open(const char* name, FileAccess access = FileAccess::ReadWrite);

    // The same for a file that must not exist yet: created empty and held
    // as ReadWrite; when the name exists (errno EEXIST), as a file, a link
    // or anything else, the stream stays closed with its failure mark set.
    void CreateNew(const char* name);

    bool IsOpen() const { return file != kNoFile; }
    bool IsWritable() const { return IsOpen() && access == FileAccess::ReadWrite; }

    // The error (an errno value) of the last call to the system that
    // failed since the last Open began or ForgetLastError, taken as the
    // call returned: 0 when none has failed. A later call that succeeds
    // leaves it, so that it still names the cause once the failure has
    // run its course; a failure of the stream's own (a closed stream, a
    // mark set already) and the end of the file are no system errors and
    // leave it as well. A write that makes no progress counts as EIO.
    int LastError() const { return lastError; }
    void ForgetLastError() { lastError = 0; }

    // Whether the last Open was refused because the file it opened is no
    // regular file; LastError is 0 then. (Windows refuses a directory in
    // the open itself, which gives EISDIR instead.)
    bool IsNoRegularFile() const { return noRegularFile; }

    // The position, or -1 when the stream is closed or failed, or the
    // position is unknown.
    FileOffset Tell() const;

    // Sets the position to offset from the start of the file, for reads
    // and writes alike, after writing out held bytes; clears the end-of-
    // input mark. Fails (setting the failure mark) on a closed or failed
    // stream, or when the held bytes or the seek itself fail.
    void Seek(FileOffset offset);

    // The same, to the end of the file as it is now (which another opener
    // that takes no lock may have moved).
    void SeekToEnd();

    // Reads size bytes into out and gives how many arrived. Fewer than
    // size means the file ended (end-of-input and failure marks) or a read
    // failed (failure mark). Reads nothing from a stream that shows either
    // mark, or is closed, and marks it failed. Reads go through a 4 KiB
    // buffer; 4 KiB or more at once go straight into out.
    std::size_t Read(void* out, std::size_t size);

    // Writes size bytes at the position, copied into the 4 KiB buffer and
    // held there until it is full, the position is set, Sync is called or
    // the file is closed; 4 KiB or more at once go to the file straight
    // from in, after the bytes held. Fails on a closed, failed or ended stream
    // and on one opened ReadOnly; a failed write-out sets the failure mark
    // and drops the bytes held.
    void Write(const void* in, std::size_t size);

    // Writes out held bytes, then waits until every byte written to the
    // file is on stable storage. False, with the failure mark set, when
    // either fails or the stream is closed or failed already.
    bool Sync();

    // Asks the system to begin putting out the size bytes written at
    // offset (SystemCalls::startWriteOut) without waiting for them, so that
    // the Sync after them has less to wait for. Only a hint: whatever the
    // system answers, the marks and LastError stay as they were; it does
    // nothing on a stream that is closed, failed or opened ReadOnly. Bytes
    // still held in the buffer are not yet the file's.
    void StartWriteOut(FileOffset offset, FileOffset size);
    // Writes out held bytes, then cuts the file to its first length bytes;
    // the position stays. False, with the failure mark set, when either
    // fails or the stream is closed, failed or opened ReadOnly.
    bool Truncate(FileOffset length);

    // What the system tells of the open file (see SystemCalls::describe);
    // false, with error set to the system's error, when it cannot tell or
    // the stream is closed (EBADF).
    bool Describe(FileFacts& facts, int& error) const;

    // Gives the open file the owner, group and permission bits of like
    // (see SystemCalls::takeOwnership); false, with LastError saying why,
    // when one cannot be given or the stream is closed.
    bool TakeOwnership(const FileFacts& like);

    bool EndOfInput() const { return endOfInput; }
    bool Failed() const { return failed; }

    // Clears both marks of an open stream, so that it can be used again
    // after a failure; bytes a failed write-out dropped stay lost, and the
    // position is whatever the last Seek, Read or Write left (set it before
    // going on). On a closed stream it does nothing.
    void ClearMarks();

    // Writes out held bytes and releases the file and its lock. A close
    // that succeeds clears both marks; one whose write-out or close fails
    // leaves the failure mark set (the file is released either way). On a
    // stream that is not open it only sets the failure mark.
    void Close();

private:
    enum class Mode { Idle, Reading, Writing };

    // Opens name through open (a call of the active table that gives a
    // handle) and takes the file for how, as Open tells; opens it again when
    // the name reaches another file once it is taken, up to kOpenAttempts
    // times, and then fails with EWOULDBLOCK, as for a file held.
    template <class OpenCall>
    void Hold(const char* name, OpenCall open, FileAccess how);

    // Puts held bytes out, or forgets bytes read ahead by moving the file's
    // offset back to the position; after either, the file's offset is the
    // position. False, with the failure mark set, when that fails.
    bool Settle();

    // Writes size bytes at the file's offset, through short writes and
    // interruptions; false when a write fails or makes no progress.
    bool WriteOut(const unsigned char* from, std::size_t size);

    void SeekTo(FileOffset offset, SeekOrigin origin);

    // Takes every field of other, and leaves it closed without marks.
    void Take(FileStream& other) noexcept;

    // Makes call, again for as long as it is interrupted, and keeps errno
    // as the last error when it fails.
    template <class Call>
    auto Checked(Call call);

    static constexpr std::size_t kBufferSize = 4096;
    // Each attempt lost means that another holder replaced the file in the
    // moment between an open and its lock; a few in a row mean that the
    // name is replaced without end.
    static constexpr int kOpenAttempts = 8;

    FileHandle file = kNoFile;
    FileAccess access = FileAccess::ReadWrite;
    bool endOfInput = false;
    bool failed = false;
    bool noRegularFile = false;
    int lastError = 0;
    FileOffset position = -1;  // -1: unknown
    Mode mode = Mode::Idle;
    // Reading: buffer[begin, end) are the bytes that follow the position.
    // Writing: buffer[0, end) wait to be written before the position.
    std::size_t begin = 0;
    std::size_t end = 0;
    unsigned char buffer[kBufferSize] = {};
};

}  // namespace keyrow

#endif  // KEYROW_REQUIREMENTS_MET
#endif  // KEYROW_RECORDFILE_FILE_HPP
