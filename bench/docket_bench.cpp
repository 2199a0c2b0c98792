// Loading a record file with Docket::Open beside a minimal reader, in one
// run, for bench/run to turn into a table of ratios.
//
//   load/keyrow/<n>     Docket::Open, then Close, on a file of n entries
//   load/baseline/<n>   the whole file read at once, decoded, and put into
//                       a std::map with the end hint
//
// Both read the same file, written once for each n and read once before
// any timing, so that both find it in the page cache. Only the load is
// timed (manual timing): constructing the Docket and destroying it with its
// index, or the map, stay outside, as they do for the containers of
// keyrow_bench.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "keyrow/recordfile/docket.hpp"
#include "tests/support/temp_dir.hpp"

namespace keyrow::bench {
namespace {

using RecordInfo = Docket::RecordInfo;
using Map = std::map<std::uint32_t, RecordInfo>;

const std::vector<std::uint32_t> kSizes = {1000, 100000, 1000000};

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
bool LoadIntoMap(const char* path, Map& map)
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

// Named as bench/run pairs them: "<case>/<contender>/<n>".
bool RegisterAll()
{
    struct Contender {
        const char* name;
        void (*run)(benchmark::State&);
    };
    const Contender contenders[] = {{"load/keyrow", LoadKeyrow}, {"load/baseline", LoadBaseline}};
    for (std::uint32_t n : kSizes) {
        for (const Contender& c : contenders) {
            benchmark::RegisterBenchmark(c.name, c.run)
                ->Arg(n)
                ->Unit(benchmark::kMicrosecond)
                ->UseManualTime();
        }
    }
    return true;
}

[[maybe_unused]] const bool kRegistered = RegisterAll();

}  // namespace
}  // namespace keyrow::bench

BENCHMARK_MAIN();
