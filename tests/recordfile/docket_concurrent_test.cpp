// Many threads reading one Docket opened ReadOnly at once while none
// changes it: entries asked for in order (where the number asked last
// leads), at random and past the end, the header words, and walks over
// the index, every result checked against the entries written to the file.
// A constant call that writes what another thread reads shows as a data
// race under the tsan preset.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "keyrow/recordfile/docket.hpp"
#include "tests/recordfile/docket_view.hpp"
#include "tests/recordfile/record_files.hpp"
#include "tests/support/read_together.hpp"

namespace keyrow::testing {
namespace {

// Small enough for valgrind, which runs the threads one at a time.
constexpr std::uint32_t kThreads = 4;
constexpr std::uint32_t kEntries = 3000;
constexpr std::uint32_t kOffset = 12;  // the table begins after a 4-byte gap
constexpr int kReads = 2000;           // entries per thread
constexpr int kWalks = 3;              // walks over the index per thread

// The docket every thread reads, and what it must show.
struct Shown {
    const Docket& docket;
    const Entries& want;

    bool Holds(std::uint32_t number, const Docket::RecordInfo* entry) const
    {
        if (number >= want.size()) {
            return entry == nullptr;
        }
        return entry != nullptr && entry->word0 == want[number].first && entry->word1 == want[number].second;
    }
};

struct Reader {
    const char* name;
    void (*read)(const Shown&, std::uint32_t, Findings&);
};

void PrintTo(const Reader& reader, std::ostream* out)
{
    *out << reader.name;
}

class DocketConcurrentReads : public RecordFileTest, public ::testing::WithParamInterface<Reader> {
protected:
    void SetUp() override
    {
        std::string bytes = Words({kEntries, kOffset}) + "gap!";
        for (std::uint32_t i = 0; i < kEntries; ++i) {
            want.emplace_back(i * 7 + 1, ~i);
            bytes += Words({i * 7 + 1, ~i});
        }
        Put(path, bytes);
        docket.Open(name, Docket::Access::ReadOnly);
        ASSERT_TRUE(docket.IsOpen());
    }

    Docket docket;
    Entries want;
};

// Runs of numbers up and then down from a random start, as a loop over
// the entries reads them.
void ReadInOrder(const Shown& s, std::uint32_t seed, Findings& found)
{
    std::mt19937 random(seed);
    constexpr std::uint32_t kRun = 100;
    for (int done = 0; done < kReads; done += 2 * kRun) {
        const std::uint32_t start = random() % (kEntries - kRun);
        for (std::uint32_t i = start; i < start + kRun; ++i) {
            found.Expect(s.Holds(i, s.docket.Entry(i)), "Entry(", i, ") going up");
        }
        for (std::uint32_t i = start + kRun; i-- > start;) {
            found.Expect(s.Holds(i, s.docket.Entry(i)), "Entry(", i, ") going down");
        }
    }
}

// Numbers anywhere, a few of them past the last entry.
void ReadAtRandom(const Shown& s, std::uint32_t seed, Findings& found)
{
    std::mt19937 random(seed);
    for (int done = 0; done < kReads; ++done) {
        const std::uint32_t i = random() % (kEntries + kEntries / 20);
        found.Expect(s.Holds(i, s.docket.Entry(i)), "Entry(", i, ")");
    }
    found.Expect(s.docket.Entry(Docket::NoEntry) == nullptr, "Entry(NoEntry)");
}

// The header words and whole walks over the index, forward and back, and
// searches of it.
void ReadHeaderAndIndex(const Shown& s, std::uint32_t seed, Findings& found)
{
    std::mt19937 random(seed);
    for (int walk = 0; walk < kWalks; ++walk) {
        found.Expect(s.docket.IsOpen() && !s.docket.IsDirty() && s.docket.RecordCount() == kEntries &&
                         s.docket.IndexOffset() == kOffset,
                     "the header words");
        const Docket::Index& index = s.docket.Entries();
        std::uint32_t number = 0;
        for (const auto& element : index) {
            found.Expect(element.key == number && s.Holds(number, &element.data), "entry ", number,
                         " of a walk");
            ++number;
        }
        found.Expect(number == kEntries && index.size() == kEntries, "a walk of ", number, " entries");
        number = kEntries;
        for (auto it = index.crbegin(); it != index.crend(); ++it) {
            --number;
            found.Expect(it->key == number && s.Holds(number, &it->data), "entry ", number,
                         " of a walk back");
        }
        for (int i = 0; i < kReads / kWalks; ++i) {
            const std::uint32_t key = random() % kEntries;
            auto at = index.find(key);
            found.Expect(at != index.end() && at->key == key && s.Holds(key, &at->data), "Entries().find(",
                         key, ")");
        }
    }
}

const Reader kReaders[] = {
    {"Entry_in_order", ReadInOrder},
    {"Entry_at_random", ReadAtRandom},
    {"header_and_index", ReadHeaderAndIndex},
};

// Thread i runs every reader, starting with the i-th, so that different
// reads meet.
void ReadEverything(const Shown& s, std::uint32_t seed, Findings& found)
{
    const std::size_t readers = std::size(kReaders);
    for (std::size_t i = 0; i < readers; ++i) {
        kReaders[(seed + i) % readers].read(s, seed, found);
    }
}

TEST_P(DocketConcurrentReads, ManyThreadsReadOneReadOnlyDocket)
{
    const Shown shown{docket, want};
    const Reader reader = GetParam();
    EXPECT_TRUE(ReadTogether(kThreads,
                             [&](std::uint32_t seed, Findings& found) { reader.read(shown, seed, found); }));
    ExpectView(docket, {true, kEntries, kOffset, want});
}

std::vector<Reader> EveryReader()
{
    std::vector<Reader> all(std::begin(kReaders), std::end(kReaders));
    all.push_back({"everything", ReadEverything});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Readers, DocketConcurrentReads, ::testing::ValuesIn(EveryReader()),
                         [](const ::testing::TestParamInfo<Reader>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace keyrow::testing
