// Loading a record file with Docket::Open beside a minimal reader, and
// committing changes beside a minimal writer, in one run, for bench/run to
// turn into a table of ratios.
//
//   load/keyrow/<n>       Docket::Open, then Close, on a file of n entries
//   load/baseline/<n>     the whole file read at once, decoded, and put into
//                         a std::map with the end hint
//   commit_one/keyrow/<n> Docket::Commit of one entry set, at a random
//                         number, in a file of n entries, commit after
//                         commit on one Docket
//   commit_one/twostep/<n> the least durable two-step write: 16 bytes,
//                         fdatasync, 8 bytes, fdatasync
//   commit_all/keyrow/<n> Docket::Commit of every entry of a file of n set
//   commit_all/table/<n>  the n entries written with write at offset 8,
//                         fdatasync, the 8-byte header, fdatasync
//   append/keyrow/<n>     Docket::Commit of n entries appended to a file of
//                         1,000,000 or more: they go right after its table
//   append/writer/<n>     the same n entries and header with write, then one
//                         fdatasync
//   entry_order/<c>/<n>   every entry read back by number, 0, 1, 2, ...:
//                         Docket::Entry, or find on a std::map ("map") or an
//                         absl::btree_map ("btree") loaded from the same file
//   entry_random/<c>/<n>  10,000 entries read at random numbers
//
// KEYROW_BENCH_OPS=<count> makes the in-order case read that many entries
// from the middle of the table instead of all of them, and caps the random
// case at that many, for a Docket on which each read is slow.
//
// Both loaders read the same file, written once for each n and read once
// before any timing, so that both find it in the page cache. Only the load
// or the commit is timed (manual timing): constructing the Docket and
// destroying it with its index, or the map, stay outside, as they do for
// the containers of keyrow_bench, and so do the changes in memory before
// a commit. Commits go to a file in the temporary directory, which must lie
// on a disk for the syncs to mean anything.
#include <absl/container/btree_map.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "keyrow/recordfile/docket.hpp"
#include "tests/support/temp_dir.hpp"

namespace keyrow::bench {
namespace {

using RecordInfo = Docket::RecordInfo;
using Map = std::map<std::uint32_t, RecordInfo>;
using Btree = absl::btree_map<std::uint32_t, RecordInfo>;

const std::vector<std::uint32_t> kSizes = {1000, 100000, 1000000};
// The reads of entries by number are the index's own cases, at the sizes
// of keyrow_bench.
const std::vector<std::uint32_t> kEntrySizes = {10, 100, 1000, 10000, 100000, 1000000, 10000000};
// Reads of an entry case an iteration, at least: a table of fewer entries
// is read over in rounds.
constexpr std::uint32_t kLeastReads = 10000;

void Encode(std::uint32_t value, std::vector<unsigned char>& out)
{
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<unsigned char>(value >> (8 * i)));
    }
}

std::uint32_t Decode(const unsigned char* bytes)
{
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// The whole of the file at path, or an empty vector when it cannot be read.
std::vector<unsigned char> ReadWhole(const char* path)
{
    std::vector<unsigned char> bytes;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return bytes;
    }
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_size > 0) {
        bytes.resize(static_cast<std::size_t>(info.st_size));
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (got <= 0) {
                break;
            }
            done += static_cast<std::size_t>(got);
        }
        bytes.resize(done);
    }
    ::close(fd);
    return bytes;
}

// The baseline: every entry the file holds whole, in a map by entry number.
template <class C>
bool LoadIntoMap(const char* path, C& map)
{
    std::vector<unsigned char> bytes = ReadWhole(path);
    if (bytes.size() < 8) {
        return false;
    }
    std::uint32_t count = Decode(bytes.data());
    std::uint64_t offset = Decode(bytes.data() + 4);
    if (offset + 8 * std::uint64_t{count} > bytes.size()) {
        return false;
    }
    const unsigned char* entry = bytes.data() + offset;
    for (std::uint32_t i = 0; i < count; ++i, entry += 8) {
        map.emplace_hint(map.end(), i, RecordInfo{Decode(entry), Decode(entry + 4)});
    }
    return true;
}

// A record file of n entries in a directory of its own, removed at exit.
class RecordFile {
public:
    explicit RecordFile(std::uint32_t n)
    {
        path = dir / "Test.xxx";
        std::vector<unsigned char> bytes;
        bytes.reserve(8 + 8 * std::size_t{n});
        Encode(n, bytes);
        Encode(8, bytes);
        for (std::uint32_t i = 0; i < n; ++i) {
            Encode(i, bytes);
            Encode(~i, bytes);
        }
        std::FILE* out = std::fopen(path.c_str(), "wb");
        if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() ||
            std::fclose(out) != 0) {
            std::perror(path.c_str());
            std::exit(1);
        }
        // Into the page cache before anything is timed.
        benchmark::DoNotOptimize(ReadWhole(path.c_str()).size());
    }
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;

    testing::TempDir dir;
    std::string path;
};

const RecordFile& FileOf(std::uint32_t n)
{
    static std::map<std::uint32_t, std::unique_ptr<RecordFile>> files;
    std::unique_ptr<RecordFile>& file = files[n];
    if (!file) {
        file = std::make_unique<RecordFile>(n);
    }
    return *file;
}

double Since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void LoadKeyrow(benchmark::State& state)
{
    const auto n = static_cast<std::uint32_t>(state.range(0));
    const String name(FileOf(n).path.c_str());
    for (auto _ : state) {
        // A fresh Docket each time: Open keeps the index it finds, and an
        // index that held the entries already would not be a load.
        auto docket = std::make_unique<Docket>();
        auto start = std::chrono::steady_clock::now();
        docket->Open(name);
        bool loaded = docket->IsOpen() && docket->RecordCount() == n;
        docket->Close();
        state.SetIterationTime(Since(start));
        if (!loaded) {
            state.SkipWithError("Docket::Open did not load the file");
            break;
        }
        benchmark::DoNotOptimize(docket.get());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void LoadBaseline(benchmark::State& state)
{
    const auto n = static_cast<std::uint32_t>(state.range(0));
    const std::string& path = FileOf(n).path;
    for (auto _ : state) {
        auto map = std::make_unique<Map>();
        auto start = std::chrono::steady_clock::now();
        bool loaded = LoadIntoMap(path.c_str(), *map) && map->size() == n;
        state.SetIterationTime(Since(start));
        if (!loaded) {
            state.SkipWithError("the baseline did not load the file");
            break;
        }
        benchmark::DoNotOptimize(map.get());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// The image of a record file of n entries, entry i being {i, ~i}.
std::vector<unsigned char> Image(std::uint32_t n)
{
    std::vector<unsigned char> bytes;
    bytes.reserve(8 + 8 * std::size_t{n});
    Encode(n, bytes);
    Encode(8, bytes);
    for (std::uint32_t i = 0; i < n; ++i) {
        Encode(i, bytes);
        Encode(~i, bytes);
    }
    return bytes;
}

bool WriteAll(int fd, const unsigned char* bytes, std::size_t size)
{
    for (std::size_t done = 0; done < size;) {
        ssize_t wrote = ::write(fd, bytes + done, size - done);
        if (wrote <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

// path made to hold bytes alone, on stable storage, so that no write of
// the setting up is left for the timed sync to carry.
bool Reset(const std::string& path, const std::vector<unsigned char>& bytes)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && WriteAll(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
    return fd >= 0 && ::close(fd) == 0 && ok;
}

// Writes entries at offset at, the end of the file, and the new header at
// offset 0, as a commit must, with one sync for both: the least a writer
// can do.
bool WriteAndSync(int fd, const std::vector<unsigned char>& entries, off_t at, std::uint32_t count,
                  std::uint32_t offset)
{
    std::vector<unsigned char> header;
    Encode(count, header);
    Encode(offset, header);
    return ::lseek(fd, at, SEEK_SET) == at && WriteAll(fd, entries.data(), entries.size()) &&
           ::lseek(fd, 0, SEEK_SET) == 0 && WriteAll(fd, header.data(), header.size()) &&
           ::fdatasync(fd) == 0;
}

// Opens docket on path, made a file of n entries first, for a run of
// commits; false, with the run marked as failed, when that cannot be done.
bool Start(benchmark::State& state, Docket& docket, const std::string& path, std::uint32_t n)
{
    if (Reset(path, Image(n))) {
        docket.Open(String(path.c_str()));
    }
    if (!docket.IsOpen()) {
        state.SkipWithError("cannot make the file");
    }
    return docket.IsOpen();
}

// The same for the writers: a descriptor open on the file, or -1.
int Start(benchmark::State& state, const std::string& path, std::uint32_t n)
{
    int fd = Reset(path, Image(n)) ? ::open(path.c_str(), O_RDWR | O_CLOEXEC) : -1;
    if (fd < 0) {
        state.SkipWithError("cannot make the file");
    }
    return fd;
}

// Writes bytes at offset at, through short writes; false when that fails.
bool WriteAt(int fd, off_t at, const std::vector<unsigned char>& bytes)
{
    return ::lseek(fd, at, SEEK_SET) == at && WriteAll(fd, bytes.data(), bytes.size());
}

// Times Docket::Commit on a file of n entries, commit after commit on one
// Docket, as a program that loads a file and commits to it again and again;
// change(docket, round) makes each round's changes before the timing. The
// counter file_growth is what the file has grown by at the end.
template <class Change>
void TimeCommits(benchmark::State& state, std::uint32_t n, Change change)
{
    testing::TempDir dir;
    const std::string path = dir / "Test.xxx";
    Docket docket;
    if (!Start(state, docket, path, n)) {
        return;
    }
    std::uint32_t round = 0;
    for (auto _ : state) {
        change(docket, ++round);
        auto start = std::chrono::steady_clock::now();
        bool committed = docket.Commit();
        state.SetIterationTime(Since(start));
        if (!committed) {
            state.SkipWithError("Docket::Commit failed");
            break;
        }
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        state.counters["file_growth"] = static_cast<double>(info.st_size) - (8.0 + 8.0 * n);
    }
}

void CommitOneKeyrow(benchmark::State& state)
{
    const auto n = static_cast<std::uint32_t>(state.range(0));
    std::mt19937 random(17);
    TimeCommits(state, n, [&](Docket& docket, std::uint32_t round) { docket.Set(random() % n, {round, 1}); });
}

// The writer's side of a commit: first at offset at, fdatasync, second at
// offset 0, fdatasync, on a file of n entries.
void TwoSteps(benchmark::State& state, std::uint32_t n, const std::vector<unsigned char>& first, off_t at,
              const std::vector<unsigned char>& second)
{
    testing::TempDir dir;
    const std::string path = dir / "Test.xxx";
    int fd = Start(state, path, n);
    if (fd < 0) {
        return;
    }
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        bool written =
            WriteAt(fd, at, first) && ::fdatasync(fd) == 0 && WriteAt(fd, 0, second) && ::fdatasync(fd) == 0;
        state.SetIterationTime(Since(start));
        if (!written) {
            state.SkipWithError("the writer failed");
            break;
        }
    }
    ::close(fd);
}

void CommitOneTwoStep(benchmark::State& state)
{
    const auto n = static_cast<std::uint32_t>(state.range(0));
    TwoSteps(state, n, std::vector<unsigned char>(16, 1), static_cast<off_t>(8 + off_t{8} * n),
             std::vector<unsigned char>(8, 2));
}

void CommitAllKeyrow(benchmark::State& state)
{
    const auto n = static_cast<std::uint32_t>(state.range(0));
    TimeCommits(state, n, [n](Docket& docket, std::uint32_t round) {
        for (std::uint32_t i = 0; i < n; ++i) {
            docket.Set(i, {round, i});
        }
    });
    state.SetItemsProcessed(state.iterations() * n);
}

void CommitAllTable(benchmark::State& state)
{
    const auto n = static_cast<std::uint32_t>(state.range(0));
    const std::vector<unsigned char> image = Image(n);
    TwoSteps(state, n, std::vector<unsigned char>(image.begin() + 8, image.end()), 8,
             std::vector<unsigned char>(image.begin(), image.begin() + 8));
    state.SetItemsProcessed(state.iterations() * n);
}

constexpr std::uint32_t kAppendBase = 1000000;

void AppendKeyrow(benchmark::State& state)
{
    const auto n = static_cast<std::uint32_t>(state.range(0));
    // Each commit appends in place: the table grows by n entries an
    // iteration and stays at the end.
    TimeCommits(state, kAppendBase, [n](Docket& docket, std::uint32_t) {
        for (std::uint32_t i = 0; i < n; ++i) {
            docket.Append({i, ~i});
        }
    });
    state.SetItemsProcessed(state.iterations() * n);
}

void AppendWriter(benchmark::State& state)
{
    const auto n = static_cast<std::uint32_t>(state.range(0));
    testing::TempDir dir;
    const std::string path = dir / "Test.xxx";
    std::vector<unsigned char> entries;
    for (std::uint32_t i = 0; i < n; ++i) {
        Encode(i, entries);
        Encode(~i, entries);
    }
    std::uint32_t count = kAppendBase;
    int fd = Start(state, path, kAppendBase);
    if (fd < 0) {
        return;
    }
    for (auto _ : state) {
        const off_t end = 8 + off_t{8} * count;
        count += n;
        auto start = std::chrono::steady_clock::now();
        bool written = WriteAndSync(fd, entries, end, count, 8);
        state.SetIterationTime(Since(start));
        if (!written) {
            state.SkipWithError("the writer failed");
            break;
        }
    }
    ::close(fd);
    state.SetItemsProcessed(state.iterations() * n);
}

// ---- reading entries back ---------------------------------------------------

// The entry numbers that the in-order case reads: all of 0 .. n-1, or, when
// KEYROW_BENCH_OPS caps it, that many from the middle of the table, where a
// read costs what it costs on average over the whole loop.
std::pair<std::uint32_t, std::uint32_t> OrderWindow(std::uint32_t n)
{
    std::uint32_t count = n;
    if (const char* text = std::getenv("KEYROW_BENCH_OPS")) {
        count = std::min(n, static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10)));
    }
    std::uint32_t first = (n - count) / 2;
    return {first, first + count};
}

// Distinct entry numbers in random order, 10,000 or as KEYROW_BENCH_OPS caps;
// of a table of fewer, rounds of all its numbers, each in an order of its
// own, up to 10,000.
std::vector<std::uint32_t> RandomNumbers(std::uint32_t n)
{
    std::vector<std::uint32_t> order(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        order[i] = i;
    }
    std::mt19937 generator(20261229);
    std::uint32_t count = kLeastReads;
    if (const char* text = std::getenv("KEYROW_BENCH_OPS")) {
        count = static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
    }
    count = std::max<std::uint32_t>(1, count);
    std::vector<std::uint32_t> numbers;
    while (numbers.size() < count) {
        std::shuffle(order.begin(), order.end(), generator);
        for (std::size_t i = 0; i < order.size() && numbers.size() < count; ++i) {
            numbers.push_back(order[i]);
        }
    }
    return numbers;
}

std::uint32_t Read(const Docket& docket, std::uint32_t number)
{
    const RecordInfo* entry = docket.Entry(number);
    return entry == nullptr ? 0 : entry->word1;
}
template <class C>
std::uint32_t Read(const C& map, std::uint32_t number)
{
    auto found = map.find(number);
    return found == map.end() ? 0 : found->second.word1;
}

// A Docket with the file of n entries loaded, or a map loaded from it.
bool Loaded(std::uint32_t n, Docket& docket)
{
    docket.Open(String(FileOf(n).path.c_str()));
    return docket.IsOpen() && docket.RecordCount() == n;
}
template <class C>
bool Loaded(std::uint32_t n, C& map)
{
    return LoadIntoMap(FileOf(n).path.c_str(), map) && map.size() == n;
}

template <class C>
void EntryOrder(benchmark::State& state)
{
    const auto n = static_cast<std::uint32_t>(state.range(0));
    auto container = std::make_unique<C>();
    if (!Loaded(n, *container)) {
        state.SkipWithError("the file did not load");
        return;
    }
    const auto [first, last] = OrderWindow(n);
    const std::uint32_t reads = std::max<std::uint32_t>(1, last - first);
    const std::uint32_t rounds = std::max<std::uint32_t>(1, kLeastReads / reads);
    for (auto _ : state) {
        std::uint32_t sum = 0;
        for (std::uint32_t round = 0; round < rounds; ++round) {
            for (std::uint32_t i = first; i < last; ++i) {
                sum += Read(*container, i);
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * rounds * (last - first));
    state.counters["ops"] = rounds * (last - first);
}

template <class C>
void EntryRandom(benchmark::State& state)
{
    const auto n = static_cast<std::uint32_t>(state.range(0));
    auto container = std::make_unique<C>();
    if (!Loaded(n, *container)) {
        state.SkipWithError("the file did not load");
        return;
    }
    const std::vector<std::uint32_t> numbers = RandomNumbers(n);
    for (auto _ : state) {
        std::uint32_t sum = 0;
        for (std::uint32_t number : numbers) {
            sum += Read(*container, number);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(numbers.size()));
    state.counters["ops"] = static_cast<double>(numbers.size());
}

// Named as bench/run pairs them: "<case>/<contender>/<n>".
bool RegisterAll()
{
    struct Contender {
        const char* name;
        void (*run)(benchmark::State&);
    };
    const Contender loads[] = {{"load/keyrow", LoadKeyrow}, {"load/baseline", LoadBaseline}};
    for (std::uint32_t n : kSizes) {
        for (const Contender& c : loads) {
            benchmark::RegisterBenchmark(c.name, c.run)
                ->Arg(n)
                ->Unit(benchmark::kMicrosecond)
                ->UseManualTime();
        }
    }
    const Contender entries[] = {
        {"entry_order/keyrow", EntryOrder<Docket>}, {"entry_order/map", EntryOrder<Map>},
        {"entry_order/btree", EntryOrder<Btree>},   {"entry_random/keyrow", EntryRandom<Docket>},
        {"entry_random/map", EntryRandom<Map>},     {"entry_random/btree", EntryRandom<Btree>}};
    for (std::uint32_t n : kEntrySizes) {
        for (const Contender& c : entries) {
            auto* b = benchmark::RegisterBenchmark(c.name, c.run)->Arg(n)->Unit(benchmark::kMicrosecond);
            if (n <= 10000) {
                // As keyrow_bench at its small sizes: an iteration reads
                // 10,000 entries, and 0.02 s of them is plenty.
                b->MinTime(0.02);
            }
        }
    }
    struct Commit {
        Contender contender;
        std::uint32_t n;
    };
    const Commit commits[] = {{{"commit_one/keyrow", CommitOneKeyrow}, 1000000},
                              {{"commit_one/twostep", CommitOneTwoStep}, 1000000},
                              {{"commit_one/keyrow", CommitOneKeyrow}, 10000000},
                              {{"commit_one/twostep", CommitOneTwoStep}, 10000000},
                              {{"commit_all/keyrow", CommitAllKeyrow}, 1000000},
                              {{"commit_all/table", CommitAllTable}, 1000000},
                              {{"commit_all/keyrow", CommitAllKeyrow}, 10000000},
                              {{"commit_all/table", CommitAllTable}, 10000000},
                              {{"append/keyrow", AppendKeyrow}, 1000},
                              {{"append/writer", AppendWriter}, 1000}};
    for (const Commit& c : commits) {
        benchmark::RegisterBenchmark(c.contender.name, c.contender.run)
            ->Arg(c.n)
            ->Unit(benchmark::kMicrosecond)
            ->UseManualTime();
    }
    return true;
}

[[maybe_unused]] const bool kRegistered = RegisterAll();

}  // namespace
}  // namespace keyrow::bench

BENCHMARK_MAIN();
