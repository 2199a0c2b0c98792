// A consumer's own header that happens to share a common name with one of
// the library's folders; the library must never hide it, nor include it.
#ifndef CONSUMER_TEXT_STRING_HPP
#define CONSUMER_TEXT_STRING_HPP

namespace consumer {
inline const char* OwnText()
{
    return "the consumer's text/string.hpp";
}
}  // namespace consumer

#endif
