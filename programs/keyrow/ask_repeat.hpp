// The keyrow program's repeat dialogue on the console's standard streams.
//
//   while (keyrow::AskRepeat()) { ... }  // owns nothing; the answer lives
//                                        // only within one call
#ifndef KEYROW_PROGRAMS_KEYROW_ASK_REPEAT_HPP
#define KEYROW_PROGRAMS_KEYROW_ASK_REPEAT_HPP

namespace keyrow {

// Asks on standard output whether to repeat the program and reads one answer
// character at a time from standard input (leading white space skipped,
// the rest of the line left for later answers) until it is y or n in
// either case; every other character earns one invalid-response message.
// Clears the console after the accepted answer and gives true for yes.
// When standard input ends or fails before a valid answer, no answer can
// come any more: it gives false at once, as for no, without writing or
// clearing anything more.
bool AskRepeat();

}  // namespace keyrow

#endif  // KEYROW_PROGRAMS_KEYROW_ASK_REPEAT_HPP
