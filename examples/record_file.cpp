// A record file: written here by hand with two entries, then opened by a
// Docket, which loads its index and holds the file exclusively until Close.
#include <cstdint>
#include <cstdio>
#include <fstream>

#include "keyrow/recordfile/docket.hpp"
#include "keyrow/text/string.hpp"

int main()
{
    // recordCount 2, indexOffset 8, then entries {1, 2} and {3, 4}; every
    // integer is 32-bit little-endian.
    const unsigned char bytes[] = {2, 0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0};
    std::ofstream("example.records", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes), sizeof bytes);

    keyrow::String name("example.records");  // the Docket only reads the name
    keyrow::Docket docket;
    docket.Open(name);  // or a C string, a std::string, a std::filesystem::path
    if (!docket.IsOpen()) {
        std::printf("example.records: %s\n", docket.LastFailure().Text());
        return 1;
    }
    for (std::uint32_t i = 0; i < docket.RecordCount(); ++i) {
        const keyrow::Docket::RecordInfo* entry = docket.Entry(i);  // owned by the docket
        std::printf("entry %u: %u %u\n", static_cast<unsigned>(i), static_cast<unsigned>(entry->word0),
                    static_cast<unsigned>(entry->word1));
    }

    keyrow::Docket other(name);  // refused: the first Docket holds the file
    std::printf("a second Docket %s the file (%s)\n", other.IsOpen() ? "also opened" : "could not open",
                other.LastFailure().Text());
    const bool exclusive = !other.IsOpen();
    docket.Close();  // nothing was changed, so nothing is written back
    return exclusive ? 0 : 1;
}
