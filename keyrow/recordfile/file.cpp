// The file layer's own logic, the same on every platform; the calls to the
// operating system are those of the active SystemCalls table.
#include "keyrow/recordfile/file.hpp"

#include <cerrno>
#include <cstring>

#include "keyrow/recordfile/detail/system_calls.hpp"

namespace keyrow {
namespace {

// nullptr: the real calls. Not a pointer to them, which live in another
// translation unit and may not be initialised yet when this one is.
const SystemCalls* active = nullptr;

}  // namespace

const SystemCalls& ActiveSystemCalls()
{
    return active != nullptr ? *active : RealSystemCalls();
}

SystemCallsOverride::SystemCallsOverride(const SystemCalls& replacement) : previous(active)
{
    active = &replacement;
}

SystemCallsOverride::~SystemCallsOverride()
{
    active = previous;
}

template <class Call>
auto FileStream::Checked(Call call)
{
    return CheckedCall(call, lastError);
}

FileStream::~FileStream()
{
    if (IsOpen()) {
        Close();
    }
}

FileStream::FileStream(FileStream&& other) noexcept
{
    Take(other);
}

FileStream& FileStream::operator=(FileStream&& other) noexcept
{
    if (this != &other) {
        if (IsOpen()) {
            Close();
        }
        Take(other);
    }
    return *this;
}

void FileStream::Take(FileStream& other) noexcept
{
    file = other.file;
    access = other.access;
    endOfInput = other.endOfInput;
    failed = other.failed;
    noRegularFile = other.noRegularFile;
    lastError = other.lastError;
    position = other.position;
    mode = other.mode;
    begin = other.begin;
    end = other.end;
    std::memcpy(buffer, other.buffer, sizeof buffer);
    other.file = kNoFile;
    other.endOfInput = false;
    other.failed = false;
    other.noRegularFile = false;
    other.lastError = 0;
    other.position = -1;
    other.mode = Mode::Idle;
    other.begin = other.end = 0;
}

template <class OpenCall>
void FileStream::Hold(const char* name, OpenCall open, FileAccess how)
{
    lastError = 0;
    noRegularFile = false;
    failed = true;
    if (name == nullptr) {
        lastError = EINVAL;
        return;
    }
    const SystemCalls& calls = ActiveSystemCalls();
    // After the open, Create and Update are ReadWrite: the lock and every
    // call after it treat the file as any file open for writing.
    const FileAccess held = how == FileAccess::ReadOnly ? FileAccess::ReadOnly : FileAccess::ReadWrite;
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        FileHandle opened = Checked(open);
        if (opened == kNoFile) {
            return;
        }
        // Asked of the handle, not the name: the answer is about the file
        // that was opened, whatever the name has come to mean since.
        const int regular = Checked([&] { return calls.isRegularFile(opened); });
        noRegularFile = regular == 0;
        if (regular != 1 || Checked([&] { return calls.lock(opened, held); }) != 0) {
            calls.close(opened);
            return;
        }
        // A holder that let the file go may have renamed a new one over
        // the name first (a compaction does): what is written to the old
        // file then is lost with it, and what is read of it is stale.
        const int reached = Checked([&] { return calls.reachesFile(name, opened); });
        if (reached == 1) {
            file = opened;
            access = held;
            endOfInput = false;
            failed = false;
            mode = Mode::Idle;
            begin = end = 0;
            FileOffset length = Checked([&] { return calls.seek(file, 0, SeekOrigin::End); });
            position = length < 0 ? -1 : length;
            return;
        }
        calls.close(opened);
        if (reached < 0) {
            return;
        }
    }
    lastError = EWOULDBLOCK;
}

void FileStream::Open(const char* name, FileAccess how)
{
    if (IsOpen()) {
        failed = true;
        return;
    }
    const SystemCalls& calls = ActiveSystemCalls();
    Hold(
        name, [&] { return calls.open(name, how); }, how);
}

void FileStream::CreateNew(const char* name)
{
    if (IsOpen()) {
        failed = true;
        return;
    }
    const SystemCalls& calls = ActiveSystemCalls();
    Hold(
        name, [&] { return calls.createNew(name); }, FileAccess::Create);
}

FileOffset FileStream::Tell() const
{
    return IsOpen() && !failed ? position : -1;
}

bool FileStream::WriteOut(const unsigned char* from, std::size_t size)
{
    const SystemCalls& calls = ActiveSystemCalls();
    for (std::size_t done = 0; done < size;) {
        std::int64_t wrote = Checked([&] { return calls.write(file, from + done, size - done); });
        if (wrote <= 0) {
            // A write that makes no progress is as good as failed.
            if (wrote == 0) {
                lastError = EIO;
            }
            return false;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

bool FileStream::Settle()
{
    bool ok = true;
    if (mode == Mode::Writing) {
        // On failure the bytes still held are given up.
        ok = WriteOut(buffer, end);
    } else if (mode == Mode::Reading && begin != end) {
        ok = Checked([&] { return ActiveSystemCalls().seek(file, position, SeekOrigin::Start); }) >= 0;
    }
    mode = Mode::Idle;
    begin = end = 0;
    if (!ok) {
        failed = true;
    }
    return ok;
}

void FileStream::SeekTo(FileOffset offset, SeekOrigin origin)
{
    if (!IsOpen() || failed || offset < 0) {
        failed = true;
        return;
    }
    endOfInput = false;
    if (mode == Mode::Writing && !Settle()) {
        return;
    }
    // Bytes read ahead are dropped: the seek below sets the file's offset.
    mode = Mode::Idle;
    begin = end = 0;
    FileOffset now = Checked([&] { return ActiveSystemCalls().seek(file, offset, origin); });
    if (now < 0) {
        failed = true;
        return;
    }
    position = now;
}

void FileStream::Seek(FileOffset offset)
{
    SeekTo(offset, SeekOrigin::Start);
}

void FileStream::SeekToEnd()
{
    SeekTo(0, SeekOrigin::End);
}

std::size_t FileStream::Read(void* out, std::size_t size)
{
    if (!IsOpen() || failed || endOfInput || position < 0) {
        failed = true;
        return 0;
    }
    if (mode == Mode::Writing && !Settle()) {
        return 0;
    }
    mode = Mode::Reading;
    const SystemCalls& calls = ActiveSystemCalls();
    auto* to = static_cast<unsigned char*>(out);
    std::size_t done = 0;
    while (done < size) {
        if (begin == end) {
            // Large reads go straight to the caller's memory.
            bool direct = size - done >= kBufferSize;
            unsigned char* into = direct ? to + done : buffer;
            std::size_t want = direct ? size - done : kBufferSize;
            std::int64_t got = Checked([&] { return calls.read(file, into, want); });
            if (got <= 0) {
                endOfInput = got == 0;
                failed = true;
                break;
            }
            if (direct) {
                done += static_cast<std::size_t>(got);
                position += got;
                continue;
            }
            begin = 0;
            end = static_cast<std::size_t>(got);
        }
        std::size_t take = end - begin < size - done ? end - begin : size - done;
        std::memcpy(to + done, buffer + begin, take);
        begin += take;
        done += take;
        position += static_cast<FileOffset>(take);
    }
    return done;
}

void FileStream::Write(const void* in, std::size_t size)
{
    if (!IsWritable() || failed || endOfInput || position < 0) {
        failed = true;
        return;
    }
    if (mode == Mode::Reading && !Settle()) {
        return;
    }
    const auto* from = static_cast<const unsigned char*>(in);
    if (size >= kBufferSize) {
        // Large writes go straight from the caller's memory, after what
        // is held.
        if (mode == Mode::Writing && !Settle()) {
            return;
        }
        mode = Mode::Idle;
        if (!WriteOut(from, size)) {
            failed = true;
            return;
        }
        position += static_cast<FileOffset>(size);
        return;
    }
    mode = Mode::Writing;
    while (size > 0) {
        std::size_t take = kBufferSize - end < size ? kBufferSize - end : size;
        std::memcpy(buffer + end, from, take);
        end += take;
        from += take;
        size -= take;
        position += static_cast<FileOffset>(take);
        if (end == kBufferSize && !Settle()) {
            return;
        }
        mode = Mode::Writing;
    }
}

bool FileStream::Sync()
{
    if (!IsOpen() || failed) {
        failed = true;
        return false;
    }
    if (mode == Mode::Writing && !Settle()) {
        return false;
    }
    if (Checked([&] { return ActiveSystemCalls().sync(file); }) != 0) {
        failed = true;
        return false;
    }
    return true;
}

void FileStream::StartWriteOut(FileOffset offset, FileOffset size)
{
    if (!IsWritable() || failed || offset < 0 || size <= 0) {
        return;
    }
    // A refusal costs no more than the wait the hint would have saved: it
    // is kept from LastError, and errno stays as the caller's last call
    // left it.
    const int error = errno;
    int refused = 0;
    CheckedCall([&] { return ActiveSystemCalls().startWriteOut(file, offset, size); }, refused);
    errno = error;
}

bool FileStream::Truncate(FileOffset length)
{
    if (!IsWritable() || failed || length < 0) {
        failed = true;
        return false;
    }
    if (mode != Mode::Idle && !Settle()) {
        return false;
    }
    if (Checked([&] { return ActiveSystemCalls().truncate(file, length); }) != 0) {
        failed = true;
        return false;
    }
    return true;
}

bool FileStream::Describe(FileFacts& facts, int& error) const
{
    if (!IsOpen()) {
        error = EBADF;
        return false;
    }
    return CheckedCall([&] { return ActiveSystemCalls().describe(file, facts); }, error) == 0;
}

bool FileStream::TakeOwnership(const FileFacts& like)
{
    if (!IsOpen()) {
        failed = true;
        return false;
    }
    return Checked([&] { return ActiveSystemCalls().takeOwnership(file, like); }) == 0;
}

void FileStream::ClearMarks()
{
    if (IsOpen()) {
        endOfInput = false;
        failed = false;
    }
}

void FileStream::Close()
{
    if (!IsOpen()) {
        failed = true;
        return;
    }
    // Bytes read ahead need no putting back: the file is released.
    bool ok = mode != Mode::Writing || Settle();
    // Not retried: after EINTR the descriptor is already released, and a
    // second close could hit one that another open has since been given.
    if (ActiveSystemCalls().close(file) != 0) {
        lastError = errno != 0 ? errno : EIO;
        ok = false;
    }
    file = kNoFile;
    position = -1;
    endOfInput = false;
    failed = !ok;
}

}  // namespace keyrow
