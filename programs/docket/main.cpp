// Creates or opens the record file "Test.xxx" in the current directory,
// loading its index, and closes it again. Takes no arguments, reads and
// writes nothing on the console, and ends with status 0 whether or not the
// file could be opened; only running out of storage ends it otherwise.
#include "keyrow/recordfile/docket.hpp"
#include "keyrow/text/string.hpp"

int main()
{
    keyrow::Docket docket;
    keyrow::String name("Test.xxx");
    docket.Open(name);
    docket.Close();
    return 0;
}
