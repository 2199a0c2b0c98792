// Many threads reading one constant Keyrow at once while none changes it,
// through each constant operation in turn and through all of them mixed,
// every result checked against a std::map of the same keys. A constant
// call that writes what another thread reads shows as a data race under
// the tsan preset; elsewhere it shows, at most, as a wrong result or a
// crash. Afterwards the list and every reference count must be as they
// were: a read counts no reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "keyrow/sparse/keyrow.hpp"
#include "tests/support/keyrow_check.hpp"
#include "tests/support/read_together.hpp"

namespace keyrow::testing {
namespace {

using Row = Keyrow<long, std::int32_t>;
using Model = std::map<std::int32_t, long>;

// The index's form, for the sizes below.
using Index =
    std::remove_cv_t<std::remove_reference_t<decltype(KeyrowAccess::Index(std::declval<const Row&>()))>>;

// The sizes read: the longest list without an index, which every search
// walks; the shortest with one, a single leaf built by the insertion that
// passed that length; and one small enough for valgrind, which runs the
// threads one at a time, and large enough that most keys lie in the
// middle, where the index leads.
const std::size_t kSizes[] = {Index::kUnindexed, Index::kUnindexed + 1, 3000};
constexpr std::uint32_t kThreads = 4;
constexpr int kQueries = 1200;  // per thread, of each search
constexpr int kRun = 24;        // neighbouring keys asked one after another
constexpr int kWalks = 3;       // whole walks or copies per thread
static_assert(Index::kUnindexed > kRun / 2, "a run of neighbours fits the smallest array");

long ValueOf(std::int32_t key)
{
    return static_cast<long>(key) * 3 + 1;
}

// A key next to key, within the type.
std::int32_t Beside(std::int32_t key)
{
    return key == std::numeric_limits<std::int32_t>::max() ? key - 1 : key + 1;
}

// The arrays every thread reads, built on the test's thread before any
// reader starts: one in random key order, its twin in ascending order, and
// a third that differs from them in one value.
class Arrays {
public:
    explicit Arrays(std::size_t size)
    {
        std::mt19937 random(2027);
        model.emplace(std::numeric_limits<std::int32_t>::min(), 0);
        model.emplace(std::numeric_limits<std::int32_t>::max(), 0);
        while (model.size() < size) {
            model.emplace(static_cast<std::int32_t>(random()), 0);
        }
        for (auto& [key, value] : model) {
            value = ValueOf(key);
            keys.push_back(key);
        }
        std::vector<std::int32_t> order = keys;
        std::shuffle(order.begin(), order.end(), random);
        for (std::int32_t key : order) {
            row[key] = ValueOf(key);
        }
        for (std::int32_t key : keys) {
            twin[key] = ValueOf(key);
            other[key] = ValueOf(key);
        }
        ++*other.Lookup(keys[size / 2]);
    }

    std::size_t Size() const { return keys.size(); }
    const Row& Shared() const { return row; }
    const Row& Twin() const { return twin; }
    const Row& Other() const { return other; }
    const Model& Want() const { return model; }
    const std::vector<std::int32_t>& Keys() const { return keys; }

private:
    Row row;
    Row twin;
    Row other;
    Model model;
    std::vector<std::int32_t> keys;  // ascending
};

// Built on the test's thread before any reader starts, once for each size.
const Arrays& Built(std::size_t size)
{
    static std::map<std::size_t, std::unique_ptr<const Arrays>> built;
    std::unique_ptr<const Arrays>& arrays = built[size];
    if (!arrays) {
        arrays = std::make_unique<const Arrays>(size);
    }
    return *arrays;
}

// Calls ask(key) kQueries times: runs of neighbouring keys, stored and
// absent in turn, ascending and descending by turns (where the element
// found last leads), between runs of keys anywhere, the extremes among them.
template <class Ask>
void AskKeys(const Arrays& a, std::uint32_t seed, const Ask& ask)
{
    std::mt19937 random(seed);
    const std::vector<std::int32_t>& keys = a.Keys();
    for (int done = 0; done < kQueries; done += 2 * kRun) {
        const std::size_t start = random() % (keys.size() - kRun / 2);
        for (int i = 0; i < kRun; ++i) {
            const std::size_t at = done % (4 * kRun) == 0 ? start + i / 2 : start + (kRun - 1 - i) / 2;
            ask(i % 2 == 0 ? keys[at] : Beside(keys[at]));
        }
        for (int i = 0; i < kRun; ++i) {
            const std::int32_t key = keys[random() % keys.size()];
            ask(random() % 2 == 0 ? key : Beside(key));
        }
    }
}

// Whether it shows what want shows: the same key and value, or both at the end.
bool Same(const Arrays& a, Row::const_iterator it, Model::const_iterator want)
{
    if (want == a.Want().end()) {
        return it == a.Shared().end();
    }
    return it != a.Shared().end() && it->key == want->first && it->data == want->second;
}

// Whether copy holds the model's keys and values, walked in order.
bool HoldsTheModel(const Arrays& a, const Row& copy)
{
    return copy.size() == a.Want().size() && std::equal(copy.begin(), copy.end(), a.Want().begin(),
                                                        [](const Row::Node& e, const Model::value_type& w) {
                                                            return e.key == w.first && e.data == w.second;
                                                        });
}

void ReadFind(const Arrays& a, std::uint32_t seed, Findings& found)
{
    AskKeys(a, seed, [&](std::int32_t key) {
        found.Expect(Same(a, a.Shared().find(key), a.Want().find(key)), "find(", key, ")");
    });
}

void ReadLowerBound(const Arrays& a, std::uint32_t seed, Findings& found)
{
    AskKeys(a, seed, [&](std::int32_t key) {
        found.Expect(Same(a, a.Shared().lower_bound(key), a.Want().lower_bound(key)), "lower_bound(", key,
                     ")");
    });
}

void ReadUpperBound(const Arrays& a, std::uint32_t seed, Findings& found)
{
    AskKeys(a, seed, [&](std::int32_t key) {
        found.Expect(Same(a, a.Shared().upper_bound(key), a.Want().upper_bound(key)), "upper_bound(", key,
                     ")");
    });
}

void ReadContains(const Arrays& a, std::uint32_t seed, Findings& found)
{
    AskKeys(a, seed, [&](std::int32_t key) {
        found.Expect(a.Shared().contains(key) == (a.Want().count(key) == 1), "contains(", key, ")");
    });
}

void ReadLookup(const Arrays& a, std::uint32_t seed, Findings& found)
{
    AskKeys(a, seed, [&](std::int32_t key) {
        const long* value = a.Shared().Lookup(key);
        auto want = a.Want().find(key);
        found.Expect(want == a.Want().end() ? value == nullptr : value != nullptr && *value == want->second,
                     "Lookup(", key, ")");
    });
}

void ReadCount(const Arrays& a, std::uint32_t seed, Findings& found)
{
    const Row empty;
    AskKeys(a, seed, [&](std::int32_t) {
        found.Expect(a.Shared().Count() == static_cast<std::int32_t>(a.Size()) &&
                         a.Shared().size() == a.Size() && !a.Shared().empty() && empty.empty() &&
                         empty.size() == 0,
                     "Count, size or empty");
    });
}

void ReadEquality(const Arrays& a, std::uint32_t, Findings& found)
{
    for (int i = 0; i < kWalks; ++i) {
        found.Expect(a.Shared() == a.Twin() && a.Twin() == a.Shared(), "== of equal arrays");
        found.Expect(a.Shared() != a.Other() && !(a.Other() == a.Twin()),
                     "== of arrays that differ in a value");
    }
}

// Whole walks forward, and short ones forward and back from where
// lower_bound leads.
void ReadIteration(const Arrays& a, std::uint32_t seed, Findings& found)
{
    for (int i = 0; i < kWalks; ++i) {
        found.Expect(HoldsTheModel(a, a.Shared()), "a walk along const_iterator");
    }
    AskKeys(a, seed, [&](std::int32_t key) {
        Row::const_iterator it = a.Shared().lower_bound(key);
        Model::const_iterator want = a.Want().lower_bound(key);
        for (int step = 0; step < 3 && want != a.Want().end(); ++step) {
            ++it;
            ++want;
        }
        for (int step = 0; step < 6 && want != a.Want().begin(); ++step) {
            --it;
            --want;
            found.Expect(Same(a, it, want), "a step back from lower_bound(", key, ")");
        }
    });
}

void ReadReverse(const Arrays& a, std::uint32_t, Findings& found)
{
    for (int i = 0; i < kWalks; ++i) {
        found.Expect(
            std::equal(a.Shared().crbegin(), a.Shared().crend(), a.Want().crbegin(), a.Want().crend(),
                       [](const Row::Node& e, const Model::value_type& w) {
                           return e.key == w.first && e.data == w.second;
                       }),
            "a walk along const_reverse_iterator");
        found.Expect(
            std::distance(a.Shared().rbegin(), a.Shared().rend()) == static_cast<std::ptrdiff_t>(a.Size()),
            "rbegin to rend");
    }
}

// std::map's other constant members: count, equal_range, at (throwing for
// a key not stored), max_size and the orderings.
void ReadVocabulary(const Arrays& a, std::uint32_t seed, Findings& found)
{
    AskKeys(a, seed, [&](std::int32_t key) {
        const Row& row = a.Shared();
        auto want = a.Want().find(key);
        const bool stored = want != a.Want().end();
        auto range = row.equal_range(key);
        auto wantRange = a.Want().equal_range(key);
        found.Expect(row.count(key) == (stored ? 1u : 0u) && Same(a, range.first, wantRange.first) &&
                         Same(a, range.second, wantRange.second),
                     "count or equal_range(", key, ")");
        bool threw = false;
        try {
            const long value = row.at(key);
            found.Expect(stored && value == want->second, "at(", key, ")");
        } catch (const std::out_of_range&) {
            threw = true;
        }
        found.Expect(threw != stored, "at(", key, ") threw or not");
        found.Expect(!(row < a.Twin()) && row <= a.Twin() && row >= a.Twin() &&
                         (row < a.Other()) != (row > a.Other()) && row.max_size() > a.Size(),
                     "an ordering or max_size");
    });
}

// Copy construction and copy assignment from the constant array.
void ReadCopy(const Arrays& a, std::uint32_t, Findings& found)
{
    for (int i = 0; i < kWalks; ++i) {
        // The copy itself is under test. NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
        const Row copy(a.Shared());
        found.Expect(HoldsTheModel(a, copy) && copy == a.Shared(), "a copy of the constant array");
        Row assigned;
        assigned[0] = 1;
        assigned = a.Shared();
        found.Expect(HoldsTheModel(a, assigned), "an assignment from the constant array");
    }
}

struct Reader {
    const char* name;
    void (*read)(const Arrays&, std::uint32_t, Findings&);
};

void PrintTo(const Reader& reader, std::ostream* out)
{
    *out << reader.name;
}

const Reader kReaders[] = {
    {"find", ReadFind},         {"lower_bound", ReadLowerBound}, {"upper_bound", ReadUpperBound},
    {"contains", ReadContains}, {"Lookup", ReadLookup},          {"Count_size_empty", ReadCount},
    {"equality", ReadEquality}, {"iteration", ReadIteration},    {"reverse_iteration", ReadReverse},
    {"copy", ReadCopy},         {"vocabulary", ReadVocabulary},
};

// Thread i runs every reader, starting with the i-th, so that different
// operations meet.
void ReadEverything(const Arrays& a, std::uint32_t seed, Findings& found)
{
    const std::size_t readers = std::size(kReaders);
    for (std::size_t i = 0; i < readers; ++i) {
        kReaders[(seed + i) % readers].read(a, seed, found);
    }
}

class KeyrowConcurrentReads : public ::testing::TestWithParam<std::tuple<Reader, std::size_t>> {};

TEST_P(KeyrowConcurrentReads, ManyThreadsReadOneConstantArray)
{
    const Arrays& a = Built(std::get<1>(GetParam()));
    const Reader reader = std::get<0>(GetParam());
    EXPECT_TRUE(
        ReadTogether(kThreads, [&](std::uint32_t seed, Findings& found) { reader.read(a, seed, found); }));
    EXPECT_TRUE(ListIsSound(a.Shared()));
    EXPECT_TRUE(HoldsTheModel(a, a.Shared()));
}

std::vector<Reader> EveryReader()
{
    std::vector<Reader> all(std::begin(kReaders), std::end(kReaders));
    all.push_back({"everything", ReadEverything});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Readers, KeyrowConcurrentReads,
                         ::testing::Combine(::testing::ValuesIn(EveryReader()), ::testing::ValuesIn(kSizes)),
                         [](const ::testing::TestParamInfo<std::tuple<Reader, std::size_t>>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::to_string(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace keyrow::testing
