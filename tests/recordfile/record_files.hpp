// Helpers for the record file tests: file images written and read back as
// byte strings, and a system-call table that injects faults.
//
//   Put(path, Words({2, 12}) + "junk" + Words({1, 2, 3, 4}));
//   {
//     FaultyCalls faults;              // active until the end of the scope
//     faults->readLimit = 1;           // every read gives one byte at most
//     docket.Open(name);
//   }
//   EXPECT_EQ(Bytes(path), ...);       // nullopt when the file is absent
//
// faults->failCall = n makes the n-th call of any kind fail, so that a loop
// over n reaches every step of an operation.
#ifndef KEYROW_TESTS_RECORDFILE_RECORD_FILES_HPP
#define KEYROW_TESTS_RECORDFILE_RECORD_FILES_HPP

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>

#include "keyrow/recordfile/file.hpp"

namespace keyrow::testing {

// 32-bit words as the file stores them, least significant byte first.
inline std::string Words(std::initializer_list<std::uint32_t> words)
{
    std::string bytes;
    for (std::uint32_t w : words) {
        for (int i = 0; i < 4; ++i) {
            bytes += static_cast<char>((w >> (8 * i)) & 0xff);
        }
    }
    return bytes;
}

// The header of a new, empty record file.
inline const std::string kNewHeader = Words({0, 8});

inline std::optional<std::string> Bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void Put(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) {
        ADD_FAILURE() << "cannot write " << path;
    }
}

// What the faulty table does, and what it saw. Zero values mean "as the
// system does".
struct Faults {
    bool interrupt = false;      // every call fails once with EINTR first
    std::size_t readLimit = 0;   // a read gives at most this many bytes
    int readError = 0;           // reads fail with this errno ...
    int readsBeforeError = 0;    // ... once this many have succeeded
    std::size_t writeLimit = 0;  // a write takes at most this many bytes
    int writeError = 0;          // every write fails with this errno
    int seekError = 0;           // lseek fails with this errno ...
    int seekWhence = SEEK_SET;   // ... when asked for this whence ...
    off_t seekOffset = -1;       // ... and this offset (-1: any)
    int failCall = 0;            // the call with this number (see calls) fails ...
    int failError = EIO;         // ... with this errno
    int endingRead = 0;          // the read with this number finds the file ended

    int calls = 0;  // every call that reached the table, numbered from 1
    int reads = 0;  // read calls that were made
    bool interruptedLast = false;
    const char* failedCall = nullptr;  // the name of the call failCall hit
};

class FaultyCalls {
public:
    FaultyCalls() : scope(Table()) { State() = Faults{}; }
    FaultyCalls(const FaultyCalls&) = delete;
    FaultyCalls& operator=(const FaultyCalls&) = delete;
    ~FaultyCalls() { State() = Faults{}; }

    Faults* operator->() { return &State(); }

private:
    static Faults& State()
    {
        static Faults faults;
        return faults;
    }

    // True when this call is to fail with EINTR before it is made.
    static bool Interrupted()
    {
        Faults& f = State();
        ++f.calls;
        if (!f.interrupt) {
            return false;
        }
        f.interruptedLast = !f.interruptedLast;
        if (f.interruptedLast) {
            errno = EINTR;
        }
        return f.interruptedLast;
    }

    static bool Fail(int error)
    {
        errno = error;
        return error != 0;
    }

    // True when this call is the one failCall names; errno is set then.
    static bool Numbered(const char* name)
    {
        Faults& f = State();
        if (f.failCall == 0 || f.calls != f.failCall) {
            return false;
        }
        f.failedCall = name;
        errno = f.failError;
        return true;
    }

    static const SystemCalls& Table()
    {
        static const SystemCalls table = {
            [](const char* path, int flags, mode_t mode) {
                return Interrupted() || Numbered("open") ? -1 : RealSystemCalls().open(path, flags, mode);
            },
            [](int fd, int operation) {
                return Interrupted() || Numbered("flock") ? -1 : RealSystemCalls().flock(fd, operation);
            },
            [](int fd, void* buffer, std::size_t size) -> ssize_t {
                Faults& f = State();
                if (Interrupted() || Numbered("read")) {
                    return -1;
                }
                ++f.reads;
                if (f.readError != 0 && f.reads > f.readsBeforeError) {
                    errno = f.readError;
                    return -1;
                }
                if (f.reads == f.endingRead) {
                    return 0;
                }
                if (f.readLimit != 0 && size > f.readLimit) {
                    size = f.readLimit;
                }
                return RealSystemCalls().read(fd, buffer, size);
            },
            [](int fd, const void* buffer, std::size_t size) -> ssize_t {
                Faults& f = State();
                if (Interrupted() || Numbered("write") || Fail(f.writeError)) {
                    return -1;
                }
                if (f.writeLimit != 0 && size > f.writeLimit) {
                    size = f.writeLimit;
                }
                return RealSystemCalls().write(fd, buffer, size);
            },
            [](int fd, off_t offset, int whence) -> off_t {
                Faults& f = State();
                if (Interrupted() || Numbered("lseek")) {
                    return -1;
                }
                if (f.seekError != 0 && whence == f.seekWhence &&
                    (f.seekOffset < 0 || offset == f.seekOffset)) {
                    errno = f.seekError;
                    return -1;
                }
                return RealSystemCalls().lseek(fd, offset, whence);
            },
            [](int fd) {
                // An interrupted or failed close has released the
                // descriptor all the same, as on Linux.
                bool interrupted = Interrupted();
                bool failed = !interrupted && Numbered("close");
                int error = errno;
                int result = RealSystemCalls().close(fd);
                if (interrupted || failed) {
                    errno = error;
                    return -1;
                }
                return result;
            },
        };
        return table;
    }

    SystemCallsOverride scope;
};

}  // namespace keyrow::testing

#endif  // KEYROW_TESTS_RECORDFILE_RECORD_FILES_HPP
