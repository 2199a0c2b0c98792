// A sparse array indexed by any 32-bit key: only touched elements exist.
#include <cstdint>
#include <cstdio>

#include "keyrow/sparse/keyrow.hpp"

int main()
{
    using Row = keyrow::Keyrow<double, std::int32_t>;
    Row prices;
    prices[2026] = 1.5;
    prices[-40] = 0.25;
    prices[1000000] = 9.0;
    prices[7] = 3.0;

    std::printf("%d elements\n", static_cast<int>(prices.Count()));
    try {
        for (std::int32_t key = prices.First();; key = prices.Next()) {
            std::printf("%11d  %g\n", static_cast<int>(key), *prices.Lookup(key));
        }
    } catch (Row::Exception end) {
        // Next throws Exception::End once the cursor is on the last element.
    }

    Row copy(prices);
    copy.Remove(7);
    std::printf("copy without 7: %d elements; 7 %s in the original\n", static_cast<int>(copy.Count()),
                prices.Lookup(7) != nullptr ? "is still" : "is not");
    return prices.Lookup(7) != nullptr && copy.Lookup(7) == nullptr ? 0 : 1;
}
