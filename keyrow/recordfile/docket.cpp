#include "keyrow/recordfile/docket.hpp"

#include <cstddef>

namespace keyrow {
namespace {

constexpr std::uint32_t kHeaderSize = 8;
constexpr std::size_t kEntrySize = 8;
// Entries read at once while loading: 32 KiB, so that a large table costs
// few reads and little copying through the stream's own buffer.
constexpr std::uint32_t kBlockEntries = 4096;

// The file's integers are little-endian whatever the machine's order.
std::uint32_t Decode(const unsigned char* bytes)
{
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

void Encode(std::uint32_t value, unsigned char* bytes)
{
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

// Writes two words as the 8 bytes of a header or an entry.
void WritePair(FileStream& file, std::uint32_t first, std::uint32_t second)
{
    unsigned char bytes[8];
    Encode(first, bytes);
    Encode(second, bytes + 4);
    file.Write(bytes, sizeof bytes);
}

// Reads 8 bytes as two words; false when they did not all arrive.
bool ReadPair(FileStream& file, std::uint32_t& first, std::uint32_t& second)
{
    unsigned char bytes[8];
    if (file.Read(bytes, sizeof bytes) != sizeof bytes) {
        return false;
    }
    first = Decode(bytes);
    second = Decode(bytes + 4);
    return true;
}

}  // namespace

Docket::Docket() : emptyText("") {}

Docket::Docket(const String& name) : Docket()
{
    Open(name);
}

Docket::~Docket() = default;

void Docket::Open(const String& name)
{
    if (file.IsOpen()) {
        Close();
    }
    file.Open(name.Text());
    dirty = false;
    if (!file.IsOpen()) {
        return;
    }
    // A position that cannot be told counts as a failed seek.
    std::int64_t length = file.Tell();
    if (length == 0) {
        WriteNewHeader();
    } else if (length > 0) {
        try {
            Load();
        } catch (...) {
            // No Docket stays open over a table it could not load.
            file.Close();
            throw;
        }
    }
    if (length < 0 || file.EndOfInput() || file.Failed()) {
        file.Close();
    }
}

void Docket::WriteNewHeader()
{
    recordCount = 0;
    indexOffset = kHeaderSize;
    file.Seek(0);
    WritePair(file, recordCount, indexOffset);
    // Setting the position puts the header out now, so that a full disk
    // shows here, as a failed Open, rather than unseen at Close.
    file.Seek(kHeaderSize);
}

void Docket::Load()
{
    file.Seek(0);
    std::uint32_t count = 0;
    std::uint32_t offset = 0;
    if (!ReadPair(file, count, offset)) {
        return;
    }
    recordCount = count;
    indexOffset = offset;
    // An index left from an earlier file goes now. Its entries past the new
    // count would never be reported or written, but every entry number
    // below its tail would cost a walk from its head, which makes loading
    // over it quadratic; and after a failed load its entries would be
    // reported as this file's.
    index.Clear();
    file.Seek(indexOffset);
    // The table is read a block at a time, never past its end, and only
    // entries that arrived whole go in, in order: after a short or failed
    // read the index holds exactly the entries that reading them one by
    // one would have given. The block is a fixed size on the stack, and
    // nothing is reserved on the header's word: a promise the file cannot
    // keep ends at the first short read.
    unsigned char block[kBlockEntries * kEntrySize];
    for (std::uint32_t i = 0; i < recordCount && !file.Failed();) {
        std::uint32_t left = recordCount - i;
        std::size_t want = (left < kBlockEntries ? left : kBlockEntries) * kEntrySize;
        std::size_t got = file.Read(block, want);
        for (const unsigned char* entry = block; entry + kEntrySize <= block + got; entry += kEntrySize) {
            RecordInfo& stored = index[i++];
            stored.word0 = Decode(entry);
            stored.word1 = Decode(entry + 4);
        }
        if (got != want) {
            break;
        }
    }
}

void Docket::Close()
{
    if (dirty && file.IsOpen()) {
        file.Seek(0);
        WritePair(file, recordCount, indexOffset);
        file.Seek(indexOffset);
        for (std::uint32_t i = 0; i < recordCount; ++i) {
            const RecordInfo& entry = index[i];
            WritePair(file, entry.word0, entry.word1);
        }
    }
    file.Close();
}

const Docket::RecordInfo* Docket::Entry(std::uint32_t number) const
{
    return number < recordCount ? index.Lookup(number) : nullptr;
}

}  // namespace keyrow
