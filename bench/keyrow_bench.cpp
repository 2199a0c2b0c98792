// Keyrow beside the standard containers and absl::btree_map, in one run,
// for bench/run to turn into a table of ratios.
//
// Every benchmark is named "<case>/<container>/<n>", where the container is
// "keyrow" or one of its peers ("map", "btree", "list"; for the threaded
// case also "single" and "map_single", Keyrow and std::map on one thread);
// bench/run pairs each keyrow figure with the peers of the same case and n. The cases of one n
// run side by side, so that both sides see the same machine.
//
// Whole-container cases (building, copying, clearing, destroying) time only
// the operation itself: the setup and the teardown around it stay outside
// the measured time (manual timing), so that, say, the copy figure holds no
// destruction and the destruction figure no building. Below 10,000
// elements one timed iteration holds the operation on as many containers
// as make 10,000 elements (the counter "batch", by which the table divides
// the time): a build of 10 takes about as long as reading the clock twice.
// The iteration is timed whole, so that Google Benchmark, which repeats it
// until the time it is told reaches the minimum, sees what it costs. Cases of many single
// operations (random lookups, inserts, removals) time 10,000 of them at
// every size, over several arrays or several rounds of the keys where the
// array holds fewer, and report items per second, from which the table
// takes the time per operation.
//
// KEYROW_BENCH_OPS=<count> lowers the number of operations of the random
// cases (10,000 unless set), for a container on which each one is slow.
#include <absl/container/btree_map.h>
#include <benchmark/benchmark.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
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
using Btree = absl::btree_map<Key, RecordInfo>;
using List = std::list<std::pair<Key, RecordInfo>>;

const std::vector<Key> kSizes = {10, 100, 1000, 10000, 100000, 1000000, 10000000};
// The memory cases add 17, the first size with an index.
const std::vector<Key> kByteSizes = {10, 17, 100, 1000, 10000, 100000, 1000000, 10000000};

// Up to this size an iteration holds 10,000 elements or operations, under a
// millisecond, and ten repetitions of kSmallMinTime each give a steady
// fastest; the 0.1 s bench/run asks of the larger sizes would spend most
// of it building and destroying untimed.
constexpr Key kSmall = 10000;
constexpr double kSmallMinTime = 0.02;

// From this size on a case that only reads its container builds it once in
// a process and keeps it for every repetition (Built), and a case that
// builds or changes it anew each time runs one iteration a repetition: a
// build of 10,000,000 keys at random takes seconds, ten times over for
// each contender.
constexpr Key kHuge = 10000000;

// Operations of each random case: 10,000, or fewer as KEYROW_BENCH_OPS
// says.
Key TotalOps()
{
    Key ops = 10000;
    if (const char* text = std::getenv("KEYROW_BENCH_OPS")) {
        ops = static_cast<Key>(std::strtoul(text, nullptr, 10));
    }
    return std::max<Key>(1, ops);
}

// The operations on one array: all of them, but never more than the n keys
// there are to draw from.
Key RandomOps(Key n)
{
    return std::min(TotalOps(), n);
}

// How many arrays of n one timed stretch works on, so that it holds
// enough elements (or operations) that reading the clock costs nothing.
Key Batch(Key n)
{
    return std::max<Key>(1, TotalOps() / n);
}

// Gathers the memory that earlier containers gave back into whole free
// blocks, so that a container about to be built gets its nodes one after
// the other, as in a fresh process, and not in the order in which an
// earlier case happened to free its own. glibc keeps small freed blocks
// apart, on lists in the order they were freed, until a large request
// asks for them to be merged; this is that request.
void FreshHeap()
{
#if defined(__GLIBC__)
    // volatile, so that the compiler cannot drop the pair as unused.
    void* volatile block = std::malloc(64 * 1024);
    std::free(block);
#endif
}

RecordInfo ValueFor(Key key)
{
    return RecordInfo{key, key + 1};
}

// ---- building --------------------------------------------------------------

// std::map and absl::btree_map share their interface: one template serves
// both, and Keyrow and std::list have overloads of their own.
void FillAscending(Row& row, Key n)
{
    for (Key key = 0; key < n; ++key) {
        row[key] = ValueFor(key);
    }
}
template <class C>
void FillAscending(C& map, Key n)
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
template <class C>
void FillDescending(C& map, Key n)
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

// The random cases work on the even keys 0 .. 2n-2: stored keys are even,
// absent ones odd. Every container sees the same keys in the same order,
// fixed by the seed.
std::vector<Key> Shuffled(Key n, Key scale, Key offset, std::uint32_t seed)
{
    std::vector<Key> keys(n);
    for (Key i = 0; i < n; ++i) {
        keys[i] = scale * i + offset;
    }
    std::mt19937 generator(seed);
    std::shuffle(keys.begin(), keys.end(), generator);
    return keys;
}

// TotalOps() keys of an array of n even keys: stored (even, offset 0) or
// absent (odd, offset 1). Distinct when n is large enough; otherwise rounds
// of all n, each round in an order of its own, so that no branch learns a
// short sequence.
std::vector<Key> Rounds(Key n, Key offset, std::uint32_t seed, Key total = TotalOps())
{
    std::vector<Key> keys;
    keys.reserve(total);
    for (std::uint32_t round = 0; keys.size() < total; ++round) {
        for (Key key : Shuffled(n, 2, offset, seed + 7919 * round)) {
            if (keys.size() == total) {
                break;
            }
            keys.push_back(key);
        }
    }
    return keys;
}
std::vector<Key> StoredKeys(Key n)
{
    return Rounds(n, 0, 20261231);
}
std::vector<Key> AbsentKeys(Key n)
{
    return Rounds(n, 1, 20261230);
}

// The n even keys in the order of a user who inserts them in no order.
const std::vector<Key>& RandomOrder(Key n)
{
    static std::map<Key, std::vector<Key>> orders;
    std::vector<Key>& keys = orders[n];
    if (keys.empty()) {
        keys = Shuffled(n, 2, 0, 20270101);
    }
    return keys;
}

void Insert(Row& row, Key key)
{
    row[key] = ValueFor(key);
}
template <class C>
void Insert(C& map, Key key)
{
    map.emplace(key, ValueFor(key));
}

void FillEven(Row& row, Key n)
{
    for (Key key = 0; key < n; ++key) {
        row[2 * key] = ValueFor(2 * key);
    }
}
template <class C>
void FillEven(C& map, Key n)
{
    for (Key key = 0; key < n; ++key) {
        map.emplace_hint(map.end(), 2 * key, ValueFor(2 * key));
    }
}

template <class C>
void FillRandomOrder(C& container, Key n)
{
    for (Key key : RandomOrder(n)) {
        Insert(container, key);
    }
}

double Since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The container of n elements that a case only reads, built as Fill builds
// it on a merged heap: below kHuge into local, the caller's own object
// (null returned), anew for each call; from kHuge on once in the process,
// kept for every call. A local object, not one on the heap: walked through
// a pointer, an array of 100,000 built in order iterated in 0.80 of
// std::map's time, against 0.68.
template <class C, void (*Fill)(C&, Key)>
std::shared_ptr<C> Built(Key n, C& local)
{
    if (n < kHuge) {
        FreshHeap();
        Fill(local, n);
        return nullptr;
    }
    static std::map<Key, std::shared_ptr<C>> kept;
    std::shared_ptr<C>& container = kept[n];
    if (!container) {
        FreshHeap();
        container = std::make_shared<C>();
        Fill(*container, n);
    }
    return container;
}

// Times one fill an iteration; the container is destroyed untimed. A
// function of its own, apart from the batches: in one function with them,
// the single containers of 100,000 took a tenth longer to build, clear and
// destroy.
template <class C, void (*Fill)(C&, Key)>
void BuildOne(benchmark::State& state)
{
    const Key n = static_cast<Key>(state.range(0));
    for (auto _ : state) {
        FreshHeap();
        auto container = std::make_unique<C>();
        auto start = std::chrono::steady_clock::now();
        Fill(*container, n);
        state.SetIterationTime(Since(start));
        benchmark::DoNotOptimize(container.get());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// Times Batch(n) fills an iteration, each into a container of its own;
// the containers are destroyed untimed.
template <class C, void (*Fill)(C&, Key)>
void Build(benchmark::State& state)
{
    const Key n = static_cast<Key>(state.range(0));
    const Key batch = Batch(n);
    if (batch == 1) {
        BuildOne<C, Fill>(state);
        return;
    }
    for (auto _ : state) {
        FreshHeap();
        auto containers = std::make_unique<std::vector<C>>(batch);
        auto start = std::chrono::steady_clock::now();
        for (C& container : *containers) {
            Fill(container, n);
        }
        state.SetIterationTime(Since(start));
        benchmark::DoNotOptimize(containers->data());
    }
    state.SetItemsProcessed(state.iterations() * batch * n);
    // The time is of batch containers; the table divides it.
    state.counters["batch"] = batch;
}

// Times inserting new keys in random order into fresh arrays of n even
// keys, RandomOps(n) into each of Batch(n) arrays, each array's keys in an
// order of their own; building and destroying the arrays stay untimed.
template <class C>
void InsertRandom(benchmark::State& state)
{
    const Key n = static_cast<Key>(state.range(0));
    const Key ops = RandomOps(n);
    const Key batch = Batch(ops);
    const std::vector<Key> keys = AbsentKeys(n);
    for (auto _ : state) {
        FreshHeap();
        auto containers = std::make_unique<std::vector<C>>(batch);
        for (C& container : *containers) {
            FillEven(container, n);
        }
        auto start = std::chrono::steady_clock::now();
        const Key* key = keys.data();
        for (C& container : *containers) {
            for (const Key* end = key + ops; key != end; ++key) {
                Insert(container, *key);
            }
        }
        state.SetIterationTime(Since(start));
        benchmark::DoNotOptimize(containers->data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(batch * ops));
    state.counters["ops"] = static_cast<double>(batch * ops);
}

bool Erase(Row& row, Key key)
{
    return row.Remove(key);
}
template <class C>
bool Erase(C& map, Key key)
{
    return map.erase(key) != 0;
}

// Times removing stored keys in random order from fresh arrays of n even
// keys, as InsertRandom inserts them.
template <class C>
void RemoveRandom(benchmark::State& state)
{
    const Key n = static_cast<Key>(state.range(0));
    const Key ops = RandomOps(n);
    const Key batch = Batch(ops);
    const std::vector<Key> keys = StoredKeys(n);
    for (auto _ : state) {
        FreshHeap();
        auto containers = std::make_unique<std::vector<C>>(batch);
        for (C& container : *containers) {
            FillEven(container, n);
        }
        auto start = std::chrono::steady_clock::now();
        const Key* key = keys.data();
        for (C& container : *containers) {
            for (const Key* end = key + ops; key != end; ++key) {
                benchmark::DoNotOptimize(Erase(container, *key));
            }
        }
        state.SetIterationTime(Since(start));
        benchmark::DoNotOptimize(containers->data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(batch * ops));
    state.counters["ops"] = static_cast<double>(batch * ops);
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

// A pass with the iterators, by a range for; the peers' SumKeys does that
// already.
template <class C>
Key SumKeysByIterators(C& container)
{
    return SumKeys(container);
}
Key SumKeysByIterators(Row& row)
{
    Key sum = 0;
    for (const auto& entry : row) {
        sum += entry.key;
    }
    return sum;
}

template <class C, void (*Fill)(C&, Key), bool ByIterators = false>
void Iterate(benchmark::State& state)
{
    const Key n = static_cast<Key>(state.range(0));
    C local;
    const std::shared_ptr<C> built = Built<C, Fill>(n, local);
    C& container = built ? *built : local;
    for (auto _ : state) {
        if constexpr (ByIterators) {
            benchmark::DoNotOptimize(SumKeysByIterators(container));
        } else {
            benchmark::DoNotOptimize(SumKeys(container));
        }
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// ---- copying, clearing, destruction ----------------------------------------

// A std::map copies from a constant source; a Keyrow walks its source's
// cursor, so it takes it by non-constant reference. One copy an iteration,
// as BuildOne builds.
template <class C, void (*Fill)(C&, Key)>
void CopyOne(benchmark::State& state)
{
    const Key n = static_cast<Key>(state.range(0));
    C local;
    const std::shared_ptr<C> built = Built<C, Fill>(n, local);
    C& source = built ? *built : local;
    for (auto _ : state) {
        FreshHeap();
        auto start = std::chrono::steady_clock::now();
        auto copy = std::make_unique<C>(source);
        state.SetIterationTime(Since(start));
        benchmark::DoNotOptimize(copy.get());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// Batch(n) copies an iteration, into room made untimed.
template <class C, void (*Fill)(C&, Key)>
void Copy(benchmark::State& state)
{
    const Key n = static_cast<Key>(state.range(0));
    const Key batch = Batch(n);
    if (batch == 1) {
        CopyOne<C, Fill>(state);
        return;
    }
    C local;
    const std::shared_ptr<C> built = Built<C, Fill>(n, local);
    C& source = built ? *built : local;
    for (auto _ : state) {
        FreshHeap();
        auto copies = std::make_unique<std::vector<std::optional<C>>>(batch);
        auto start = std::chrono::steady_clock::now();
        for (std::optional<C>& copy : *copies) {
            copy.emplace(source);
        }
        state.SetIterationTime(Since(start));
        benchmark::DoNotOptimize(copies->data());
    }
    state.SetItemsProcessed(state.iterations() * batch * n);
    // The time is of batch containers; the table divides it.
    state.counters["batch"] = batch;
}

void ClearAll(Row& row)
{
    row.Clear();
}
template <class C>
void ClearAll(C& map)
{
    map.clear();
}

// Clears the container holder holds, or destroys it.
template <bool destroy, class Holder>
void Finish(Holder& holder)
{
    if constexpr (destroy) {
        holder.reset();
    } else {
        ClearAll(*holder);
    }
}

// Times Finish on one container of n elements, built untimed, as BuildOne
// builds; Clear and destruction differ only in what Finish does.
template <class C, bool destroy>
void TeardownOne(benchmark::State& state)
{
    const Key n = static_cast<Key>(state.range(0));
    for (auto _ : state) {
        FreshHeap();
        auto container = std::make_unique<C>();
        FillAscending(*container, n);
        auto start = std::chrono::steady_clock::now();
        Finish<destroy>(container);
        state.SetIterationTime(Since(start));
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// The same on Batch(n) containers an iteration.
template <class C, bool destroy>
void Teardown(benchmark::State& state)
{
    const Key n = static_cast<Key>(state.range(0));
    const Key batch = Batch(n);
    if (batch == 1) {
        TeardownOne<C, destroy>(state);
        return;
    }
    for (auto _ : state) {
        FreshHeap();
        auto containers = std::make_unique<std::vector<std::optional<C>>>(batch);
        for (std::optional<C>& container : *containers) {
            FillAscending(container.emplace(), n);
        }
        auto start = std::chrono::steady_clock::now();
        for (std::optional<C>& container : *containers) {
            Finish<destroy>(container);
        }
        state.SetIterationTime(Since(start));
        benchmark::DoNotOptimize(containers->data());
    }
    state.SetItemsProcessed(state.iterations() * batch * n);
    // The time is of batch containers; the table divides it.
    state.counters["batch"] = batch;
}

// ---- lookup ----------------------------------------------------------------

const RecordInfo* Find(const Row& row, Key key)
{
    return row.Lookup(key);
}
template <class C>
const RecordInfo* Find(const C& map, Key key)
{
    auto found = map.find(key);
    return found == map.end() ? nullptr : &found->second;
}

enum class Where { Head, Tail, Outside };

template <class C, Where where>
void LookupAt(benchmark::State& state)
{
    const Key n = static_cast<Key>(state.range(0));
    C local;
    const std::shared_ptr<C> built = Built<C, FillAscending>(n, local);
    const C& container = built ? *built : local;
    Key key = where == Where::Head ? 0 : where == Where::Tail ? n - 1 : n + 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(key);
        benchmark::DoNotOptimize(Find(container, key));
    }
}

// Random lookups on an array of n even keys built as Fill builds it: of
// stored keys, or of absent ones.
template <class C, void (*Fill)(C&, Key), std::vector<Key> (*Keys)(Key)>
void LookupRandom(benchmark::State& state)
{
    const Key n = static_cast<Key>(state.range(0));
    C local;
    const std::shared_ptr<C> built = Built<C, Fill>(n, local);
    const C& container = built ? *built : local;
    const std::vector<Key> keys = Keys(n);
    for (auto _ : state) {
        for (Key key : keys) {
            benchmark::DoNotOptimize(Find(container, key));
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(keys.size()));
    state.counters["ops"] = static_cast<double>(keys.size());
}

// ---- memory ----------------------------------------------------------------

// The size of the one allocation a Keyrow makes for each element; the
// peers' are not set apart (0).
template <class C>
constexpr std::size_t ElementBytes()
{
    if constexpr (std::is_same_v<C, Row>) {
        return sizeof(Row::Node);
    } else {
        return 0;
    }
}

// Counts the allocations that building n elements makes, through the
// counting operator new of this binary. The time of these runs means
// nothing; the counters carry the result. Of a Keyrow, what is not an
// element is its index.
template <class C, void (*Fill)(C&, Key)>
void Bytes(benchmark::State& state)
{
    const Key n = static_cast<Key>(state.range(0));
    AllocationTally tally;
    // The order of a random build is made once, outside the count.
    benchmark::DoNotOptimize(RandomOrder(n).data());
    for (auto _ : state) {
        FreshHeap();
        auto container = std::make_unique<C>();
        tally = CountAllocations([&] { Fill(*container, n); }, ElementBytes<C>());
        benchmark::DoNotOptimize(container.get());
    }
    const double elements = n;
    state.counters["requested_bytes_per_element"] = static_cast<double>(tally.requested) / elements;
    state.counters["heap_bytes_per_element"] = static_cast<double>(tally.footprint) / elements;
    state.counters["allocations_per_element"] = static_cast<double>(tally.allocations) / elements;
    state.counters["object_bytes"] = sizeof(C);
    if (ElementBytes<C>() != 0) {
        state.counters["index_bytes_per_element"] =
            static_cast<double>(tally.footprint - tally.sizedFootprint) / elements;
    }
}

// ---- readers on threads ----------------------------------------------------

// The readers of the threaded case: half the cores, at most 8.
unsigned HalfTheCores()
{
    return std::clamp(std::thread::hardware_concurrency() / 2, 1U, 8U);
}
unsigned OneThread()
{
    return 1;
}

// Times readers() threads at once, each finding its own share of stored
// keys (as many as a random case asks, in an order of its own) in one
// constant container of n even keys: from the moment all are released to
// the moment the last one is done. The time per operation is that of one
// share, so that one thread and many compare directly: perfect scaling
// gives the same time.
//
// The readers are one pool that lives through every iteration, as a
// server's readers do. A pool made anew for each iteration lands on other
// cores each time and finds its caches cold, while one thread alone tends
// to come back to the core that still holds its share's nodes: that made
// the comparison one of warm caches against cold ones, not of one reader
// against many.
template <class C, unsigned (*Readers)()>
void FindTogether(benchmark::State& state)
{
    const Key n = static_cast<Key>(state.range(0));
    const unsigned readers = Readers();
    C local;
    const std::shared_ptr<C> built = Built<C, FillEven>(n, local);
    const C& container = built ? *built : local;
    std::vector<std::vector<Key>> shares;
    // Up to kSmall, where a share of TotalOps() finds takes a few tens of
    // microseconds, about what releasing the readers takes, ten times as
    // many.
    const Key share = n <= kSmall ? 10 * TotalOps() : TotalOps();
    for (unsigned i = 0; i < readers; ++i) {
        shares.push_back(Rounds(n, 0, 20261231 + i, share));
    }

    // Each round, the main thread bumps round; every reader runs its share
    // once, notes when it was done and counts itself off in running. A
    // round of kStop ends the pool.
    std::atomic<unsigned> round{0};
    std::atomic<unsigned> running{0};
    constexpr unsigned kStop = ~0U;
    std::vector<std::chrono::steady_clock::time_point> done(readers);
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < readers; ++i) {
        pool.emplace_back([&, i] {
            unsigned seen = 0;
            for (;;) {
                unsigned now = round.load(std::memory_order_acquire);
                while (now == seen) {
                    std::this_thread::yield();
                    now = round.load(std::memory_order_acquire);
                }
                if (now == kStop) {
                    return;
                }
                seen = now;
                for (Key key : shares[i]) {
                    benchmark::DoNotOptimize(Find(container, key));
                }
                done[i] = std::chrono::steady_clock::now();
                running.fetch_sub(1, std::memory_order_acq_rel);
            }
        });
    }
    unsigned rounds = 0;
    double readerSeconds = 0;
    for (auto _ : state) {
        running.store(readers, std::memory_order_relaxed);
        const auto start = std::chrono::steady_clock::now();
        round.store(++rounds, std::memory_order_release);
        while (running.load(std::memory_order_acquire) != 0) {
            std::this_thread::yield();
        }
        state.SetIterationTime(
            std::chrono::duration<double>(*std::max_element(done.begin(), done.end()) - start).count());
        for (const auto& end : done) {
            readerSeconds += std::chrono::duration<double>(end - start).count();
        }
    }
    round.store(kStop, std::memory_order_release);
    for (std::thread& thread : pool) {
        thread.join();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(readers * shares[0].size()));
    state.counters["ops"] = static_cast<double>(shares[0].size());
    state.counters["threads"] = readers;
    // What one reader's share took on average, beside the time of the last
    // one done: the two part when the readers run at unequal speeds.
    state.counters["reader_mean_seconds"] =
        readerSeconds / (static_cast<double>(state.iterations()) * readers);
}

// ---- many small arrays -------------------------------------------------------

// A program that keeps one small array per row of a sparse table.
constexpr Key kSmallArrays = 100000;

// Counts what kSmallArrays containers of n elements take: each object
// itself, and the heap that filling it in ascending order and finding its
// middle key asks for. The vector that holds them is made outside the
// count; its share is the objects' own size.
template <class C>
void SmallArrays(benchmark::State& state)
{
    const Key n = static_cast<Key>(state.range(0));
    AllocationTally tally;
    for (auto _ : state) {
        FreshHeap();
        auto arrays = std::make_unique<std::vector<C>>(kSmallArrays);
        tally = CountAllocations([&] {
            for (C& container : *arrays) {
                FillAscending(container, n);
                benchmark::DoNotOptimize(Find(container, n / 2));
            }
        });
        benchmark::DoNotOptimize(arrays.get());
    }
    const double arrays = kSmallArrays;
    state.counters["object_bytes"] = sizeof(C);
    state.counters["heap_bytes_per_array"] = static_cast<double>(tally.footprint) / arrays;
    state.counters["bytes_per_array"] =
        static_cast<double>(tally.footprint) / arrays + static_cast<double>(sizeof(C));
    state.counters["allocations_per_array"] = static_cast<double>(tally.allocations) / arrays;
}

// ---- registration ----------------------------------------------------------

using Function = void (*)(benchmark::State&);

struct Contender {
    const char* name;  // "keyrow", "map", "btree" or "list"
    Function run;
};

struct Case {
    const char* name;
    bool timedByHand;                   // manual timing: setup and teardown left out
    std::vector<Contender> contenders;  // keyrow first, then its peers
};

// The contenders of a case that std::map and absl::btree_map run alike.
template <template <class> class Run>
std::vector<Contender> Ordered()
{
    return {{"keyrow", Run<Row>::run}, {"map", Run<Map>::run}, {"btree", Run<Btree>::run}};
}

template <class C>
struct BuildAscending {
    static constexpr Function run = Build<C, FillAscending>;
};
template <class C>
struct BuildDescending {
    static constexpr Function run = Build<C, FillDescending>;
};
template <class C>
struct BuildRandom {
    static constexpr Function run = Build<C, FillRandomOrder<C>>;
};
template <class C>
struct IterateAscending {
    static constexpr Function run = Iterate<C, FillAscending>;
};
template <class C>
struct IterateByIterators {
    static constexpr Function run = Iterate<C, FillAscending, true>;
};
template <class C>
struct IterateRandom {
    static constexpr Function run = Iterate<C, FillRandomOrder<C>>;
};
template <class C>
struct CopyAll {
    static constexpr Function run = Copy<C, FillAscending>;
};
template <class C>
struct CopyRandom {
    static constexpr Function run = Copy<C, FillRandomOrder<C>>;
};
template <class C>
struct ClearEvery {
    static constexpr Function run = Teardown<C, false>;
};
template <class C>
struct Destroy {
    static constexpr Function run = Teardown<C, true>;
};
template <class C>
struct LookupHead {
    static constexpr Function run = LookupAt<C, Where::Head>;
};
template <class C>
struct LookupTail {
    static constexpr Function run = LookupAt<C, Where::Tail>;
};
template <class C>
struct LookupOutside {
    static constexpr Function run = LookupAt<C, Where::Outside>;
};
template <class C>
struct LookupStored {
    static constexpr Function run = LookupRandom<C, FillEven, StoredKeys>;
};
template <class C>
struct LookupAbsent {
    static constexpr Function run = LookupRandom<C, FillEven, AbsentKeys>;
};
template <class C>
struct LookupRandomBuilt {
    static constexpr Function run = LookupRandom<C, FillRandomOrder<C>, StoredKeys>;
};
template <class C>
struct InsertNew {
    static constexpr Function run = InsertRandom<C>;
};
template <class C>
struct RemoveStored {
    static constexpr Function run = RemoveRandom<C>;
};
template <class C>
struct BytesAscending {
    static constexpr Function run = Bytes<C, FillAscending>;
};
template <class C>
struct BytesRandom {
    static constexpr Function run = Bytes<C, FillRandomOrder<C>>;
};

template <class C>
struct ManySmall {
    static constexpr Function run = SmallArrays<C>;
};

const std::vector<Case>& Cases()
{
    static const std::vector<Case> cases = [] {
        std::vector<Case> all = {
            {"build_ascending", true, Ordered<BuildAscending>()},
            {"build_descending", true, Ordered<BuildDescending>()},
            {"iterate", false, Ordered<IterateAscending>()},
            {"iterate_range", false, Ordered<IterateByIterators>()},
            {"copy", true, Ordered<CopyAll>()},
            {"clear", true, Ordered<ClearEvery>()},
            {"destroy", true, Ordered<Destroy>()},
            {"lookup_head", false, Ordered<LookupHead>()},
            {"lookup_tail", false, Ordered<LookupTail>()},
            {"lookup_outside", false, Ordered<LookupOutside>()},
            {"lookup_stored", false, Ordered<LookupStored>()},
            {"lookup_absent", false, Ordered<LookupAbsent>()},
            {"insert_random", true, Ordered<InsertNew>()},
            {"remove_random", true, Ordered<RemoveStored>()},
            {"random_build", true, Ordered<BuildRandom>()},
            {"random_lookup", false, Ordered<LookupRandomBuilt>()},
            {"random_iterate", false, Ordered<IterateRandom>()},
            {"random_copy", true, Ordered<CopyRandom>()},
            {"threads_find",
             true,
             {{"keyrow", FindTogether<Row, HalfTheCores>},
              {"map", FindTogether<Map, HalfTheCores>},
              {"btree", FindTogether<Btree, HalfTheCores>},
              {"single", FindTogether<Row, OneThread>},
              {"map_single", FindTogether<Map, OneThread>}}},
            {"bytes", false, Ordered<BytesAscending>()},
            {"bytes_random", false, Ordered<BytesRandom>()},
        };
        // std::list for the cases that only walk or add at the ends.
        all[0].contenders.push_back({"list", Build<List, FillAscending>});
        all[1].contenders.push_back({"list", Build<List, FillDescending>});
        all[2].contenders.push_back({"list", Iterate<List, FillAscending>});
        return all;
    }();
    return cases;
}

void RegisterAll()
{
    for (const Case& c : Cases()) {
        const std::string caseName = c.name;
        const bool bytes = caseName.rfind("bytes", 0) == 0;
        for (Key n : bytes ? kByteSizes : kSizes) {
            for (const Contender& contender : c.contenders) {
                // Google Benchmark appends "/<n>" for the argument.
                std::string name = caseName + "/" + contender.name;
                auto* b = benchmark::RegisterBenchmark(name.c_str(), contender.run);
                b->Arg(n)->Unit(benchmark::kMicrosecond);
                if (c.timedByHand) {
                    b->UseManualTime();
                }
                if (bytes) {
                    // Counts, not times: one build says all, and at
                    // 10,000,000 keys in random order one takes seconds.
                    b->Iterations(1)->Repetitions(1);
                } else if (n <= kSmall) {
                    b->MinTime(kSmallMinTime);
                } else if (n >= kHuge && c.timedByHand && caseName != "threads_find") {
                    // One iteration of these takes 15 ms or more, with its
                    // setup and teardown untimed around it several times
                    // that. (The readers' pool lives through the iterations
                    // of one repetition, and its container is kept: they
                    // keep the time a repetition.)
                    b->Iterations(1);
                    if (caseName == "random_build") {
                        // About ten seconds a build: three repetitions.
                        b->Repetitions(3);
                    }
                }
            }
        }
    }
    // Arrays of 10 elements, whatever the sizes above.
    for (const Contender& contender : Ordered<ManySmall>()) {
        std::string name = std::string("small_arrays/") + contender.name;
        benchmark::RegisterBenchmark(name.c_str(), contender.run)->Arg(10)->Iterations(1)->Repetitions(1);
    }
}

}  // namespace
}  // namespace keyrow::bench

int main(int argc, char** argv)
{
#if defined(__GLIBC__)
    // Memory once given back stays with the process, so that no timed
    // operation pays for the kernel handing out fresh pages (which, of a
    // case, would mostly count the pages each container takes).
    mallopt(M_TRIM_THRESHOLD, -1);
#endif
    keyrow::bench::RegisterAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
