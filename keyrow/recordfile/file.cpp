#include "keyrow/recordfile/file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace keyrow {
namespace {

// open is variadic; the table wants a plain function.
int OpenFile(const char* path, int flags, mode_t mode)
{
    return ::open(path, flags, mode);
}

const SystemCalls kReal = {OpenFile, ::flock, ::read, ::write, ::lseek, ::close};

const SystemCalls* active = &kReal;

// Makes call again for as long as it is interrupted.
template <class Call>
auto Retry(Call call)
{
    for (;;) {
        auto result = call();
        if (!(result < 0 && errno == EINTR)) {
            return result;
        }
    }
}

}  // namespace

const SystemCalls& RealSystemCalls()
{
    return kReal;
}

const SystemCalls& ActiveSystemCalls()
{
    return *active;
}

SystemCallsOverride::SystemCallsOverride(const SystemCalls& replacement) : previous(active)
{
    active = &replacement;
}

SystemCallsOverride::~SystemCallsOverride()
{
    active = previous;
}

FileStream::~FileStream()
{
    if (IsOpen()) {
        Close();
    }
}

void FileStream::Open(const char* name)
{
    if (IsOpen()) {
        failed = true;
        return;
    }
    const SystemCalls& calls = ActiveSystemCalls();
    int opened = Retry([&] { return calls.open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0666); });
    if (opened < 0) {
        failed = true;
        return;
    }
    if (Retry([&] { return calls.flock(opened, LOCK_EX | LOCK_NB); }) != 0) {
        calls.close(opened);
        failed = true;
        return;
    }
    fd = opened;
    endOfInput = false;
    failed = false;
    mode = Mode::Idle;
    begin = end = 0;
    off_t length = Retry([&] { return calls.lseek(fd, 0, SEEK_END); });
    position = length < 0 ? -1 : static_cast<std::int64_t>(length);
}

std::int64_t FileStream::Tell() const
{
    return IsOpen() && !failed ? position : -1;
}

bool FileStream::Settle()
{
    const SystemCalls& calls = ActiveSystemCalls();
    bool ok = true;
    if (mode == Mode::Writing) {
        std::size_t done = 0;
        while (done < end) {
            ssize_t wrote = Retry([&] { return calls.write(fd, buffer + done, end - done); });
            if (wrote <= 0) {
                // A write that makes no progress is as good as failed; the
                // bytes still held are given up.
                ok = false;
                break;
            }
            done += static_cast<std::size_t>(wrote);
        }
    } else if (mode == Mode::Reading && begin != end) {
        ok = Retry([&] { return calls.lseek(fd, static_cast<off_t>(position), SEEK_SET); }) >= 0;
    }
    mode = Mode::Idle;
    begin = end = 0;
    if (!ok) {
        failed = true;
    }
    return ok;
}

void FileStream::Seek(std::int64_t offset)
{
    if (!IsOpen() || failed || offset < 0) {
        failed = true;
        return;
    }
    endOfInput = false;
    if (mode == Mode::Writing && !Settle()) {
        return;
    }
    // Bytes read ahead are dropped: the seek below sets the descriptor.
    mode = Mode::Idle;
    begin = end = 0;
    if (Retry([&] { return ActiveSystemCalls().lseek(fd, static_cast<off_t>(offset), SEEK_SET); }) < 0) {
        failed = true;
        return;
    }
    position = offset;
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
            ssize_t got = Retry([&] { return calls.read(fd, into, want); });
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
        position += static_cast<std::int64_t>(take);
    }
    return done;
}

void FileStream::Write(const void* in, std::size_t size)
{
    if (!IsOpen() || failed || endOfInput || position < 0) {
        failed = true;
        return;
    }
    if (mode == Mode::Reading && !Settle()) {
        return;
    }
    mode = Mode::Writing;
    const auto* from = static_cast<const unsigned char*>(in);
    while (size > 0) {
        std::size_t take = kBufferSize - end < size ? kBufferSize - end : size;
        std::memcpy(buffer + end, from, take);
        end += take;
        from += take;
        size -= take;
        position += static_cast<std::int64_t>(take);
        if (end == kBufferSize && !Settle()) {
            return;
        }
        mode = Mode::Writing;
    }
}

void FileStream::Close()
{
    if (!IsOpen()) {
        failed = true;
        return;
    }
    // Bytes read ahead need no putting back: the descriptor goes.
    bool ok = mode != Mode::Writing || Settle();
    // Not retried: after EINTR the descriptor is already released, and a
    // second close could hit one that another open has since been given.
    ok = ActiveSystemCalls().close(fd) == 0 && ok;
    fd = -1;
    position = -1;
    endOfInput = false;
    failed = !ok;
}

}  // namespace keyrow
