// A program of another project that uses the library as a consumer would.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "keyrow/recordfile/docket.hpp"
#include "keyrow/sparse/keyrow.hpp"
#include "keyrow/text/string.hpp"
#include "keyrow/version.hpp"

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
    // The header's version is the one that the CMake package or keyrow.pc
    // it was found through says, where the consumer was told that one.
    static_assert(
        KEYROW_VERSION == KEYROW_VERSION_MAJOR * 1000000 + KEYROW_VERSION_MINOR * 1000 + KEYROW_VERSION_PATCH,
        "KEYROW_VERSION is not made of its parts");
#ifdef KEYROW_PACKAGE_VERSION
    char version[32];
    std::snprintf(version, sizeof version, "%d.%d.%d", KEYROW_VERSION_MAJOR, KEYROW_VERSION_MINOR,
                  KEYROW_VERSION_PATCH);
    if (std::strcmp(version, KEYROW_PACKAGE_VERSION) != 0) {
        std::printf("consumer: keyrow/version.hpp says %s, the package %s\n", version,
                    KEYROW_PACKAGE_VERSION);
        return 1;
    }
#endif
    std::puts("consumer: ok");
    return 0;
}
