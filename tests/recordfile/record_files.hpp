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

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "keyrow/recordfile/detail/system_calls.hpp"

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

// Whether others can read a file while a FileStream holds it. Where the
// hold is an advisory lock (POSIX) they can; where it is a share mode
// (Windows) no other open succeeds, so the bytes are looked at once the
// holder has let go.
#ifdef _WIN32
inline constexpr bool kHeldFilesCanBeRead = false;
#else
inline constexpr bool kHeldFilesCanBeRead = true;
#endif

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

// Makes path hold bytes, or not exist when bytes is nullopt.
inline void PutOrRemove(const std::string& path, const std::optional<std::string>& bytes)
{
    std::remove(path.c_str());
    if (bytes) {
        Put(path, *bytes);
    }
}

// One write, cut or sync that reached the system, as the faulty table
// records them: where the bytes went and which bytes, the length a file was
// cut to (offset), or a sync.
struct Recorded {
    bool sync = false;
    FileOffset offset = 0;
    std::string bytes;
    bool truncate = false;
};

// What the faulty table does, and what it saw. Zero values mean "as the
// system does".
struct Faults {
    bool interrupt = false;                     // every call fails once with EINTR first
    std::size_t readLimit = 0;                  // a read gives at most this many bytes
    int readError = 0;                          // reads fail with this errno ...
    int readsBeforeError = 0;                   // ... once this many have succeeded
    std::size_t writeLimit = 0;                 // a write takes at most this many bytes
    int writeError = 0;                         // every write fails with this errno
    int cutWrite = 0;                           // the write with this number (see writes) takes
    std::size_t cutBytes = 0;                   // only this many bytes (at least 1), and the
                                                // write after it fails with ENOSPC
    int syncError = 0;                          // every sync fails with this errno
    int writeOutError = 0;                      // every startWriteOut fails with this errno
    int failingSyncs = 0;                       // this many syncs fail with EIO, then they succeed
    int writeFailAfterSyncs = 0;                // writes fail with EIO once this many syncs
                                                // were made (0: never)
    int seekError = 0;                          // seek fails with this errno ...
    SeekOrigin seekOrigin = SeekOrigin::Start;  // ... when asked for this origin ...
    FileOffset seekOffset = -1;                 // ... and this offset (-1: any)
    int failCall = 0;                           // the call with this number (see calls) fails ...
    int failError = EIO;                        // ... with this errno
    int endingRead = 0;                         // the read with this number finds the file ended
    bool record = false;                        // writes and syncs are recorded in log
    bool fakeSync = false;                      // syncs succeed without waiting for the disk
    FileOffset sizeLimit = -1;                  // no write reaches past this offset (-1: none): ...
    int sizeLimitError = ENOSPC;                // ... one that would is cut at it, or fails with this
    int failAfterSync = 0;                      // once a sync fails, every later call fails with this
    bool broken = false;                        // (set when that happened)
    // Run in a lock call before the lock is taken, atLockTimes times (calls
    // made from inside it run it no more): another holder's moves made
    // certain to fall between an open and its lock.
    std::function<void()> atLock;
    int atLockTimes = 1;
    // Run with the name of each file createNew made, and before each rename.
    std::function<void(const char* name)> afterCreateNew;
    std::function<void(const char* from, const char* to)> beforeRename;

    int calls = 0;   // every call that reached the table, numbered from 1
    int reads = 0;   // read calls that were made
    int writes = 0;  // write calls that were made
    int syncs = 0;   // sync calls that were made
    int directorySyncs = 0;
    int writeOuts = 0;  // startWriteOut calls that were made
    bool interruptedLast = false;
    bool cutPending = false;
    bool cut = false;  // the write cutWrite names was cut
    bool inHook = false;
    const char* failedCall = nullptr;  // the name of the call failCall hit
    std::vector<Recorded> log;
    std::map<FileHandle, FileOffset> offsets;  // of every handle, to record writes
};

class FaultyCalls {
public:
    FaultyCalls() : scope(Table()) { State() = Faults{}; }
    FaultyCalls(const FaultyCalls&) = delete;
    FaultyCalls& operator=(const FaultyCalls&) = delete;
    ~FaultyCalls() { State() = Faults{}; }

    Faults* operator->() { return &State(); }
    Faults& operator*() { return State(); }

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
        if (f.broken) {
            f.failedCall = name;
            errno = f.failAfterSync;
            return true;
        }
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
            [](const char* name, FileAccess access) {
                return Interrupted() || Numbered("open") ? kNoFile : RealSystemCalls().open(name, access);
            },
            [](FileHandle file) {
                return Interrupted() || Numbered("isRegularFile") ? -1
                                                                  : RealSystemCalls().isRegularFile(file);
            },
            [](FileHandle file, FileAccess access) {
                Faults& f = State();
                if (f.atLock && f.atLockTimes > 0 && !f.inHook) {
                    --f.atLockTimes;
                    f.inHook = true;
                    f.atLock();
                    f.inHook = false;
                }
                return Interrupted() || Numbered("lock") ? -1 : RealSystemCalls().lock(file, access);
            },
            [](FileHandle file, void* buffer, std::size_t size) -> std::int64_t {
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
                std::int64_t got = RealSystemCalls().read(file, buffer, size);
                if (got > 0) {
                    f.offsets[file] += got;
                }
                return got;
            },
            [](FileHandle file, const void* buffer, std::size_t size) -> std::int64_t {
                Faults& f = State();
                if (Interrupted() || Numbered("write") || Fail(f.writeError) ||
                    (f.writeFailAfterSyncs != 0 && f.syncs >= f.writeFailAfterSyncs && Fail(EIO))) {
                    return -1;
                }
                ++f.writes;
                if (f.cutPending) {
                    f.cutPending = false;
                    errno = ENOSPC;
                    return -1;
                }
                if (f.writeLimit != 0 && size > f.writeLimit) {
                    size = f.writeLimit;
                }
                if (f.writes == f.cutWrite && size > f.cutBytes) {
                    size = f.cutBytes;
                    f.cutPending = true;
                    f.cut = true;
                }
                if (f.sizeLimit >= 0) {
                    const FileOffset at = f.offsets[file];
                    if (at >= f.sizeLimit) {
                        errno = f.sizeLimitError;
                        return -1;
                    }
                    size = static_cast<std::size_t>(
                        std::min<FileOffset>(static_cast<FileOffset>(size), f.sizeLimit - at));
                }
                std::int64_t wrote = RealSystemCalls().write(file, buffer, size);
                if (wrote > 0) {
                    if (f.record) {
                        f.log.push_back(
                            {false, f.offsets[file],
                             std::string(static_cast<const char*>(buffer), static_cast<std::size_t>(wrote))});
                    }
                    f.offsets[file] += wrote;
                }
                return wrote;
            },
            [](FileHandle file, FileOffset offset, SeekOrigin origin) -> FileOffset {
                Faults& f = State();
                if (Interrupted() || Numbered("seek")) {
                    return -1;
                }
                if (f.seekError != 0 && origin == f.seekOrigin &&
                    (f.seekOffset < 0 || offset == f.seekOffset)) {
                    errno = f.seekError;
                    return -1;
                }
                FileOffset now = RealSystemCalls().seek(file, offset, origin);
                if (now >= 0) {
                    f.offsets[file] = now;
                }
                return now;
            },
            [](FileHandle file) {
                Faults& f = State();
                if (Interrupted() || Numbered("sync")) {
                    return -1;
                }
                if (Fail(f.syncError)) {
                    f.broken = f.failAfterSync != 0;
                    return -1;
                }
                if (f.failingSyncs > 0) {
                    --f.failingSyncs;
                    errno = EIO;
                    return -1;
                }
                ++f.syncs;
                if (f.record) {
                    f.log.push_back({true, 0, {}});
                }
                return f.fakeSync ? 0 : RealSystemCalls().sync(file);
            },
            [](FileHandle file) {
                // An interrupted or failed close has released the
                // handle all the same, as on Linux.
                bool interrupted = Interrupted();
                bool failed = !interrupted && Numbered("close");
                int error = errno;
                State().offsets.erase(file);
                int result = RealSystemCalls().close(file);
                if (interrupted || failed) {
                    errno = error;
                    return -1;
                }
                return result;
            },
            [](const char* name) {
                if (Interrupted() || Numbered("createNew")) {
                    return kNoFile;
                }
                const FileHandle made = RealSystemCalls().createNew(name);
                Faults& f = State();
                if (made != kNoFile && f.afterCreateNew && !f.inHook) {
                    f.inHook = true;
                    f.afterCreateNew(name);
                    f.inHook = false;
                }
                return made;
            },
            [](const char* from, const char* to) {
                Faults& f = State();
                if (f.beforeRename && !f.inHook) {
                    f.inHook = true;
                    f.beforeRename(from, to);
                    f.inHook = false;
                }
                return Interrupted() || Numbered("rename") ? -1 : RealSystemCalls().rename(from, to);
            },
            [](const char* name) {
                return Interrupted() || Numbered("remove") ? -1 : RealSystemCalls().remove(name);
            },
            [](const char* name) {
                if (Interrupted() || Numbered("syncDirectory")) {
                    return -1;
                }
                ++State().directorySyncs;
                return RealSystemCalls().syncDirectory(name);
            },
            [](FileHandle file, FileOffset length) {
                Faults& f = State();
                if (Interrupted() || Numbered("truncate")) {
                    return -1;
                }
                const int result = RealSystemCalls().truncate(file, length);
                if (result == 0 && f.record) {
                    f.log.push_back({false, length, {}, true});
                }
                return result;
            },
            [](const char* name, FileHandle file) {
                return Interrupted() || Numbered("reachesFile") ? -1
                                                                : RealSystemCalls().reachesFile(name, file);
            },
            [](FileHandle file, FileFacts& facts) {
                return Interrupted() || Numbered("describe") ? -1 : RealSystemCalls().describe(file, facts);
            },
            [](const char* name, FileFacts& facts) {
                return Interrupted() || Numbered("describeName")
                           ? -1
                           : RealSystemCalls().describeName(name, facts);
            },
            [](FileHandle file, const FileFacts& like) {
                return Interrupted() || Numbered("takeOwnership")
                           ? -1
                           : RealSystemCalls().takeOwnership(file, like);
            },
            [](const char* name, char* out, std::size_t size) -> std::int64_t {
                return Interrupted() || Numbered("finalName") ? -1
                                                              : RealSystemCalls().finalName(name, out, size);
            },
            [](FileHandle file, FileOffset offset, FileOffset length) {
                Faults& f = State();
                if (Interrupted() || Numbered("startWriteOut")) {
                    return -1;
                }
                if (Fail(f.writeOutError)) {
                    return -1;
                }
                ++f.writeOuts;
                return RealSystemCalls().startWriteOut(file, offset, length);
            },
        };
        return table;
    }

    SystemCallsOverride scope;
};

}  // namespace keyrow::testing

#endif  // KEYROW_TESTS_RECORDFILE_RECORD_FILES_HPP
