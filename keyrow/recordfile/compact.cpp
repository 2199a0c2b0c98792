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

// Whether the file at temporary is what a compaction cut off leaves there:
// a regular file of one name, empty or holding a header with offset 8 and
// at most the table that header promises, in whole entries. Anything else
// may be someone's and is left alone. True when it was such a file and is
// removed now; false with failure saying why it was not removed.
bool ClearedLeftover(const char* temporary, Docket::Failure& failure)
{
    const SystemCalls& calls = ActiveSystemCalls();
    int error = 0;
    FileFacts named;
    if (CheckedCall([&] { return calls.describeName(temporary, named); }, error) != 0) {
        failure = Docket::Failure::OfSystemError(error);
        return false;
    }
    if (named.kind != FileFacts::Kind::Regular) {
        // A link is not followed, nor a directory emptied, nor a pipe read.
        failure = {Docket::Reason::NotRegular, 0, -1};
        return false;
    }
    failure = {Docket::Reason::Exists, EEXIST, named.length};
    if (named.links != 1) {
        return false;
    }
    FileStream leftover;
    leftover.Open(temporary, FileAccess::Update);
    if (!leftover.IsOpen()) {
        // Held by someone, say: it is theirs to clear.
        failure = Docket::Failure::OfSystemError(leftover.LastError());
        return false;
    }
    // The file opened must be the one looked at, not one put in its place
    // since (a link would be followed by the open).
    FileFacts held;
    if (!leftover.Describe(held, error) || held.device != named.device || held.number != named.number) {
        return false;
    }
    const FileOffset length = leftover.Tell();
    bool ours = length == 0;
    unsigned char bytes[detail::kHeaderSize];
    if (length >= FileOffset{detail::kHeaderSize} && length % FileOffset{detail::kEntrySize} == 0) {
        leftover.Seek(0);
        if (leftover.Read(bytes, sizeof bytes) == sizeof bytes) {
            const detail::Header header = detail::DecodeHeader(bytes);
            ours = header.offset == detail::kHeaderSize &&
                   static_cast<std::uint64_t>(length) <= detail::TableEnd(header);
        }
    }
    leftover.Close();
    if (!ours) {
        return false;
    }
    if (CheckedCall([&] { return calls.remove(temporary); }, error) != 0) {
        failure = Docket::Failure::OfSystemError(error);
        return false;
    }
    return true;
}

}  // namespace

CompactResult CompactRecordFile(Docket& docket, const char* name, Docket::Failure* why)
{
    Docket::Failure unasked;
    Docket::Failure& failure = why != nullptr ? *why : unasked;
    failure = Docket::Failure{};
    // A reader's shared hold keeps out writers, not a rename: the file
    // must be held for writing to be replaced.
    if (!docket.IsWritable() || docket.IsDirty()) {
        return CompactResult::NotOpen;
    }
    const SystemCalls& calls = ActiveSystemCalls();
    int error = 0;
    // The errors of a removal that tidies up after a failure are not the
    // failure's.
    int tidying = 0;
    auto refuse = [&](CompactResult result, const Docket::Failure& reason) {
        failure = reason;
        docket.Close();
        return result;
    };

    // A second name of the file would keep the old contents once the new
    // file is renamed over this one.
    FileFacts old;
    if (!docket.File().Describe(old, error)) {
        return refuse(CompactResult::Failed, Docket::Failure::OfSystemError(error));
    }
    if (old.links == 0) {
        // Removed, or replaced by another file, since it was opened: its
        // contents are no one's to put back.
        return refuse(CompactResult::Failed, Docket::Failure::OfSystemError(ENOENT));
    }
    if (old.links != 1) {
        return refuse(CompactResult::Linked, Docket::Failure{Docket::Reason::None, 0, old.length});
    }

    // The new file goes beside the file itself, and over it: through a
    // symbolic link, renaming over the link would leave the file it names
    // with the old contents.
    const std::size_t length = std::strlen(name);
    const std::size_t room = length + 4096 + sizeof kSuffix;
    std::unique_ptr<char[]> target(new (std::nothrow) char[room]);
    std::unique_ptr<char[]> temporary(new (std::nothrow) char[room]);
    if (!target || !temporary) {
        return refuse(CompactResult::Failed, Docket::Failure::OfSystemError(ENOMEM));
    }
    const std::int64_t resolved =
        CheckedCall([&] { return calls.finalName(name, target.get(), room - sizeof kSuffix); }, error);
    if (resolved < 0) {
        return refuse(CompactResult::Failed, Docket::Failure::OfSystemError(error));
    }
    std::memcpy(temporary.get(), target.get(), static_cast<std::size_t>(resolved));
    std::memcpy(temporary.get() + resolved, kSuffix, sizeof kSuffix);

    // Made anew, never opened: a file or a link of that name may be
    // someone's (put there), and is not written through. Only what a
    // compaction cut off leaves is cleared, and then made anew.
    FileStream file;
    file.CreateNew(temporary.get());
    if (!file.IsOpen() && file.LastError() == EEXIST) {
        Docket::Failure inTheWay;
        if (!ClearedLeftover(temporary.get(), inTheWay)) {
            return refuse(CompactResult::TempExists, inTheWay);
        }
        file.CreateNew(temporary.get());
    }
    if (!file.IsOpen()) {
        const int made = file.LastError();
        if (made != EEXIST) {
            // Made, perhaps, and then refused: it is no one else's.
            CheckedCall([&] { return calls.remove(temporary.get()); }, tidying);
        }
        const Docket::Failure reason = file.IsNoRegularFile()
                                           ? Docket::Failure{Docket::Reason::NotRegular, 0, -1}
                                           : Docket::Failure::OfSystemError(made);
        return refuse(made == EEXIST         ? CompactResult::TempExists
                      : made == ENAMETOOLONG ? CompactResult::NameTooLong
                                             : CompactResult::Failed,
                      reason);
    }
    // Owner, group and mode are the old file's before the new one is
    // synced and named: from its creation (mode 0600) to the rename it is
    // never readable by more than the old file was.
    const bool written = file.Tell() == 0 && WriteTable(file, docket) && !file.Failed();
    const bool owned = written && file.TakeOwnership(old);
    const bool synced = owned && file.Sync();
    file.Close();
    if (!synced || file.Failed()) {
        CheckedCall([&] { return calls.remove(temporary.get()); }, tidying);
        return refuse(written && !owned ? CompactResult::OwnerNotKept : CompactResult::Failed,
                      Docket::Failure::OfSystemError(file.LastError()));
    }
    // Renamed over the file while it is held, where that can be done; where
    // an open file cannot be replaced, it is let go first.
    int renamed = CheckedCall([&] { return calls.rename(temporary.get(), target.get()); }, error);
    docket.Close();
    if (renamed < 0) {
        renamed = CheckedCall([&] { return calls.rename(temporary.get(), target.get()); }, error);
    }
    if (renamed < 0) {
        failure = Docket::Failure::OfSystemError(error);
        CheckedCall([&] { return calls.remove(temporary.get()); }, tidying);
        return CompactResult::Failed;
    }
    if (CheckedCall([&] { return calls.syncDirectory(target.get()); }, error) != 0) {
        failure = Docket::Failure::OfSystemError(error);
        return CompactResult::NotDurable;
    }
    return CompactResult::Done;
}

}  // namespace keyrow
