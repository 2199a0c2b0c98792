// Runs one reading task on several threads at once, for the tests that a
// constant object may be read by many threads while none changes it.
//
//   EXPECT_TRUE(ReadTogether(4, [&](std::uint32_t seed, Findings& found) {
//       found.Expect(row.contains(7), "contains(7)");  // the first miss is kept
//   }));
//
// Every thread is started before any begins its task, so that the tasks
// overlap; each thread gets its own seed and records what it found wrong in
// a Findings of its own, and the results are gathered once all have been
// joined. GoogleTest's assertions are left to the test's own thread.
#ifndef KEYROW_TESTS_SUPPORT_READ_TOGETHER_HPP
#define KEYROW_TESTS_SUPPORT_READ_TOGETHER_HPP

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace keyrow::testing {

// What one thread found wrong: how many checks failed, and the first.
class Findings {
public:
    // Counts a failed check, keeping the words of the first one.
    template <class... Parts>
    bool Expect(bool ok, const Parts&... parts)
    {
        if (!ok) {
            if (misses == 0) {
                std::ostringstream words;
                (words << ... << parts);
                first = words.str();
            }
            ++misses;
        }
        return ok;
    }

    std::size_t Misses() const { return misses; }
    const std::string& First() const { return first; }

private:
    std::size_t misses = 0;
    std::string first;
};

// Runs task(seed, findings) on threads threads at once, thread i with seed
// i + 1; success when no thread found anything wrong.
template <class Task>
::testing::AssertionResult ReadTogether(std::uint32_t threads, const Task& task)
{
    std::vector<Findings> found(threads);
    std::atomic<std::uint32_t> waiting{threads};
    {
        std::vector<std::thread> pool;
        pool.reserve(threads);
        for (std::uint32_t i = 0; i < threads; ++i) {
            pool.emplace_back([&, i] {
                waiting.fetch_sub(1);
                while (waiting.load() != 0) {
                    std::this_thread::yield();
                }
                task(i + 1, found[i]);
            });
        }
        for (std::thread& thread : pool) {
            thread.join();
        }
    }
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    bool clean = true;
    for (std::uint32_t i = 0; i < threads; ++i) {
        if (found[i].Misses() != 0) {
            if (clean) {
                result = ::testing::AssertionFailure();
                clean = false;
            }
            result << "\nthread " << i + 1 << ": " << found[i].Misses()
                   << " wrong, first: " << found[i].First();
        }
    }
    return result;
}

}  // namespace keyrow::testing

#endif  // KEYROW_TESTS_SUPPORT_READ_TOGETHER_HPP
