// Every public header, included as another project would include it, with
// every operation of the templates instantiated for several key types, so
// that a user's strictest warnings see all of their code.
#include <cstdint>
#include <cstdio>
#include <map>
#include <utility>
#include <vector>

#include "keyrow/recordfile/compact.hpp"
#include "keyrow/recordfile/docket.hpp"
#include "keyrow/recordfile/file.hpp"
#include "keyrow/sparse/fence_index.hpp"
#include "keyrow/sparse/keyrow.hpp"
#include "keyrow/sparse/pointer.hpp"
#include "keyrow/text/string.hpp"
#include "keyrow/version.hpp"

namespace {

// Runs one fixed sequence of operations on keys of type K and returns whether the comparisons and
// the final counts came out right.
template <class K>
bool Exercise()
{
    using Row = keyrow::Keyrow<long, K>;
    Row row;
    for (int i = 0; i < 100; ++i) {  // enough elements for the index
        // The largest key is 297. In an 8-bit K, 258 wraps to 2 and 297 to 41, yet the 100 keys
        // stay distinct because 3 and 256 share no factor.
        row[static_cast<K>(i * 3)] = i;
    }
    row.try_emplace(static_cast<K>(1), 1L);
    row.insert_or_assign(static_cast<K>(2), 2L);
    row.try_emplace(row.begin(), static_cast<K>(4), 4L);
    row.insert_or_assign(row.end(), static_cast<K>(5), 5L);
    row.insert(std::pair<K, long>(static_cast<K>(7), 7L));
    row.insert(row.begin(), std::pair<const K, long>(static_cast<K>(8), 8L));
    row.insert({{static_cast<K>(10), 10L}});
    const std::vector<std::pair<K, long>> pairs{{static_cast<K>(11), 11L}};
    row.insert(pairs.begin(), pairs.end());
    row.emplace(static_cast<K>(13), 13L);
    row.emplace_hint(row.end(), static_cast<K>(14), 14L);
    long sum = 0;
    // The data added here is subtracted again by the reverse walk, which leaves the sum of the
    // keys: for int, 14850 from the multiples of 3 plus 75 from the ten added since.
    for (auto& [key, value] : row) {
        sum += value + static_cast<long>(key);
    }
    const Row& constant = row;
    for (auto it = constant.rbegin(); it != constant.rend(); ++it) {
        sum -= it->data;
    }
    // Dereferenced without a null check, which holds because the first loop stored 3 and 6.
    sum += *constant.Lookup(static_cast<K>(3)) + *row.Lookup(static_cast<K>(6));
    sum += constant.find(static_cast<K>(9))->data + row.find(static_cast<K>(9))->data;
    // For int, 20 is absent and both bounds land on 21. In an 8-bit K, 276 has wrapped to 20, so
    // lower_bound stops there instead.
    sum += constant.lower_bound(static_cast<K>(20))->data + row.upper_bound(static_cast<K>(20))->data;
    sum += row.at(static_cast<K>(12)) + constant.at(static_cast<K>(12));
    sum += static_cast<long>(row.count(static_cast<K>(15))) +
           constant.equal_range(static_cast<K>(15)).first->data;
    sum += row.contains(static_cast<K>(16)) ? 1 : 0;
    Row copy(constant);
    Row walked(row);
    copy = walked;
    Row moved(std::move(walked));
    copy = std::move(moved);
    // Two swaps cancel out; the unqualified one is found through the argument's namespace.
    copy.swap(row);
    swap(copy, row);
    const bool ordered = (copy == row) && !(copy != row) && !(copy < row) && copy <= row && !(copy > row) &&
                         copy >= row && copy.max_size() > 0;
    // No end test is needed: 93 is present for each K and breaks the loop. Next() has to work
    // after its current key was removed.
    for (K key = row.First();; key = row.Next()) {
        if (key % 2 == 0) {
            row.Remove(key);
        }
        if (key > 90) {
            break;
        }
    }
    row.erase(row.begin());
    row.erase(static_cast<K>(33));
    // Both ends are odd, so the loop above kept them; 45 itself stays.
    row.erase(row.find(static_cast<K>(39)), row.find(static_cast<K>(45)));
    erase_if(row, [](const typename Row::Node& e) { return e.data > 50; });
    Row listed{{static_cast<K>(1), 1L}};
    listed = {{static_cast<K>(2), 2L}};
    row.clear();
    copy.Clear();
    return ordered && sum != 0 && row.Count() == 0 && listed.size() == 1 && copy.empty();
}

}  // namespace

int main()
{
    // A false result skips the later calls at run time, but their templates are still
    // instantiated.
    const bool right = Exercise<signed char>() && Exercise<std::uint8_t>() && Exercise<short>() &&
                       Exercise<std::uint16_t>() && Exercise<int>() && Exercise<unsigned>() &&
                       Exercise<long>() && Exercise<unsigned long>() && Exercise<long long>() &&
                       Exercise<std::uint64_t>() && Exercise<char>();
    keyrow::String text("strict");
    keyrow::Docket docket;
    std::puts(right && !docket.IsOpen() && text.Text()[0] == 's' ? "strict: ok" : "strict: wrong result");
    return right ? 0 : 1;
}
