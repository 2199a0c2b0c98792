// What running a program looks like on every platform: the quoting of
// bytes for failure messages, and line ends as a pipe receives them.
#include "tests/support/run_program.hpp"

#include <cstdio>

namespace keyrow::testing {

std::string Quote(const std::string& bytes)
{
    std::string quoted = "\"";
    for (unsigned char c : bytes) {
        if (c == '\n') {
            quoted += "\\n";
        } else if (c == '\\' || c == '"') {
            quoted += '\\';
            quoted += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            quoted += hex;
        } else {
            quoted += static_cast<char>(c);
        }
    }
    return quoted + "\"";
}

std::string AsPiped(const std::string& text)
{
#ifdef _WIN32
    std::string piped;
    for (char c : text) {
        if (c == '\n') {
            piped += '\r';
        }
        piped += c;
    }
    return piped;
#else
    return text;
#endif
}

}  // namespace keyrow::testing
