// Turns a fuzzer's input into a stream of small decisions. Reading past the
// end gives zeros, so that every input, however short, drives a complete run.
#ifndef KEYROW_FUZZ_BYTE_READER_HPP
#define KEYROW_FUZZ_BYTE_READER_HPP

#include <cstddef>
#include <cstdint>

namespace keyrow::fuzzing {

class ByteReader {
public:
    ByteReader(const std::uint8_t* data, std::size_t size) : data(data), size(size) {}

    bool Empty() const { return position >= size; }

    std::uint8_t Byte() { return position < size ? data[position++] : 0; }

    // Four bytes, little-endian.
    std::uint32_t Word()
    {
        std::uint32_t word = 0;
        for (int shift = 0; shift < 32; shift += 8) {
            word |= static_cast<std::uint32_t>(Byte()) << shift;
        }
        return word;
    }

private:
    const std::uint8_t* data;
    std::size_t size;
    std::size_t position = 0;
};

}  // namespace keyrow::fuzzing

#endif  // KEYROW_FUZZ_BYTE_READER_HPP
