// The system-call seam of the file layer: SystemCalls, the table of plain
// functions through which every call to the operating system goes, the
// table of the platform (file_posix.cpp, file_windows.cpp), the table in
// use, a scope that puts another in place (for tests, to make reads short,
// writes fail or calls be interrupted), and CheckedCall for the calls no
// FileStream makes. Internal to the library and its tests; a program uses
// FileStream (file.hpp) or Docket.
//
//   SystemCalls faulty = RealSystemCalls();
//   faulty.sync = [](FileHandle) { errno = EIO; return -1; };
//   SystemCallsOverride scope(faulty);   // every FileStream uses it now
#ifndef KEYROW_RECORDFILE_DETAIL_SYSTEM_CALLS_HPP
#define KEYROW_RECORDFILE_DETAIL_SYSTEM_CALLS_HPP

#include "keyrow/requires.hpp"
#if KEYROW_REQUIREMENTS_MET

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "keyrow/recordfile/export.hpp"
#include "keyrow/recordfile/file.hpp"

namespace keyrow {

// What the system tells of a file: which file it is, how many names it
// has, and who may use it. Where a platform has no such notion (owners and
// mode bits on Windows), the field keeps its value below.
struct FileFacts {
    enum class Kind { Regular, Directory, Link, Other };
    Kind kind = Kind::Other;
    // The file system and the file within it: equal pairs name one file.
    std::uint64_t device = 0;
    std::uint64_t number = 0;
    std::uint64_t links = 1;
    FileOffset length = 0;
    // POSIX owner, group and permission bits (with set-id and sticky);
    // -1, -1 and 0 where there are none.
    std::int64_t user = -1;
    std::int64_t group = -1;
    std::uint32_t mode = 0;
};

// The operating system's side of the file layer. Every call that fails
// gives a negative result (kNoFile for open) and sets errno; the value
// EINTR means that the call was interrupted before it did anything, and
// the caller makes it again (except close). A platform whose calls are
// never interrupted simply never reports EINTR. The stream keeps any other
// value as its last error, and Docket tells the reason of a failure from
// it: ENOENT and ENOTDIR (missing), EEXIST, EWOULDBLOCK or EAGAIN (held by
// another opener), EACCES and EPERM (no permission), EISDIR and ENXIO (no
// regular file), ENOMEM; any other value is shown as the system's text.
struct SystemCalls {
    // Opens the file that the UTF-8 name names. ReadWrite opens it for
    // reading and writing, creating it empty when absent (readable and
    // writable by all, less what the process withholds, such as the POSIX
    // umask) and never truncating it; Create does the same but only for a
    // file it creates itself, failing with EEXIST when the name exists
    // (whatever it names: no symbolic link is followed then); Update opens
    // an existing file for reading and writing and never creates it;
    // ReadOnly opens it for reading and never creates it. The handle is not
    // inherited by programs the process starts, and opening has no effect
    // on a device or pipe beyond opening it (no wait for a peer, no
    // controlling terminal). On POSIX systems it is never one of the
    // standard descriptors 0, 1 and 2, so that a program started with one
    // of them closed cannot write its own output into the file.
    FileHandle (*open)(const char* name, FileAccess access);

    // 1 when file is a regular file (no directory, device, pipe or
    // socket), 0 when it is another kind, negative when that cannot be
    // told. Asked of the open handle, so that the answer is about the very
    // file that is read and written.
    int (*isRegularFile)(FileHandle file);

    // Takes the file for the access it was opened with, without waiting:
    // ReadWrite (which Create and Update are after the open) excludes
    // every other holder, ReadOnly every ReadWrite holder. 0 when taken;
    // negative when refused (errno EWOULDBLOCK) or failed. It is held
    // until the handle is closed, and is not passed to programs the
    // process starts. A platform that excludes other openers in open
    // itself may only check its arguments here.
    int (*lock)(FileHandle file, FileAccess access);

    // Reads up to size bytes at the file's offset into buffer and moves
    // the offset past them. The number read (fewer than size only at the
    // end of the file or when the platform splits large requests), 0 at
    // the end of the file, negative on failure.
    std::int64_t (*read)(FileHandle file, void* buffer, std::size_t size);

    // Writes up to size bytes from buffer at the file's offset, extending
    // the file as needed, and moves the offset past them. The number
    // written (at least 1 when size is not 0; fewer than size leaves the
    // rest to another call), negative on failure.
    std::int64_t (*write)(FileHandle file, const void* buffer, std::size_t size);

    // Sets the file's offset to offset bytes from its start or its end and
    // gives the new offset from the start, negative on failure.
    FileOffset (*seek)(FileHandle file, FileOffset offset, SeekOrigin origin);

    // Returns once every byte written to the file so far is on stable
    // storage, with what is needed to read it back after a crash (its
    // length), though not necessarily its times. 0 on success, negative
    // when that cannot be promised.
    int (*sync)(FileHandle file);

    // Releases the handle and whatever lock it holds. The handle is
    // released even when this fails: it is never closed twice.
    int (*close)(FileHandle file);

    // Creates the file that the UTF-8 name names, empty, for reading and
    // writing, readable and writable by its owner alone (POSIX mode 0600),
    // so that what it is to hold is never more readable than the file it
    // will replace; fails (errno EEXIST) when the name exists in any form,
    // a symbolic link included, so that nothing but the new file is ever
    // written through it. Never one of the standard descriptors either, as
    // for open.
    FileHandle (*createNew)(const char* name);

    // Gives the file named from the name to, in one step that a crash
    // cannot cut in two: afterwards to names either its old file or from's,
    // never nothing. A file that to names already is replaced. 0 on
    // success, negative on failure (errno EWOULDBLOCK when to is held open
    // where that prevents the rename).
    int (*rename)(const char* from, const char* to);

    // Removes the name of a file. 0 on success, negative on failure.
    int (*remove)(const char* name);

    // Returns once the directory that holds name (its last component) has
    // its entries on stable storage, so that a rename into it survives a
    // crash. 0 on success, negative when that cannot be promised. A
    // platform whose rename is durable by itself does nothing here.
    int (*syncDirectory)(const char* name);

    // Cuts the file to its first length bytes; the file's offset stays
    // where it was. 0 on success, negative on failure.
    int (*truncate)(FileHandle file, FileOffset length);

    // 1 when name (symbolic links followed) reaches the open file, 0 when
    // it reaches another file or none (ENOENT), negative when that cannot
    // be told. Asked after the lock: between an open and its lock another
    // holder may have renamed a new file over the name, and the file then
    // held is one that nobody will read again. A platform whose open holds
    // the file against renames until it is closed may give 1 at once.
    int (*reachesFile)(const char* name, FileHandle file);

    // Fills facts for the open file; 0, or negative on failure.
    int (*describe)(FileHandle file, FileFacts& facts);

    // The same for name itself, a symbolic link not followed.
    int (*describeName)(const char* name, FileFacts& facts);

    // Gives the open file the owner, group and permission bits of like, the
    // owner and group first (a change of owner may clear set-id bits). 0,
    // or negative when one cannot be given (EPERM: the owner or group is
    // not the caller's to give). A platform without them does nothing.
    int (*takeOwnership)(FileHandle file, const FileFacts& like);

    // Writes the name of the file that name reaches, every symbolic link
    // on the way resolved, into out (size bytes, terminator included) and
    // gives its length; negative on failure (ERANGE when it does not fit).
    // A platform that does not resolve links gives name as it is.
    std::int64_t (*finalName)(const char* name, char* out, std::size_t size);

    // Asks the system to begin putting out the bytes written to the file
    // from offset on, length of them, and returns without waiting for
    // them: a sync that follows then finds less left to wait for. It
    // promises nothing, and leaves the file as it is. 0, or negative when
    // the system refused; a platform without such a call does nothing and
    // gives 0.
    int (*startWriteOut)(FileHandle file, FileOffset offset, FileOffset length);
};

// Makes call (a call of a SystemCalls table, negative on failure) again for
// as long as it is interrupted, and gives its result. When it fails, error
// becomes errno as the call left it (EIO when it set none); otherwise error
// is left as it was. For the calls no FileStream makes (rename, remove,
// syncDirectory), so that their failures can be told as well. Allocates
// nothing.
template <class Call>
auto CheckedCall(Call call, int& error)
{
    for (;;) {
        errno = 0;
        auto result = call();
        if (!(result < 0)) {
            return result;
        }
        if (errno != EINTR) {
            // errno is read right here, before anything else can change it.
            error = errno != 0 ? errno : EIO;
            return result;
        }
    }
}

// The calls of the operating system itself.
KEYROW_RECORDFILE_EXPORT const SystemCalls& RealSystemCalls();

// The table every FileStream uses now.
KEYROW_RECORDFILE_EXPORT const SystemCalls& ActiveSystemCalls();

// Makes replacement the active table while it lives, then restores the one
// before. replacement must outlive it. Not for use across threads.
class KEYROW_RECORDFILE_EXPORT SystemCallsOverride {
public:
    explicit SystemCallsOverride(const SystemCalls& replacement);
    SystemCallsOverride(const SystemCallsOverride&) = delete;
    SystemCallsOverride& operator=(const SystemCallsOverride&) = delete;
    ~SystemCallsOverride();

private:
    const SystemCalls* previous;
};

}  // namespace keyrow

#endif  // KEYROW_REQUIREMENTS_MET
#endif  // KEYROW_RECORDFILE_DETAIL_SYSTEM_CALLS_HPP
