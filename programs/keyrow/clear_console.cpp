#include "programs/keyrow/clear_console.hpp"

#include <iostream>

#ifdef _WIN32
#include <cstdlib>
#else
#include <unistd.h>
#endif

namespace keyrow {

#ifdef _WIN32

void ClearConsole()
{
    // cls is built into the command processor, so no program on the
    // search path can stand in for it.
    std::cout.flush();
    static_cast<void>(std::system("cls"));
}

#else

void ClearConsole()
{
    // Handing "cls" to the shell here would run whichever program of that
    // name comes first on the user's PATH, and on most systems none exists.
    // ESC [ H homes the cursor, ESC [ 2 J erases the screen, ESC [ 3 J the
    // scrollback.
    if (isatty(STDOUT_FILENO) == 1) {
        std::cout << "\x1b[H\x1b[2J\x1b[3J" << std::flush;
    }
}

#endif

}  // namespace keyrow
