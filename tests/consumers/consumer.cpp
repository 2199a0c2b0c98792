// A program of another project that uses the library as a consumer would.
#include <cstdint>
#include <cstdio>

#include "keyrow/recordfile/docket.hpp"
#include "keyrow/sparse/keyrow.hpp"
#include "keyrow/text/string.hpp"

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
    // The compiled libraries link: a Docket on a name no file can have.
    keyrow::Docket docket;
    docket.Open(keyrow::String("/nonexistent-directory/Test.xxx"));
    if (docket.IsOpen()) {
        std::puts("consumer: opened the impossible");
        return 1;
    }
    std::puts("consumer: ok");
    return 0;
}
