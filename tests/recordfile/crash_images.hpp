// The files a crash may leave behind after a recorded run of writes and
// syncs (Faults::record), and what a plain reader of the format finds in a
// file's bytes.
//
//   ForEachCrash(before, log, samples, [&](const std::string& image, const std::string& how) {
//       ...  // image: before with some of the logged writes on it
//   });
//
// Writes are taken apart at the file's 512-byte sector boundaries: a sector
// of a write reaches the disk whole or not at all. Every write before the
// last sync that a crash follows is on the disk; of those after it, any
// selection of sectors may be, in any order. A cut of the file's length
// counts as one such piece.
#ifndef KEYROW_TESTS_RECORDFILE_CRASH_IMAGES_HPP
#define KEYROW_TESTS_RECORDFILE_CRASH_IMAGES_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/recordfile/docket_view.hpp"
#include "tests/recordfile/record_files.hpp"

namespace keyrow::testing {

constexpr FileOffset kSector = 512;

inline std::uint32_t WordAt(const std::string& bytes, std::size_t at)
{
    std::uint32_t word = 0;
    for (int i = 3; i >= 0; --i) {
        word = word << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    }
    return word;
}

// What a reader of the bare format (header and table, nothing else) finds:
// open when the whole table is there.
inline View Plain(const std::string& bytes)
{
    View view;
    if (bytes.size() < 8) {
        return view;
    }
    view.count = WordAt(bytes, 0);
    view.offset = WordAt(bytes, 4);
    for (std::uint64_t i = 0; i < view.count; ++i) {
        const std::uint64_t at = view.offset + 8 * i;
        if (at + 8 > bytes.size()) {
            return view;
        }
        view.entries.emplace_back(WordAt(bytes, static_cast<std::size_t>(at)),
                                  WordAt(bytes, static_cast<std::size_t>(at + 4)));
    }
    view.open = true;
    return view;
}

inline void Apply(std::string& bytes, const Recorded& write)
{
    const auto at = static_cast<std::size_t>(write.offset);
    if (write.truncate) {
        if (bytes.size() > at) {
            bytes.resize(at);
        }
        return;
    }
    if (bytes.size() < at + write.bytes.size()) {
        bytes.resize(at + write.bytes.size(), '\0');
    }
    bytes.replace(at, write.bytes.size(), write.bytes);
}

// The pieces of a write that lie in one sector each; a cut is one piece.
inline std::vector<Recorded> Sectors(const Recorded& write)
{
    if (write.truncate) {
        return {write};
    }
    std::vector<Recorded> pieces;
    const FileOffset end = write.offset + static_cast<FileOffset>(write.bytes.size());
    for (FileOffset at = write.offset; at < end;) {
        const FileOffset next = std::min(end, (at / kSector + 1) * kSector);
        pieces.push_back({false, at,
                          write.bytes.substr(static_cast<std::size_t>(at - write.offset),
                                             static_cast<std::size_t>(next - at))});
        at = next;
    }
    return pieces;
}

// The writes between one sync and the next, the last group those after the
// last sync.
inline std::vector<std::vector<Recorded>> Epochs(const std::vector<Recorded>& log)
{
    std::vector<std::vector<Recorded>> epochs(1);
    for (const Recorded& r : log) {
        if (r.sync) {
            epochs.emplace_back();
        } else {
            epochs.back().push_back(r);
        }
    }
    return epochs;
}

// Calls check(image, how) for: every prefix of the writes, the next one cut
// at each sector boundary; and for every group between syncs, with all
// groups before it whole, every selection of its sectors (or, past
// exhaustive, samples of them), applied in order and in reverse order.
template <class Check>
void ForEachCrash(const std::string& before, const std::vector<Recorded>& log, std::size_t exhaustive,
                  std::size_t samples, Check check)
{
    std::vector<Recorded> writes;
    for (const Recorded& r : log) {
        if (!r.sync) {
            writes.push_back(r);
        }
    }
    std::string image = before;
    for (std::size_t i = 0; i <= writes.size(); ++i) {
        if (i < writes.size()) {
            std::string cut = image;
            const std::vector<Recorded> pieces = Sectors(writes[i]);
            for (std::size_t p = 0; p + 1 < pieces.size(); ++p) {
                Apply(cut, pieces[p]);
                check(cut, "write " + std::to_string(i) + " cut after sector " + std::to_string(p));
            }
        }
        check(image, std::to_string(i) + " writes whole");
        if (i < writes.size()) {
            Apply(image, writes[i]);
        }
    }

    const std::vector<std::vector<Recorded>> epochs = Epochs(log);
    std::string durable = before;
    std::mt19937 random(7);
    for (std::size_t e = 0; e < epochs.size(); ++e) {
        std::vector<Recorded> units;
        for (const Recorded& w : epochs[e]) {
            for (const Recorded& piece : Sectors(w)) {
                units.push_back(piece);
            }
        }
        const std::size_t n = units.size();
        std::vector<std::vector<bool>> selections;
        if (n <= exhaustive) {
            for (std::uint64_t mask = 0; mask < (std::uint64_t{1} << n); ++mask) {
                std::vector<bool> chosen(n);
                for (std::size_t u = 0; u < n; ++u) {
                    chosen[u] = (mask >> u & 1) != 0;
                }
                selections.push_back(chosen);
            }
        } else {
            for (std::size_t u = 0; u < n; ++u) {
                std::vector<bool> one(n, false), allButOne(n, true);
                one[u] = true;
                allButOne[u] = false;
                selections.push_back(one);
                selections.push_back(allButOne);
            }
            for (std::size_t s = 0; s < samples; ++s) {
                std::vector<bool> chosen(n);
                for (std::size_t u = 0; u < n; ++u) {
                    chosen[u] = random() % 2 == 0;
                }
                selections.push_back(chosen);
            }
        }
        for (const std::vector<bool>& chosen : selections) {
            for (bool reverse : {false, true}) {
                std::string crashed = durable;
                for (std::size_t k = 0; k < n; ++k) {
                    const std::size_t u = reverse ? n - 1 - k : k;
                    if (chosen[u]) {
                        Apply(crashed, units[u]);
                    }
                }
                std::ostringstream how;
                how << "after sync " << e << ", sectors";
                for (std::size_t u = 0; u < n; ++u) {
                    how << (chosen[u] ? " 1" : " 0");
                }
                how << (reverse ? " in reverse" : "");
                check(crashed, how.str());
            }
        }
        for (const Recorded& w : epochs[e]) {
            Apply(durable, w);
        }
    }
}

}  // namespace keyrow::testing

#endif  // KEYROW_TESTS_RECORDFILE_CRASH_IMAGES_HPP
