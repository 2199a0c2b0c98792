// Clearing the console window, the one thing the keyrow program does
// differently on each platform.
//
//   keyrow::ClearConsole();  // owns nothing; standard output is flushed
#ifndef KEYROW_PROGRAMS_KEYROW_CLEAR_CONSOLE_HPP
#define KEYROW_PROGRAMS_KEYROW_CLEAR_CONSOLE_HPP

namespace keyrow {

// Clears the console window after what standard output has written so far.
// On Windows the command processor's "cls" does it; its result, failure to
// run included, is ignored. Elsewhere no process is started: when standard
// output is a terminal, the sequence that homes the cursor and erases the
// screen and its scrollback is written; when it is not, nothing is written,
// so that redirected output holds the dialogue alone.
void ClearConsole();

}  // namespace keyrow

#endif  // KEYROW_PROGRAMS_KEYROW_CLEAR_CONSOLE_HPP
