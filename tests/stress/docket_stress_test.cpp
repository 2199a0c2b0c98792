// Several processes, each with a Docket of its own, open and close one
// record file as fast as they can, while holders are killed with SIGKILL
// now and then. A counter in memory that all of them share goes up after
// every successful Open and down before its Close: it never exceeds 1.
// Every load shows the whole table, the file's bytes are the same at the
// end, and a killed holder never keeps the file locked. And a process that
// commits in a loop, every kind of commit in turn, killed at random
// moments, leaves a file that loads as the state of its last commit or of
// the one it was making.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "keyrow/recordfile/docket.hpp"
#include "tests/recordfile/crash_images.hpp"
#include "tests/recordfile/docket_view.hpp"
#include "tests/recordfile/record_files.hpp"
#include "tests/support/temp_dir.hpp"

namespace keyrow::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Lives in a shared anonymous mapping, so that every forked process counts
// in the same place. Lock-free atomics work across processes.
struct Shared {
    std::atomic<int> holders{0};  // Dockets open on the file now
    std::atomic<int> most{0};     // the largest value holders has reached
    std::atomic<long> opens{0};
    std::atomic<long> refusals{0};
    std::atomic<long> wrongLoads{0};  // loads that did not show the whole table
    // 0: no holder wanted for a kill; -1: one is wanted; otherwise the pid
    // of the holder that waits, with the file open, to be killed.
    std::atomic<pid_t> victim{0};
    std::atomic<bool> stop{false};
};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<long>::is_always_lock_free);

class SharedMemory {
public:
    SharedMemory()
    {
        void* memory =
            mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) {
            ADD_FAILURE() << "mmap";
            std::abort();
        }
        shared = new (memory) Shared;
    }
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;
    ~SharedMemory()
    {
        shared->~Shared();
        munmap(shared, sizeof(Shared));
    }
    Shared* operator->() const { return shared; }
    Shared& operator*() const { return *shared; }

private:
    Shared* shared;
};

constexpr int kWorkers = 8;
constexpr auto kStressTime = std::chrono::seconds(2);

// One Open and Close of the file by docket, counted in shared. A holder
// that takes up a wanted kill waits with the file open until it dies.
void OpenAndClose(Docket& docket, const String& name, const View& table, Shared& shared)
{
    docket.Open(name);
    if (!docket.IsOpen()) {
        ++shared.refusals;
        return;
    }
    int now = ++shared.holders;
    for (int most = shared.most; now > most && !shared.most.compare_exchange_weak(most, now);) {
    }
    ++shared.opens;
    View view = Look(docket);
    if (view.count != table.count || view.offset != table.offset || view.entries != table.entries) {
        ++shared.wrongLoads;
    }
    pid_t wanted = -1;
    if (shared.victim.compare_exchange_strong(wanted, getpid())) {
        for (;;) {
            pause();
        }
    }
    --shared.holders;
    docket.Close();
}

// A child process that opens and closes the file until told to stop, or
// for ever. It ends with _exit, so that no destructor of the parent runs.
pid_t StartWorker(const std::string& path, const View& table, Shared& shared, bool forever)
{
    pid_t pid = fork();
    if (pid == 0) {
        {
            const String name(path.c_str());
            Docket docket;
            while (forever || !shared.stop) {
                OpenAndClose(docket, name, table, shared);
            }
        }
        _exit(0);
    }
    EXPECT_GT(pid, 0) << "fork";
    return pid;
}

// Kills the holder that waits for it, taking its place in the count first:
// it still holds the file then, so nobody else can have opened it.
void KillVictim(Shared& shared, std::vector<pid_t>& workers)
{
    pid_t victim = shared.victim;
    if (victim <= 0) {
        return;
    }
    --shared.holders;
    kill(victim, SIGKILL);
    int status = 0;
    EXPECT_EQ(waitpid(victim, &status, 0), victim);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    for (pid_t& pid : workers) {
        if (pid == victim) {
            pid = -1;
        }
    }
    shared.victim = 0;
}

class DocketStressTest : public ::testing::Test {
protected:
    void SetUp() override { Put(path, image); }

    // The file opens at once in this process, loads whole, and is released.
    void ExpectFree()
    {
        Docket docket(name);
        ExpectView(docket, table);
    }

    TempDir dir;
    std::string path = dir / "Test.xxx";
    String name{path.c_str()};
    std::string image = Words({4, 12}) + "gap!" + Words({1, 2, 3, 4, 5, 6, 7, 8}) + "tail";
    View table{true, 4, 12, {{1, 2}, {3, 4}, {5, 6}, {7, 8}}};
    SharedMemory shared;
};

TEST_F(DocketStressTest, ProcessesNeverHoldTheFileTogether)
{
    std::vector<pid_t> workers(kWorkers);
    for (pid_t& pid : workers) {
        pid = StartWorker(path, table, *shared, false);
    }
    // Now and then a holder is wanted for a kill; a new worker takes the
    // place of each one killed.
    int kills = 0;
    const auto end = Clock::now() + kStressTime;
    auto nextKill = Clock::now() + std::chrono::milliseconds(100);
    while (Clock::now() < end) {
        if (shared->victim > 0) {
            KillVictim(*shared, workers);
            ++kills;
            for (pid_t& pid : workers) {
                if (pid < 0) {
                    pid = StartWorker(path, table, *shared, false);
                }
            }
        } else if (Clock::now() >= nextKill && shared->victim == 0) {
            shared->victim = -1;
            nextKill = Clock::now() + std::chrono::milliseconds(100);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    shared->stop = true;
    // No further kill is wanted; a victim claimed at the last moment waits
    // for its own.
    pid_t wanted = -1;
    if (!shared->victim.compare_exchange_strong(wanted, 0) && wanted > 0) {
        KillVictim(*shared, workers);
        ++kills;
    }
    for (pid_t pid : workers) {
        int status = 0;
        if (pid > 0) {
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "a worker failed: status " << status;
        }
    }

    EXPECT_LE(shared->most, 1) << "two Dockets held the file at once";
    EXPECT_EQ(shared->holders, 0);
    EXPECT_EQ(shared->wrongLoads, 0);
    EXPECT_GE(kills, 2);
    EXPECT_GT(shared->opens, kills) << "the file was not opened again after a kill";
    EXPECT_GT(shared->refusals, 0) << "the processes never met";
    EXPECT_EQ(Bytes(path), image);
    ExpectFree();
}

// A process that opens and closes the file without pause, killed at an
// arbitrary moment, or while it is known to hold the file: the next Open
// succeeds every time.
TEST_F(DocketStressTest, AKilledHolderNeverKeepsTheFileLocked)
{
    int killedHolding = 0;
    for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE(i);
        std::vector<pid_t> holder{StartWorker(path, table, *shared, true)};
        if (i % 2 == 0) {
            shared->victim = -1;
            while (shared->victim <= 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            KillVictim(*shared, holder);
            ++killedHolding;
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(250 * i));
            kill(holder[0], SIGKILL);
            ASSERT_EQ(waitpid(holder[0], nullptr, 0), holder[0]);
            shared->holders = 0;  // it may have died between Open and Close
        }
        ExpectFree();
        EXPECT_EQ(Bytes(path), image);
    }
    EXPECT_EQ(killedHolding, 20);
    EXPECT_EQ(shared->wrongLoads, 0);
}

// What the committing child has done: commit number attempt is under way
// (or done, when done equals it).
struct Progress {
    std::atomic<long> attempt{0};
    std::atomic<long> done{0};
};

// The entries after commit k, on a file of four entries {0, 0} that bytes
// of its owner follow (so that the first commit moves the table). Commits
// take turns: one entry set, one appended, every entry set (an image of the
// table), an entry set and one appended.
Entries AfterCommit(long k)
{
    Entries entries(4, {0, 0});
    for (long i = 1; i <= k; ++i) {
        const auto word = static_cast<std::uint32_t>(i);
        switch (i % 4) {
            case 0:
                entries[0] = {word, 0};
                break;
            case 1:
                entries.emplace_back(word, 1);
                break;
            case 2:
                for (std::size_t j = 0; j < entries.size(); ++j) {
                    entries[j] = {word, static_cast<std::uint32_t>(j)};
                }
                break;
            default:
                entries[static_cast<std::size_t>(i) % entries.size()] = {word, 3};
                entries.emplace_back(word, 3);
        }
    }
    return entries;
}

void CommitForever(const String& name, Progress& progress)
{
    Docket docket(name);
    if (!docket.IsOpen()) {
        _exit(2);
    }
    for (long k = 1;; ++k) {
        progress.attempt = k;
        const auto word = static_cast<std::uint32_t>(k);
        const std::uint32_t count = docket.RecordCount();
        switch (k % 4) {
            case 0:
                docket.Set(0, {word, 0});
                break;
            case 1:
                docket.Append({word, 1});
                break;
            case 2:
                for (std::uint32_t j = 0; j < count; ++j) {
                    docket.Set(j, {word, j});
                }
                break;
            default:
                docket.Set(word % count, {word, 3});
                docket.Append({word, 3});
        }
        if (!docket.Commit()) {
            _exit(3);
        }
        progress.done = k;
    }
}

// After each kill, a reader finds one of the two states and writes nothing;
// a writer finds the same, leaves an ordinary record file of it, and
// commits again; and the file is never much larger than twice its table.
TEST(DocketKillTest, AProcessKilledWhileItCommitsLeavesOneOfTheTwoStates)
{
    TempDir dir;
    const std::string path = dir / "Test.xxx";
    const String name(path.c_str());
    const std::string start = Words({4, 8, 0, 0, 0, 0, 0, 0, 0, 0}) + "tail";
    void* memory = mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    auto* progress = new (memory) Progress;
    std::mt19937 random(13);
    int midCommit = 0;
    long most = 0;
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        Put(path, start);
        progress->attempt = 0;
        progress->done = 0;
        pid_t child = fork();
        if (child == 0) {
            CommitForever(name, *progress);
        }
        ASSERT_GT(child, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself, status " << WEXITSTATUS(status);
        const long done = progress->done;
        const long attempt = progress->attempt;
        SCOPED_TRACE(::testing::Message() << done << " commits done, " << attempt << " begun");
        midCommit += attempt != done;
        most = std::max(most, done);

        const std::optional<std::string> killed = Bytes(path);
        Docket reader;
        reader.Open(name, Docket::Access::ReadOnly);
        const View found = Look(reader);
        ASSERT_TRUE(found.open) << "the file does not load";
        EXPECT_TRUE(found.entries == AfterCommit(done) || found.entries == AfterCommit(attempt))
            << "the file holds " << found.count << " entries";
        reader.Close();
        EXPECT_EQ(Bytes(path), killed) << "a reader wrote";
        ASSERT_TRUE(killed.has_value());
        EXPECT_LE(killed->size(), start.size() + 16 * (found.entries.size() + 1) + 4096);

        Docket writer(name);
        EXPECT_EQ(Look(writer).entries, found.entries);
        writer.Close();
        EXPECT_EQ(Plain(Bytes(path).value_or("")).entries, found.entries) << "something is still pending";
        EXPECT_LE(Bytes(path).value_or("").size(), killed->size());
        writer.Open(name);
        writer.Set(0, {7, 7});
        EXPECT_TRUE(writer.Commit()) << "and commits again";
    }
    // What the rounds reached, for a reader of the log.
    std::printf("commits before the kill: up to %ld; kills during a commit: %d of 30\n", most, midCommit);
    EXPECT_GT(most, 0) << "no round got as far as a commit";
    progress->~Progress();
    munmap(memory, sizeof(Progress));
}

}  // namespace
}  // namespace keyrow::testing
