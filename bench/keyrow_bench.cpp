// Keyrow beside the standard containers, in one run, for bench/run to turn
// into a table of ratios.
//
// Every benchmark is named "<case>/<container>/<n>", where the container is
// "keyrow" or one of its peers ("map", "list"); bench/run pairs each keyrow
// figure with the peers of the same case and n. The cases of one n run side
// by side, so that both sides see the same machine.
//
// Whole-container cases (building, copying, clearing, destroying) time only
// the operation itself: the setup and the teardown around it stay outside
// the measured time (manual timing), so that, say, the copy figure holds no
// destruction and the destruction figure no building.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/alloc_count.hpp"
#include "keyrow/recordfile/docket.hpp"
#include "keyrow/sparse/keyrow.hpp"

namespace keyrow::bench {
namespace {

// The record file's 8-byte index entry: two 32-bit words.
using RecordInfo = Docket::RecordInfo;

using Key = std::uint32_t;
using Row = Keyrow<RecordInfo, Key>;
using Map = std::map<Key, RecordInfo>;
using List = std::list<std::pair<Key, RecordInfo>>;

const std::vector<Key> kSizes = {1000, 100000, 1000000};
// A random key costs a walk along the list; beyond this size a run of the
// random-key cases takes minutes.
constexpr Key kRandomLimit = 100000;

RecordInfo ValueFor(Key key)
{
    return RecordInfo{key, key + 1};
}

// ---- building --------------------------------------------------------------

void FillAscending(Row& row, Key n)
{
    for (Key key = 0; key < n; ++key) {
        row[key] = ValueFor(key);
    }
}
void FillAscending(Map& map, Key n)
{
    for (Key key = 0; key < n; ++key) {
        map.emplace_hint(map.end(), key, ValueFor(key));
    }
}
void FillAscending(List& list, Key n)
{
    for (Key key = 0; key < n; ++key) {
        list.emplace_back(key, ValueFor(key));
    }
}

void FillDescending(Row& row, Key n)
{
    for (Key key = n; key-- > 0;) {
        row[key] = ValueFor(key);
    }
}
void FillDescending(Map& map, Key n)
{
    for (Key key = n; key-- > 0;) {
        map.emplace_hint(map.begin(), key, ValueFor(key));
    }
}
void FillDescending(List& list, Key n)
{
    for (Key key = n; key-- > 0;) {
        list.emplace_front(key, ValueFor(key));
    }
}

// The random-key cases work on an array of the even keys 0 .. 2n-2 and
// touch kRandomKeys keys drawn from 0 .. 2n-1 in an order fixed by the seed,
// the same for every container: about half of them are stored and half not.
constexpr Key kRandomKeys = 1000;

void FillEven(Row& row, Key n)
{
    for (Key key = 0; key < n; ++key) {
        row[2 * key] = ValueFor(2 * key);
    }
}
void FillEven(Map& map, Key n)
{
    for (Key key = 0; key < n; ++key) {
        map.emplace_hint(map.end(), 2 * key, ValueFor(2 * key));
    }
}

std::vector<Key> RandomKeys(Key n)
{
    std::mt19937 generator(20261231);
    std::uniform_int_distribution<Key> draw(0, 2 * n - 1);
    std::vector<Key> keys(kRandomKeys);
    for (Key& key : keys) {
        key = draw(generator);
    }
    return keys;
}

void Insert(Row& row, Key key)
{
    row[key] = ValueFor(key);
}
void Insert(Map& map, Key key)
{
    map.emplace(key, ValueFor(key));
}

// Times the kRandomKeys insertions into a fresh array of n elements.
template <class C>
void InsertRandom(benchmark::State& state)
{
    const Key n = static_cast<Key>(state.range(0));
    const std::vector<Key> keys = RandomKeys(n);
    for (auto _ : state) {
        auto container = std::make_unique<C>();
        FillEven(*container, n);
        auto start = std::chrono::steady_clock::now();
        for (Key key : keys) {
            Insert(*container, key);
        }
        auto stop = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(container.get());
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    }
    state.SetItemsProcessed(state.iterations() * kRandomKeys);
}

// Times one fill per iteration; the container is destroyed untimed.
template <class C, void (*Fill)(C&, Key)>
void Build(benchmark::State& state)
{
    const Key n = static_cast<Key>(state.range(0));
    for (auto _ : state) {
        auto container = std::make_unique<C>();
        auto start = std::chrono::steady_clock::now();
        Fill(*container, n);
        auto stop = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(container.get());
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// ---- iteration -------------------------------------------------------------

// First, then Next up to the tail. Next would throw Exception::End past the
// tail; the count says where the tail is, so a full pass throws nothing.
Key SumKeys(Row& row)
{
    Key sum = row.First();
    for (std::int32_t i = 1; i < row.Count(); ++i) {
        sum += row.Next();
    }
    return sum;
}
template <class C>
Key SumKeys(C& container)
{
    Key sum = 0;
    for (const auto& entry : container) {
        sum += entry.first;
    }
    return sum;
}

template <class C>
void Iterate(benchmark::State& state)
{
    const Key n = static_cast<Key>(state.range(0));
    C container;
    FillAscending(container, n);
    for (auto _ : state) {
        benchmark::DoNotOptimize(SumKeys(container));
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// ---- copying, clearing, destruction ----------------------------------------

// A std::map copies from a constant source; a Keyrow walks its source's
// cursor, so it takes it by non-constant reference.
template <class C>
void Copy(benchmark::State& state)
{
    const Key n = static_cast<Key>(state.range(0));
    C source;
    FillAscending(source, n);
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto copy = std::make_unique<C>(source);
        auto stop = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(copy.get());
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void ClearAll(std::unique_ptr<Row>& row)
{
    row->Clear();
}
void ClearAll(std::unique_ptr<Map>& map)
{
    map->clear();
}
template <class C>
void DestroyAll(std::unique_ptr<C>& container)
{
    container.reset();
}

// Times Finish on a container of n elements, built untimed; Clear and
// destruction differ only in what Finish does.
template <class C, void (*Finish)(std::unique_ptr<C>&)>
void Teardown(benchmark::State& state)
{
    const Key n = static_cast<Key>(state.range(0));
    for (auto _ : state) {
        auto container = std::make_unique<C>();
        FillAscending(*container, n);
        auto start = std::chrono::steady_clock::now();
        Finish(container);
        auto stop = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// ---- lookup ----------------------------------------------------------------

const RecordInfo* Find(const Row& row, Key key)
{
    return row.Lookup(key);
}
const RecordInfo* Find(const Map& map, Key key)
{
    auto found = map.find(key);
    return found == map.end() ? nullptr : &found->second;
}

enum class Where { Head, Tail, Outside };

template <class C, Where where>
void LookupAt(benchmark::State& state)
{
    const Key n = static_cast<Key>(state.range(0));
    C container;
    FillAscending(container, n);
    Key key = where == Where::Head ? 0 : where == Where::Tail ? n - 1 : n + 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(key);
        benchmark::DoNotOptimize(Find(container, key));
    }
}

template <class C>
void LookupRandom(benchmark::State& state)
{
    const Key n = static_cast<Key>(state.range(0));
    C container;
    FillEven(container, n);
    const std::vector<Key> keys = RandomKeys(n);
    for (auto _ : state) {
        for (Key key : keys) {
            benchmark::DoNotOptimize(Find(container, key));
        }
    }
    state.SetItemsProcessed(state.iterations() * kRandomKeys);
}

// ---- memory ----------------------------------------------------------------

// Counts the allocations that building n elements makes, through the
// counting operator new of this binary. The time of these runs means
// nothing; the counters carry the result.
template <class C>
void Bytes(benchmark::State& state)
{
    const Key n = static_cast<Key>(state.range(0));
    AllocationTally tally;
    for (auto _ : state) {
        auto container = std::make_unique<C>();
        tally = CountAllocations([&] { FillAscending(*container, n); });
        benchmark::DoNotOptimize(container.get());
    }
    const double elements = n;
    state.counters["requested_bytes_per_element"] = static_cast<double>(tally.requested) / elements;
    state.counters["heap_bytes_per_element"] = static_cast<double>(tally.footprint) / elements;
    state.counters["allocations_per_element"] = static_cast<double>(tally.allocations) / elements;
    state.counters["object_bytes"] = sizeof(C);
}

// ---- registration ----------------------------------------------------------

using Function = void (*)(benchmark::State&);

struct Contender {
    const char* name;  // "keyrow", "map" or "list"
    Function run;
};

struct Case {
    const char* name;
    bool timedByHand;  // manual timing: setup and teardown left out
    Key maxSize;
    std::vector<Contender> contenders;  // keyrow first, then its peers
};

const std::vector<Case>& Cases()
{
    static const std::vector<Case> cases = {
        {"build_ascending",
         true,
         0,
         {{"keyrow", Build<Row, FillAscending>},
          {"map", Build<Map, FillAscending>},
          {"list", Build<List, FillAscending>}}},
        {"build_descending",
         true,
         0,
         {{"keyrow", Build<Row, FillDescending>},
          {"map", Build<Map, FillDescending>},
          {"list", Build<List, FillDescending>}}},
        {"iterate", false, 0, {{"keyrow", Iterate<Row>}, {"map", Iterate<Map>}, {"list", Iterate<List>}}},
        {"copy", true, 0, {{"keyrow", Copy<Row>}, {"map", Copy<Map>}}},
        {"clear", true, 0, {{"keyrow", Teardown<Row, ClearAll>}, {"map", Teardown<Map, ClearAll>}}},
        {"destroy",
         true,
         0,
         {{"keyrow", Teardown<Row, DestroyAll<Row>>}, {"map", Teardown<Map, DestroyAll<Map>>}}},
        {"lookup_head",
         false,
         0,
         {{"keyrow", LookupAt<Row, Where::Head>}, {"map", LookupAt<Map, Where::Head>}}},
        {"lookup_tail",
         false,
         0,
         {{"keyrow", LookupAt<Row, Where::Tail>}, {"map", LookupAt<Map, Where::Tail>}}},
        {"lookup_outside",
         false,
         0,
         {{"keyrow", LookupAt<Row, Where::Outside>}, {"map", LookupAt<Map, Where::Outside>}}},
        {"insert_random", true, kRandomLimit, {{"keyrow", InsertRandom<Row>}, {"map", InsertRandom<Map>}}},
        {"lookup_random", false, kRandomLimit, {{"keyrow", LookupRandom<Row>}, {"map", LookupRandom<Map>}}},
        {"bytes", false, 0, {{"keyrow", Bytes<Row>}, {"map", Bytes<Map>}}},
    };
    return cases;
}

void RegisterAll()
{
    for (Key n : kSizes) {
        for (const Case& c : Cases()) {
            if (c.maxSize != 0 && n > c.maxSize) {
                continue;
            }
            for (const Contender& contender : c.contenders) {
                // Google Benchmark appends "/<n>" for the argument.
                std::string name = std::string(c.name) + "/" + contender.name;
                auto* b = benchmark::RegisterBenchmark(name.c_str(), contender.run);
                b->Arg(n)->Unit(benchmark::kMicrosecond);
                if (c.timedByHand) {
                    b->UseManualTime();
                }
                if (std::string(c.name) == "bytes") {
                    b->Iterations(1);
                }
            }
        }
    }
}

}  // namespace
}  // namespace keyrow::bench

int main(int argc, char** argv)
{
    keyrow::bench::RegisterAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
