// FileStream: one file opened for reading and writing, held exclusively,
// with a single position that reads and writes share, and marks for end of
// input and failure in place of error results.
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
//       file.Close();                 // written out, the file released
//   }                                 // (~FileStream closes as well)
//
// Exclusive use is a flock(LOCK_EX | LOCK_NB) taken right after the open and
// held until the descriptor is closed. Such locks belong to the open file
// description, so a second FileStream on the same file is refused even
// within this process, and closing some other descriptor of the file does
// not drop the lock. The lock is advisory: it keeps out only openers that
// ask for it.
//
// Every system call goes through SystemCalls, a table that tests replace
// for a scope (SystemCallsOverride) to make reads short, writes fail or
// calls be interrupted. An interrupted call (EINTR) is made again, except
// close, which on Linux has released the descriptor either way.
#ifndef KEYROW_RECORDFILE_FILE_HPP
#define KEYROW_RECORDFILE_FILE_HPP

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace keyrow {

// The system calls of the file layer, with their POSIX meanings.
struct SystemCalls {
    int (*open)(const char* path, int flags, mode_t mode);
    int (*flock)(int fd, int operation);
    ssize_t (*read)(int fd, void* buffer, std::size_t size);
    ssize_t (*write)(int fd, const void* buffer, std::size_t size);
    off_t (*lseek)(int fd, off_t offset, int whence);
    int (*close)(int fd);
};

// The calls of the operating system itself.
const SystemCalls& RealSystemCalls();

// The table every FileStream uses now.
const SystemCalls& ActiveSystemCalls();

// Makes replacement the active table while it lives, then restores the one
// before. replacement must outlive it. Not for use across threads.
class SystemCallsOverride {
public:
    explicit SystemCallsOverride(const SystemCalls& replacement);
    SystemCallsOverride(const SystemCallsOverride&) = delete;
    SystemCallsOverride& operator=(const SystemCallsOverride&) = delete;
    ~SystemCallsOverride();

private:
    const SystemCalls* previous;
};

class FileStream {
public:
    // A closed stream without marks. Allocates nothing.
    FileStream() = default;
    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;

    // Closes the file if it is open, writing out held bytes first.
    virtual ~FileStream();

    // Opens name for reading and writing, creating it (mode 0666 less the
    // umask) when absent and never truncating it, and locks it for
    // exclusive use. On success the marks are clear and the position is
    // the file's length (unknown, so that Tell gives -1, when the file
    // cannot be sought). When the file cannot be opened or the lock is
    // refused, the stream stays closed with its failure mark set. A stream
    // that is open already keeps its file and only gains the failure mark.
    void Open(const char* name);

    bool IsOpen() const { return fd >= 0; }

    // The position, or -1 when the stream is closed or failed, or the
    // position is unknown.
    std::int64_t Tell() const;

    // Sets the position to offset from the start of the file, for reads
    // and writes alike, after writing out held bytes; clears the end-of-
    // input mark. Fails (setting the failure mark) on a closed or failed
    // stream, or when the held bytes or the seek itself fail.
    void Seek(std::int64_t offset);

    // Reads size bytes into out and gives how many arrived. Fewer than
    // size means the file ended (end-of-input and failure marks) or a read
    // failed (failure mark). Reads nothing from a stream that shows either
    // mark, or is closed, and marks it failed. Reads go through a 4 KiB
    // buffer.
    std::size_t Read(void* out, std::size_t size);

    // Writes size bytes at the position, held in the buffer until it is
    // full, the position is set or the file is closed. Fails on a closed,
    // failed or ended stream; a failed write-out sets the failure mark and
    // drops the bytes held.
    void Write(const void* in, std::size_t size);

    bool EndOfInput() const { return endOfInput; }
    bool Failed() const { return failed; }

    // Writes out held bytes and releases the file and its lock. A close
    // that succeeds clears both marks; one whose write-out or close fails
    // leaves the failure mark set (the descriptor is released either way).
    // On a stream that is not open it only sets the failure mark.
    void Close();

private:
    enum class Mode { Idle, Reading, Writing };

    // Puts held bytes out, or forgets bytes read ahead by moving the
    // descriptor back to the position; after either, the descriptor's
    // offset is the position. False, with the failure mark set, when that
    // fails.
    bool Settle();

    static constexpr std::size_t kBufferSize = 4096;

    int fd = -1;
    bool endOfInput = false;
    bool failed = false;
    std::int64_t position = -1;  // -1: unknown
    Mode mode = Mode::Idle;
    // Reading: buffer[begin, end) are the bytes that follow the position.
    // Writing: buffer[0, end) wait to be written before the position.
    std::size_t begin = 0;
    std::size_t end = 0;
    unsigned char buffer[kBufferSize] = {};
};

}  // namespace keyrow

#endif  // KEYROW_RECORDFILE_FILE_HPP
