#include "keyrow/recordfile/compact.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace keyrow {
namespace {

constexpr char kSuffix[] = ".compact";

void Encode(std::uint32_t value, unsigned char* bytes)
{
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

template <class Call>
int Retried(Call call)
{
    int result = 0;
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

// Writes the header of docket's table at offset 8 and the table itself
// into file; false when the index lacks an entry or a write fails.
bool WriteTable(FileStream& file, const Docket& docket)
{
    unsigned char block[32768];
    Encode(docket.RecordCount(), block);
    Encode(8, block + 4);
    std::size_t used = 8;
    std::uint32_t expected = 0;
    for (const auto& node : docket.Entries()) {
        if (expected == docket.RecordCount()) {
            break;
        }
        if (node.key != expected++) {
            return false;
        }
        Encode(node.data.word0, block + used);
        Encode(node.data.word1, block + used + 4);
        used += 8;
        if (used == sizeof block) {
            file.Write(block, used);
            used = 0;
        }
    }
    file.Write(block, used);
    return expected == docket.RecordCount() && !file.Failed();
}

}  // namespace

CompactResult CompactRecordFile(Docket& docket, const char* name)
{
    if (!docket.IsOpen() || docket.IsDirty()) {
        return CompactResult::NotOpen;
    }
    const std::size_t length = std::strlen(name);
    std::unique_ptr<char[]> temporary(new (std::nothrow) char[length + sizeof kSuffix]);
    if (!temporary) {
        docket.Close();
        return CompactResult::Failed;
    }
    std::memcpy(temporary.get(), name, length);
    std::memcpy(temporary.get() + length, kSuffix, sizeof kSuffix);
    const SystemCalls& calls = ActiveSystemCalls();

    // Made anew, never opened: a file or a link of that name may be
    // someone's (left from a compaction cut off, or put there), and is not
    // written through.
    FileStream file;
    errno = 0;
    file.CreateNew(temporary.get());
    if (!file.IsOpen()) {
        const bool exists = errno == EEXIST;
        if (!exists) {
            // Made, perhaps, and then refused: it is no one else's.
            Retried([&] { return calls.remove(temporary.get()); });
        }
        docket.Close();
        return exists ? CompactResult::TempExists : CompactResult::Failed;
    }
    const bool written = file.Tell() == 0 && WriteTable(file, docket) && file.Sync();
    file.Close();
    if (!written || file.Failed()) {
        Retried([&] { return calls.remove(temporary.get()); });
        docket.Close();
        return CompactResult::Failed;
    }
    // Renamed over the file while it is held, where that can be done; where
    // an open file cannot be replaced, it is let go first.
    int renamed = Retried([&] { return calls.rename(temporary.get(), name); });
    docket.Close();
    if (renamed < 0) {
        renamed = Retried([&] { return calls.rename(temporary.get(), name); });
    }
    if (renamed < 0) {
        Retried([&] { return calls.remove(temporary.get()); });
        return CompactResult::Failed;
    }
    return Retried([&] { return calls.syncDirectory(name); }) == 0 ? CompactResult::Done
                                                                   : CompactResult::NotDurable;
}

}  // namespace keyrow
