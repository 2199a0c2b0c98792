// A consumer whose own include path holds text/string.hpp and
// sparse/keyrow.hpp of its own: both its headers and the library's are
// reachable, whichever include directory comes first.
#include <cstdio>
#include <cstring>

#include "keyrow/recordfile/docket.hpp"
#include "keyrow/sparse/keyrow.hpp"
#include "keyrow/text/string.hpp"
#include "text/string.hpp"

int main()
{
    keyrow::Keyrow<int, int> row;
    row[1] = 1;
    keyrow::String text("abc");
    keyrow::Docket docket;
    if (row.Count() != 1 || std::strcmp(text.Text(), "abc") != 0 ||
        std::strcmp(consumer::OwnText(), "the consumer's text/string.hpp") != 0 || docket.IsOpen()) {
        std::puts("consumer: wrong result");
        return 1;
    }
    std::puts("consumer: ok");
    return 0;
}
