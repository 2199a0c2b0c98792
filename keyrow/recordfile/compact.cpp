#include "keyrow/recordfile/compact.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "keyrow/recordfile/detail/format.hpp"
#include "keyrow/recordfile/detail/system_calls.hpp"

namespace keyrow {
namespace {

constexpr char kSuffix[] = ".compact";

// Writes the header of docket's table at offset 8 and the table itself
// into file; false when the index lacks an entry or a write fails.
bool WriteTable(FileStream& file, const Docket& docket)
{
    unsigned char block[32768];
    detail::EncodeHeader({docket.RecordCount(), detail::kHeaderSize}, block);
    std::size_t used = detail::kHeaderSize;
    std::uint32_t expected = 0;
    for (const auto& node : docket.Entries()) {
        if (expected == docket.RecordCount()) {
            break;
        }
        if (node.key != expected++) {
            return false;
        }
        detail::EncodeEntry(node.data.word0, node.data.word1, block + used);
        used += detail::kEntrySize;
        if (used == sizeof block) {
            file.Write(block, used);
            used = 0;
        }
    }
    file.Write(block, used);
    return expected == docket.RecordCount() && !file.Failed();
}

}  // namespace

CompactResult CompactRecordFile(Docket& docket, const char* name, Docket::Failure* why)
{
    Docket::Failure unasked;
    Docket::Failure& failure = why != nullptr ? *why : unasked;
    failure = Docket::Failure{};
    if (!docket.IsOpen() || docket.IsDirty()) {
        return CompactResult::NotOpen;
    }
    const std::size_t length = std::strlen(name);
    std::unique_ptr<char[]> temporary(new (std::nothrow) char[length + sizeof kSuffix]);
    if (!temporary) {
        failure = Docket::Failure::OfSystemError(ENOMEM);
        docket.Close();
        return CompactResult::Failed;
    }
    std::memcpy(temporary.get(), name, length);
    std::memcpy(temporary.get() + length, kSuffix, sizeof kSuffix);
    const SystemCalls& calls = ActiveSystemCalls();
    // The errors of a removal that tidies up after a failure are not the
    // failure's.
    int tidying = 0;

    // Made anew, never opened: a file or a link of that name may be
    // someone's (left from a compaction cut off, or put there), and is not
    // written through.
    FileStream file;
    file.CreateNew(temporary.get());
    if (!file.IsOpen()) {
        const bool exists = file.LastError() == EEXIST;
        if (!exists) {
            // Made, perhaps, and then refused: it is no one else's.
            CheckedCall([&] { return calls.remove(temporary.get()); }, tidying);
        }
        failure = file.IsNoRegularFile() ? Docket::Failure{Docket::Reason::NotRegular, 0, -1}
                                         : Docket::Failure::OfSystemError(file.LastError());
        docket.Close();
        return exists ? CompactResult::TempExists : CompactResult::Failed;
    }
    const bool written = file.Tell() == 0 && WriteTable(file, docket) && file.Sync();
    file.Close();
    if (!written || file.Failed()) {
        failure = Docket::Failure::OfSystemError(file.LastError());
        CheckedCall([&] { return calls.remove(temporary.get()); }, tidying);
        docket.Close();
        return CompactResult::Failed;
    }
    // Renamed over the file while it is held, where that can be done; where
    // an open file cannot be replaced, it is let go first.
    int error = 0;
    int renamed = CheckedCall([&] { return calls.rename(temporary.get(), name); }, error);
    docket.Close();
    if (renamed < 0) {
        renamed = CheckedCall([&] { return calls.rename(temporary.get(), name); }, error);
    }
    if (renamed < 0) {
        failure = Docket::Failure::OfSystemError(error);
        CheckedCall([&] { return calls.remove(temporary.get()); }, tidying);
        return CompactResult::Failed;
    }
    if (CheckedCall([&] { return calls.syncDirectory(name); }, error) != 0) {
        failure = Docket::Failure::OfSystemError(error);
        return CompactResult::NotDurable;
    }
    return CompactResult::Done;
}

}  // namespace keyrow
