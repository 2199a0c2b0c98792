// The POSIX side of the file layer: SystemCalls for systems with open,
// flock, fdatasync, sync_file_range, rename and fsync of a directory,
// stat, fchown and realpath.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "keyrow/recordfile/detail/system_calls.hpp"

namespace keyrow {
namespace {

int Descriptor(FileHandle file)
{
    return static_cast<int>(file);
}

// fd, or kNoFile when it is negative, moved above 0, 1 and 2. The system
// gives the lowest free descriptor: in a program started with standard
// error closed that is 2, and every message the program writes there would
// land in the file.
FileHandle AboveStandardDescriptors(int fd)
{
    if (fd < 0) {
        return kNoFile;
    }
    if (fd > STDERR_FILENO) {
        return fd;
    }
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    int error = errno;
    ::close(fd);
    errno = error;
    return moved < 0 ? kNoFile : moved;
}

FileHandle Open(const char* name, FileAccess access)
{
    // O_NONBLOCK: opening a FIFO must not wait for a writer, nor a serial
    // line for its carrier; the file is refused as no regular file next.
    // Regular files ignore the flag.
    int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    switch (access) {
        case FileAccess::ReadWrite:
            flags |= O_RDWR | O_CREAT;
            break;
        case FileAccess::Create:
            flags |= O_RDWR | O_CREAT | O_EXCL;
            break;
        case FileAccess::Update:
            flags |= O_RDWR;
            break;
        case FileAccess::ReadOnly:
            flags |= O_RDONLY;
            break;
    }
    return AboveStandardDescriptors(::open(name, flags, 0666));
}

FileHandle CreateNew(const char* name)
{
    // O_EXCL fails on any existing name, a symbolic link included. Mode
    // 0600 whatever the umask: the file is to hold another file's contents,
    // and is given that file's owner and mode before anyone else may read
    // it.
    return AboveStandardDescriptors(
        ::open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600));
}

int IsRegularFile(FileHandle file)
{
    struct stat info {};
    if (::fstat(Descriptor(file), &info) != 0) {
        return -1;
    }
    return S_ISREG(info.st_mode) ? 1 : 0;
}

int Lock(FileHandle file, FileAccess access)
{
    return ::flock(Descriptor(file), (access == FileAccess::ReadOnly ? LOCK_SH : LOCK_EX) | LOCK_NB);
}

std::int64_t Read(FileHandle file, void* buffer, std::size_t size)
{
    return ::read(Descriptor(file), buffer, size);
}

std::int64_t Write(FileHandle file, const void* buffer, std::size_t size)
{
    return ::write(Descriptor(file), buffer, size);
}

FileOffset Seek(FileHandle file, FileOffset offset, SeekOrigin origin)
{
    static_assert(sizeof(off_t) == sizeof(FileOffset), "build with 64-bit file offsets");
    return ::lseek(Descriptor(file), static_cast<off_t>(offset),
                   origin == SeekOrigin::Start ? SEEK_SET : SEEK_END);
}

int Sync(FileHandle file)
{
    return ::fdatasync(Descriptor(file));
}

int StartWriteOut(FileHandle file, FileOffset offset, FileOffset length)
{
    return ::sync_file_range(Descriptor(file), static_cast<off_t>(offset), static_cast<off_t>(length),
                             SYNC_FILE_RANGE_WRITE);
}

int Close(FileHandle file)
{
    return ::close(Descriptor(file));
}

int Rename(const char* from, const char* to)
{
    return ::rename(from, to);
}

int Remove(const char* name)
{
    return ::unlink(name);
}

int SyncDirectory(const char* name)
{
    // The directory is the name up to its last '/', or "." without one.
    const char* slash = std::strrchr(name, '/');
    char directory[4096];
    if (slash == nullptr) {
        std::strcpy(directory, ".");
    } else if (slash == name) {
        std::strcpy(directory, "/");
    } else if (static_cast<std::size_t>(slash - name) < sizeof directory) {
        std::memcpy(directory, name, static_cast<std::size_t>(slash - name));
        directory[slash - name] = '\0';
    } else {
        errno = ENAMETOOLONG;
        return -1;
    }
    // Held only for the sync, but above 0, 1 and 2 all the same: another
    // thread's message must not go to it meanwhile.
    const FileHandle held = AboveStandardDescriptors(::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (held == kNoFile) {
        return -1;
    }
    const int fd = Descriptor(held);
    int result = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    errno = error;
    return result;
}

int Truncate(FileHandle file, FileOffset length)
{
    return ::ftruncate(Descriptor(file), static_cast<off_t>(length));
}

void Fill(const struct stat& info, FileFacts& facts)
{
    facts.kind = S_ISREG(info.st_mode)   ? FileFacts::Kind::Regular
                 : S_ISDIR(info.st_mode) ? FileFacts::Kind::Directory
                 : S_ISLNK(info.st_mode) ? FileFacts::Kind::Link
                                         : FileFacts::Kind::Other;
    facts.device = static_cast<std::uint64_t>(info.st_dev);
    facts.number = static_cast<std::uint64_t>(info.st_ino);
    facts.links = static_cast<std::uint64_t>(info.st_nlink);
    facts.length = static_cast<FileOffset>(info.st_size);
    facts.user = static_cast<std::int64_t>(info.st_uid);
    facts.group = static_cast<std::int64_t>(info.st_gid);
    facts.mode = static_cast<std::uint32_t>(info.st_mode & 07777);
}

int ReachesFile(const char* name, FileHandle file)
{
    struct stat held {};
    struct stat named {};
    if (::fstat(Descriptor(file), &held) != 0) {
        return -1;
    }
    if (::stat(name, &named) != 0) {
        return errno == ENOENT ? 0 : -1;
    }
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino ? 1 : 0;
}

int Describe(FileHandle file, FileFacts& facts)
{
    struct stat info {};
    if (::fstat(Descriptor(file), &info) != 0) {
        return -1;
    }
    Fill(info, facts);
    return 0;
}

int DescribeName(const char* name, FileFacts& facts)
{
    struct stat info {};
    if (::lstat(name, &info) != 0) {
        return -1;
    }
    Fill(info, facts);
    return 0;
}

int TakeOwnership(FileHandle file, const FileFacts& like)
{
    const int fd = Descriptor(file);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return -1;
    }
    // Each asked only when it changes something: some file systems (FAT,
    // say) refuse any chown or chmod, even one that changes nothing.
    const auto user = static_cast<uid_t>(like.user);
    const auto group = static_cast<gid_t>(like.group);
    if ((info.st_uid != user || info.st_gid != group) && ::fchown(fd, user, group) != 0) {
        return -1;
    }
    // After a chown, which may have cleared set-id bits.
    if (::fstat(fd, &info) != 0) {
        return -1;
    }
    const auto mode = static_cast<mode_t>(like.mode);
    return (info.st_mode & 07777) == mode ? 0 : ::fchmod(fd, mode);
}

std::int64_t FinalName(const char* name, char* out, std::size_t size)
{
    char resolved[PATH_MAX];
    if (::realpath(name, resolved) == nullptr) {
        return -1;
    }
    const std::size_t length = std::strlen(resolved);
    if (length >= size) {
        errno = ERANGE;
        return -1;
    }
    std::memcpy(out, resolved, length + 1);
    return static_cast<std::int64_t>(length);
}

const SystemCalls kReal = {Open,         IsRegularFile, Lock,      Read,         Write,
                           Seek,         Sync,          Close,     CreateNew,    Rename,
                           Remove,       SyncDirectory, Truncate,  ReachesFile,  Describe,
                           DescribeName, TakeOwnership, FinalName, StartWriteOut};

}  // namespace

const SystemCalls& RealSystemCalls()
{
    return kReal;
}

}  // namespace keyrow
