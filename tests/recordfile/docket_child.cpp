// Opens a record file with a Docket from another process than the test's,
// and says by its exit status whether it could: 0 when it opened the file,
// 1 when the Docket stayed closed, 2 for a wrong command line.
//
//   keyrow_docket_child PATH
#include <cstdio>

#include "keyrow/recordfile/docket.hpp"
#include "keyrow/text/string.hpp"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: keyrow_docket_child PATH\n", stderr);
        return 2;
    }
    keyrow::Docket docket{keyrow::String{argv[1]}};
    return docket.IsOpen() ? 0 : 1;
}
