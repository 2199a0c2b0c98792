// A program of another project that uses the library as a consumer would.
#include <cstdint>
#include <cstdio>

#include "sparse/keyrow.hpp"

int main()
{
    keyrow::Keyrow<int, std::uint32_t> row;
    row[4000000000u] = 2;
    row[7] = 1;
    int sum = 0;
    for (const auto& entry : row) {
        sum += entry.data;
    }
    if (row.Count() != 2 || sum != 3 || row.First() != 7) {
        std::puts("consumer: wrong result");
        return 1;
    }
    std::puts("consumer: ok");
    return 0;
}
