// The Windows side of the file layer: SystemCalls for Win32. Here the share
// mode given to CreateFileW keeps other openers out, so the lock call has
// nothing left to do, and a rename is written through, so the directory
// needs no sync of its own. The exclusion is mandatory: while a writer holds the
// file, every other open of it fails, plain readers' included.
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "keyrow/recordfile/detail/system_calls.hpp"

namespace keyrow {
namespace {

HANDLE Native(FileHandle file)
{
    return reinterpret_cast<HANDLE>(file);
}

// The errno that the layer's callers see for the last Win32 error, taken
// right where the call failed. The file layer keeps it as the stream's last
// error, from which Docket tells why a file could not be used; Win32
// never reports EINTR, and codes without an errno of their own become EIO.
int ErrnoOf(DWORD error)
{
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT:
            return EACCES;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return EWOULDBLOCK;
        case ERROR_NO_UNICODE_TRANSLATION:
            return EILSEQ;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_INVALID_NAME:
        case ERROR_INVALID_PARAMETER:
        case ERROR_NEGATIVE_SEEK:
            return EINVAL;
        default:
            return EIO;
    }
}

int ErrnoOfLastError()
{
    return ErrnoOf(GetLastError());
}

template <class Result>
Result Failure(Result result)
{
    errno = ErrnoOfLastError();
    return result;
}

bool IsDirectory(const wchar_t* name)
{
    DWORD attributes = GetFileAttributesW(name);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A name of up to this many UTF-16 units (terminator included) is turned
// into UTF-16 on the stack; a longer one takes memory from malloc, not from
// operator new, so that opening a file never counts as one of the library's
// allocations.
constexpr int kShortName = MAX_PATH;

// A UTF-8 name in UTF-16, as the wide calls take it. Bytes that are no
// UTF-8 fail here (ERROR_NO_UNICODE_TRANSLATION) rather than reaching the
// system as some other name; Text() is nullptr then, with errno set.
class WideName {
public:
    explicit WideName(const char* name)
    {
        int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, nullptr, 0);
        if (units <= 0) {
            Failure(0);
            return;
        }
        if (units > kShortName) {
            wide = static_cast<wchar_t*>(std::malloc(sizeof(wchar_t) * static_cast<std::size_t>(units)));
            if (wide == nullptr) {
                errno = ENOMEM;
                return;
            }
        }
        if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, wide, units) == units) {
            converted = true;
        } else {
            Failure(0);
        }
    }
    WideName(const WideName&) = delete;
    WideName& operator=(const WideName&) = delete;
    ~WideName()
    {
        if (wide != onStack) {
            std::free(wide);
        }
    }

    const wchar_t* Text() const { return converted ? wide : nullptr; }

private:
    wchar_t onStack[kShortName] = {};
    wchar_t* wide = onStack;
    bool converted = false;
};

FileHandle Open(const char* name, FileAccess access)
{
    const WideName wide(name);
    if (wide.Text() == nullptr) {
        return kNoFile;
    }
    const bool writer = access != FileAccess::ReadOnly;
    const DWORD disposition = access == FileAccess::Create      ? CREATE_NEW
                              : access == FileAccess::ReadWrite ? OPEN_ALWAYS
                                                                : OPEN_EXISTING;
    // No security attributes: the handle is not inherited by programs
    // this process starts.
    HANDLE handle =
        CreateFileW(wide.Text(), writer ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                    writer ? 0 : FILE_SHARE_READ, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD error = GetLastError();
    if (handle != INVALID_HANDLE_VALUE) {
        return reinterpret_cast<FileHandle>(handle);
    }
    // CreateFileW refuses a directory as it refuses a file without the
    // rights; the caller is told which it was.
    errno = error == ERROR_ACCESS_DENIED && IsDirectory(wide.Text()) ? EISDIR : ErrnoOf(error);
    return kNoFile;
}

FileHandle CreateNew(const char* name)
{
    return Open(name, FileAccess::Create);
}

int IsRegularFile(FileHandle file)
{
    SetLastError(NO_ERROR);
    DWORD type = GetFileType(Native(file));
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) {
        return Failure(-1);
    }
    if (type != FILE_TYPE_DISK) {
        return 0;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(Native(file), &info)) {
        return Failure(-1);
    }
    return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ? 1 : 0;
}

int Lock(FileHandle file, FileAccess)
{
    // The share mode of the open holds the file already.
    if (file == kNoFile) {
        errno = EBADF;
        return -1;
    }
    return 0;
}

// ReadFile and WriteFile count in 32 bits; larger requests are split, as
// the seam allows.
constexpr std::size_t kLargestTransfer = std::size_t{1} << 30;

DWORD TransferSize(std::size_t size)
{
    return static_cast<DWORD>(size < kLargestTransfer ? size : kLargestTransfer);
}

std::int64_t Read(FileHandle file, void* buffer, std::size_t size)
{
    DWORD got = 0;
    if (!ReadFile(Native(file), buffer, TransferSize(size), &got, nullptr)) {
        return Failure(-1);
    }
    return got;
}

std::int64_t Write(FileHandle file, const void* buffer, std::size_t size)
{
    DWORD wrote = 0;
    if (!WriteFile(Native(file), buffer, TransferSize(size), &wrote, nullptr)) {
        return Failure(-1);
    }
    return wrote;
}

FileOffset Seek(FileHandle file, FileOffset offset, SeekOrigin origin)
{
    LARGE_INTEGER distance;
    distance.QuadPart = offset;
    LARGE_INTEGER reached;
    if (!SetFilePointerEx(Native(file), distance, &reached,
                          origin == SeekOrigin::Start ? FILE_BEGIN : FILE_END)) {
        return Failure(-1);
    }
    return reached.QuadPart;
}

int Sync(FileHandle file)
{
    return FlushFileBuffers(Native(file)) ? 0 : Failure(-1);
}

int Close(FileHandle file)
{
    return CloseHandle(Native(file)) ? 0 : Failure(-1);
}

int Rename(const char* from, const char* to)
{
    const WideName wideFrom(from);
    const WideName wideTo(to);
    if (wideFrom.Text() == nullptr || wideTo.Text() == nullptr) {
        return -1;
    }
    // Write-through: the rename is on the disk when the call returns, so
    // that syncDirectory has nothing left to do.
    return MoveFileExW(wideFrom.Text(), wideTo.Text(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               ? 0
               : Failure(-1);
}

int Remove(const char* name)
{
    const WideName wide(name);
    if (wide.Text() == nullptr) {
        return -1;
    }
    return DeleteFileW(wide.Text()) ? 0 : Failure(-1);
}

int SyncDirectory(const char*)
{
    return 0;
}

// Windows has no call that starts writing a range out without waiting:
// FlushFileBuffers at the sync does all of it.
int StartWriteOut(FileHandle, FileOffset, FileOffset)
{
    return 0;
}

int Truncate(FileHandle file, FileOffset length)
{
    // SetEndOfFile cuts at the file pointer, which is put back after.
    LARGE_INTEGER none;
    none.QuadPart = 0;
    LARGE_INTEGER was;
    if (!SetFilePointerEx(Native(file), none, &was, FILE_CURRENT)) {
        return Failure(-1);
    }
    LARGE_INTEGER at;
    at.QuadPart = length;
    const bool cut = SetFilePointerEx(Native(file), at, nullptr, FILE_BEGIN) && SetEndOfFile(Native(file));
    const int result = cut ? 0 : Failure(-1);
    const int error = errno;
    if (!SetFilePointerEx(Native(file), was, nullptr, FILE_BEGIN) && cut) {
        return Failure(-1);
    }
    errno = error;
    return result;
}

int ReachesFile(const char*, FileHandle file)
{
    // Neither share mode of the open lets another open delete or rename the
    // file (no FILE_SHARE_DELETE), and the open takes the file at once:
    // while the handle is open the name reaches the very file it holds.
    if (file == kNoFile) {
        errno = EBADF;
        return -1;
    }
    return 1;
}

void Fill(const BY_HANDLE_FILE_INFORMATION& info, FileFacts& facts)
{
    facts.kind = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? FileFacts::Kind::Link
                 : (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0   ? FileFacts::Kind::Directory
                                                                             : FileFacts::Kind::Regular;
    facts.device = info.dwVolumeSerialNumber;
    facts.number = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    facts.links = info.nNumberOfLinks;
    facts.length =
        static_cast<FileOffset>(static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow);
}

int Describe(FileHandle file, FileFacts& facts)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(Native(file), &info)) {
        return Failure(-1);
    }
    Fill(info, facts);
    if (facts.kind == FileFacts::Kind::Regular && GetFileType(Native(file)) != FILE_TYPE_DISK) {
        facts.kind = FileFacts::Kind::Other;
    }
    return 0;
}

int DescribeName(const char* name, FileFacts& facts)
{
    const WideName wide(name);
    if (wide.Text() == nullptr) {
        return -1;
    }
    // No access asked for, every sharing allowed, the link itself and not
    // its target, and a directory too (backup semantics): a look, not a use.
    HANDLE handle =
        CreateFileW(wide.Text(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return Failure(-1);
    }
    const int result = Describe(reinterpret_cast<FileHandle>(handle), facts);
    const int error = errno;
    CloseHandle(handle);
    errno = error;
    return result;
}

int TakeOwnership(FileHandle file, const FileFacts&)
{
    // A new file takes the access rules its directory gives; there are no
    // owner and mode bits to carry over (docs/windows.md).
    if (file == kNoFile) {
        errno = EBADF;
        return -1;
    }
    return 0;
}

std::int64_t FinalName(const char* name, char* out, std::size_t size)
{
    // Taken as it is: a symbolic link is not resolved here (docs/windows.md).
    const std::size_t length = std::strlen(name);
    if (length >= size) {
        errno = ERANGE;
        return -1;
    }
    std::memcpy(out, name, length + 1);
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
