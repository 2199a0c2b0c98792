// String: one NUL-terminated text in a heap buffer that the String alone
// owns.
//
//   keyrow::String name("Test.xxx");     // copies the literal; name owns the copy
//   std::fopen(name.Text(), "rb");        // Text lends the text; name keeps it
//   name.Append(".bak");                  // a new buffer; the old one is freed
//   name.ToUpper();                       // in place: "TEST.XXX.BAK"
//   std::istringstream in("first\nsecond");
//   name.ReadLine(in);                    // "first"; in stands on "second"
//   // ~String frees the buffer.
//
// Every buffer comes from new (std::nothrow) char[] and goes back through
// delete[]. When one cannot be obtained the operation throws
// String::Exceptions::NoStorage by value; String itself catches nothing.
// A String is never copied: two Strings never share a buffer. It moves, as
// std::string does, so it can be kept in a std::vector and returned by
// name:
//
//   std::vector<keyrow::String> names;
//   names.push_back(keyrow::String("a"));  // the buffer moves; nothing allocated
#ifndef KEYROW_TEXT_STRING_HPP
#define KEYROW_TEXT_STRING_HPP

#include "keyrow/requires.hpp"
#if KEYROW_REQUIREMENTS_MET

#include <istream>

#include "keyrow/text/export.hpp"

namespace keyrow {

class KEYROW_TEXT_EXPORT String {
public:
    enum class Exceptions {
        NoStorage = 0,  // no buffer for the text, or no text to copy
    };

    // Copies source into a buffer of exactly its length plus one byte; the
    // caller keeps source. Throws Exceptions::NoStorage when source is null
    // or the buffer cannot be obtained; no String comes into being then.
    explicit String(const char* source);

    // The implicit copies would free one buffer twice.
    String(const String&) = delete;
    String& operator=(const String&) = delete;

    // Take other's buffer without allocating; assignment frees this
    // String's own first, and assigning a String to itself changes nothing.
    // The moved-from other holds the empty text "" without a buffer of its
    // own: Text gives "", and it may be read into, appended to, case
    // changed, assigned a String again or destroyed, as any other String.
    String(String&& other) noexcept;
    String& operator=(String&& other) noexcept;

    // Frees the buffer.
    virtual ~String();

    // The text, still owned by this String. The pointer stays valid until
    // the next ReadLine or Append on this String, or its destruction.
    const char* Text() const { return chars; }

    // Replaces the text by the next line of in: the characters up to the
    // next newline, which is taken from in but not kept, or up to the end
    // of in. Every other byte, carriage return, NUL and 255 included, is a
    // character of the line; a NUL ends the kept text, though the rest of
    // the line is still taken from in. A stream already at its end or
    // failed gives the empty text. Sets no stream state of its own.
    //
    // Reads into a working buffer of 51 bytes that grows by 50 when full,
    // then moves the line into a buffer of exactly its length plus one
    // byte and frees the old text: two allocations, one more for every
    // further 50 characters past the first 50, and O(n^2 / 50) bytes
    // copied for a line of n characters.
    //
    // Throws Exceptions::NoStorage when a buffer cannot be obtained. While
    // the line is being read the old text stays in place, so a failure
    // there leaves the String as it was (the characters taken from in are
    // gone), and so does an exception of in itself, when its exception mask
    // asks for one; either passes on. A failure of the final move leaves
    // the whole line in the working buffer, terminated, as the String's
    // text.
    std::istream& ReadLine(std::istream& in);

    // Appends tail, which must not be null and may be this String's own
    // text: a new buffer of exactly the joint length plus one byte, after
    // which the old one is freed. Linear in the joint length. Throws
    // Exceptions::NoStorage and leaves the String unchanged when the buffer
    // cannot be obtained.
    String& Append(const char* tail);

    // Change the 26 letters of the C locale in place and nothing else:
    // digits, punctuation, control characters and bytes 128 to 255 stay as
    // they are, whatever locale is in force. Allocate nothing, cannot fail.
    String& ToLower();
    String& ToUpper();

private:
    // Makes chars a fresh copy of source; runs only during construction.
    void CopyText(const char* source);

    char* chars = nullptr;
};

}  // namespace keyrow

#endif  // KEYROW_REQUIREMENTS_MET
#endif  // KEYROW_TEXT_STRING_HPP
