// A consumer's shared library that holds the library's archives inside.
#include <cstdint>

#include "keyrow/recordfile/docket.hpp"
#include "keyrow/sparse/keyrow.hpp"
#include "keyrow/text/string.hpp"

int ConsumerCheck();

int ConsumerCheck()
{
    keyrow::Keyrow<int, std::uint32_t> row;
    row[4000000000u] = 2;
    row[7] = 1;
    keyrow::String name("/nonexistent-directory/");
    name.Append("Test.xxx");
    keyrow::Docket docket;
    docket.Open(name);
    return row.Count() == 2 && !docket.IsOpen() ? 0 : 1;
}
