#include "programs/keyrow/ask_repeat.hpp"

#include <iostream>

#include "programs/keyrow/clear_console.hpp"

namespace keyrow {
namespace {

constexpr char kQuestion[] = "\n\nDo you want to repeat the program? ";
constexpr char kInvalid[] = "\n\aInvalid response!  Please try again (y/n): ";

// Only the 26 ASCII letters fold. std::toupper would depend on the locale
// and is undefined for the negative values that bytes above 127 take in a
// plain char; a 7-bit mask would turn some of those bytes into Y or N.
char Fold(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The prompt must be visible before the program waits, so standard output
// is flushed first. Formatted extraction skips white space across lines and
// takes one character; false when input has ended or failed.
bool ReadAnswer(char& folded)
{
    std::cout.flush();
    char answer;
    if (!(std::cin >> answer)) {
        return false;
    }
    folded = Fold(answer);
    return true;
}

}  // namespace

bool AskRepeat()
{
    std::cout << kQuestion;
    char answer;
    if (!ReadAnswer(answer)) {
        return false;
    }
    while (answer != 'N' && answer != 'Y') {
        std::cout << kInvalid;
        if (!ReadAnswer(answer)) {
            return false;
        }
    }
    ClearConsole();
    return answer == 'Y';
}

}  // namespace keyrow
