// Compiled, not run: with KEYROW_DISCARD defined, a result that std::map
// marks as not to be ignored is ignored, and the compiler must say so.
#include "keyrow/sparse/keyrow.hpp"

int main()
{
    keyrow::Keyrow<int, int> row;
#ifdef KEYROW_DISCARD
    row.empty();
#endif
    return row.empty() ? 0 : 1;
}
