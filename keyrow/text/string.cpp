#include "keyrow/text/string.hpp"

#include <cstddef>
#include <cstring>
#include <new>

namespace keyrow {
namespace {

// A buffer of size bytes from the one allocator every String uses.
char* Obtain(std::size_t size)
{
    char* buffer = new (std::nothrow) char[size];
    if (buffer == nullptr) {
        throw String::Exceptions::NoStorage;
    }
    return buffer;
}

// A buffer of exactly text's length plus one byte, holding a copy of it.
char* Copy(const char* text)
{
    std::size_t size = std::strlen(text) + 1;
    char* buffer = Obtain(size);
    std::memcpy(buffer, text, size);
    return buffer;
}

constexpr std::size_t kLineStep = 50;

// What a moved-from String holds: the empty text, in no buffer of its own,
// so that moving allocates nothing and cannot fail. Nothing ever writes to
// it: the case changes stop at its terminator, and every other operation
// replaces the buffer rather than writing into it.
char movedFrom[1] = {'\0'};

void Release(char* buffer)
{
    if (buffer != movedFrom) {
        delete[] buffer;
    }
}

}  // namespace

String::String(const char* source)
{
    CopyText(source);
}

String::String(String&& other) noexcept : chars(other.chars)
{
    other.chars = movedFrom;
}

String& String::operator=(String&& other) noexcept
{
    if (this != &other) {
        Release(chars);
        chars = other.chars;
        other.chars = movedFrom;
    }
    return *this;
}

String::~String()
{
    Release(chars);
}

void String::CopyText(const char* source)
{
    if (source == nullptr) {
        throw Exceptions::NoStorage;
    }
    chars = Copy(source);
}

std::istream& String::ReadLine(std::istream& in)
{
    // The line is gathered in a buffer of our own and takes the old text's
    // place only once it is complete, so that an allocation failure never
    // leaves the String without a terminated text.
    std::size_t capacity = kLineStep;
    char* working = Obtain(capacity + 1);
    std::size_t count = 0;
    char c;
    try {
        while (in.get(c) && c != '\n') {
            working[count++] = c;
            if (count > capacity) {
                capacity += kLineStep;
                char* larger = Obtain(capacity + 1);
                std::memcpy(larger, working, count);
                delete[] working;
                working = larger;
            }
        }
    } catch (...) {
        // No storage for a growth, or a stream whose exception mask makes
        // it throw: the part of the line read so far goes.
        delete[] working;
        throw;
    }
    working[count] = '\0';

    Release(chars);
    chars = working;
    // Shrink to the text up to its first NUL. Should that fail, the
    // working buffer stays: larger than needed, but a whole line.
    chars = Copy(working);
    delete[] working;
    return in;
}

String& String::Append(const char* tail)
{
    std::size_t length = std::strlen(chars);
    std::size_t tailSize = std::strlen(tail) + 1;
    char* joined = Obtain(length + tailSize);
    std::memcpy(joined, chars, length);
    // tail may be chars itself, which is freed only after this copy.
    std::memcpy(joined + length, tail, tailSize);
    Release(chars);
    chars = joined;
    return *this;
}

String& String::ToLower()
{
    for (char* p = chars; *p != '\0'; ++p) {
        if (*p >= 'A' && *p <= 'Z') {
            *p = static_cast<char>(*p - 'A' + 'a');
        }
    }
    return *this;
}

String& String::ToUpper()
{
    for (char* p = chars; *p != '\0'; ++p) {
        if (*p >= 'a' && *p <= 'z') {
            *p = static_cast<char>(*p - 'a' + 'A');
        }
    }
    return *this;
}

}  // namespace keyrow
