// Arbitrary bytes through String: read line after line with ReadLine, and
// each line appended to a String that follows a plain std::string model,
// with ToUpper, ToLower and appending its own text chosen by the line.
// Each kept text is the line up to its first NUL, the stream stands just
// after each newline, a stream at its end gives the empty text, and case
// changes touch the 26 letters alone, in the same buffer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "fuzz/require.hpp"
#include "keyrow/text/string.hpp"

namespace keyrow::fuzzing {
namespace {

void Matches(const String& text, const std::string& model, const char* what)
{
    Require(text.Text() != nullptr && std::strlen(text.Text()) == model.size() &&
                std::memcmp(text.Text(), model.data(), model.size()) == 0,
            what);
}

std::string Upper(std::string s)
{
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return s;
}

std::string Lower(std::string s)
{
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return s;
}

// The joined text stays small enough that doubling it stays cheap.
constexpr std::size_t kMaxJoined = 1 << 14;

void Run(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::istringstream in(input);
    String line("");
    String joined("");
    std::string model;
    std::size_t start = 0;  // where the next line begins
    while (start < size) {
        const std::size_t newline = input.find('\n', start);
        const std::size_t end = newline == std::string::npos ? size : newline;
        const std::string raw = input.substr(start, end - start);
        const std::string kept = raw.substr(0, raw.find('\0'));

        line.ReadLine(in);
        Matches(line, kept, "a line's kept text");
        if (newline != std::string::npos) {
            Require(in.good() && in.tellg() == static_cast<std::streamoff>(newline + 1),
                    "the stream does not stand just after the newline");
        } else {
            Require(in.eof(), "a last line without a newline leaves the stream short of its end");
        }

        joined.Append(line.Text());
        model += kept;
        Matches(joined, model, "Append");
        const char* buffer = joined.Text();
        switch (raw.empty() ? 0 : static_cast<unsigned char>(raw[0]) % 4) {
            case 1:
                joined.ToUpper();
                model = Upper(model);
                Require(joined.Text() == buffer, "ToUpper moved the text");
                break;
            case 2:
                joined.ToLower();
                model = Lower(model);
                Require(joined.Text() == buffer, "ToLower moved the text");
                break;
            case 3:
                if (model.size() < kMaxJoined) {
                    joined.Append(joined.Text());
                    model += model;
                }
                break;
            default:
                break;
        }
        Matches(joined, model, "a case change or appending its own text");
        start = end + 1;
    }
    // Nothing is left: the text becomes empty, again and again.
    for (int i = 0; i < 2; ++i) {
        line.ReadLine(in);
        Matches(line, "", "reading past the end");
    }
}

}  // namespace
}  // namespace keyrow::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    keyrow::fuzzing::Run(data, size);
    return 0;
}
