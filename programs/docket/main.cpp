// Creates or opens the record file "Test.xxx" in the current directory,
// loading its index, and closes it again. Takes no arguments, reads and
// writes nothing on the console, and ends with status 0 whether or not the
// file could be opened; only running out of storage ends it otherwise.
#include <csignal>

#include "keyrow/recordfile/docket.hpp"
#include "keyrow/text/string.hpp"

int main()
{
#ifdef SIGXFSZ
    // Under a file-size limit (ulimit -f) the header of a new file fails
    // to be written, as on a full disk, rather than kill the program.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    keyrow::Docket docket;
    keyrow::String name("Test.xxx");
    docket.Open(name);
    docket.Close();
    return 0;
}
