// Docket::Reader: a record file read one entry at a time, with the journal
// it ends in over the table, in constant memory.
#include "keyrow/recordfile/docket.hpp"

#include <utility>

namespace keyrow {

Docket::Reader::~Reader() = default;

Docket::Reader::Reader(Reader&& other) noexcept
{
    *this = std::move(other);
}

Docket::Reader& Docket::Reader::operator=(Reader&& other) noexcept
{
    if (this != &other) {
        file = std::move(other.file);
        recordCount = other.recordCount;
        indexOffset = other.indexOffset;
        next = other.next;
        failure = other.failure;
        journal = other.journal;
        journaled = other.journaled;
        // The cursor's block and its place in the body: Next goes on
        // where other left off.
        cursor = other.cursor;
        other.recordCount = other.indexOffset = other.next = 0;
        other.failure = Failure{};
        other.journal = detail::Journal{};
        other.journaled = false;
        other.cursor = detail::JournalCursor{};
    }
    return *this;
}

bool Docket::Reader::Open(const String& name)
{
    return Open(name.Text());
}

bool Docket::Reader::Open(const std::string& name)
{
    return Open(name.c_str());
}

bool Docket::Reader::Open(const std::filesystem::path& name)
{
#ifdef _WIN32
    return Open(Utf8Name(name));
#else
    return Open(name.c_str());
#endif
}

bool Docket::Reader::Open(const char* name)
{
    if (file.IsOpen()) {
        file.Close();
    }
    failure = Failure{};
    next = 0;
    journaled = false;
    file.Open(name, Access::ReadOnly);
    if (!file.IsOpen()) {
        failure = OpenFailure(file);
        return false;
    }
    const FileOffset length = file.Tell();
    if (length == 0) {
        recordCount = 0;
        indexOffset = detail::kHeaderSize;
        return true;
    }
    failure.fileLength = length;
    if (length < 0 || !ReadHeader(file, recordCount, indexOffset)) {
        failure = StreamFailure(file, Reason::ShortHeader, length);
    } else {
        // The same state as a ReadOnly Docket shows: the one after the
        // commit whose journal the header is bound to.
        switch (detail::FindJournal(file, length, {recordCount, indexOffset}, journal)) {
            case detail::JournalSearch::Failed:
                failure = StreamFailure(file, Reason::None, length);
                break;
            case detail::JournalSearch::Found:
                journaled = true;
                recordCount = journal.next.count;
                indexOffset = journal.next.offset;
                break;
            case detail::JournalSearch::None:
                break;
        }
    }
    if (failure.reason != Reason::None || !Rewind()) {
        file.Close();
        return false;
    }
    return true;
}

bool Docket::Reader::Rewind()
{
    next = 0;
    if (!file.IsOpen()) {
        return false;
    }
    file.ClearMarks();
    if (journaled) {
        cursor.Start(journal);
    }
    file.Seek(static_cast<FileOffset>(indexOffset));
    if (file.Failed()) {
        failure = StreamFailure(file, Reason::None, failure.fileLength);
        return false;
    }
    failure = {Reason::None, 0, failure.fileLength};
    return true;
}

bool Docket::Reader::Next(RecordInfo& entry)
{
    if (next >= recordCount || !file.IsOpen() || failure.reason != Reason::None) {
        return false;
    }
    RecordInfo read;
    if (!ReadEntry(file, read)) {
        failure = StreamFailure(file, Reason::ShortTable, failure.fileLength);
        return false;
    }
    // The journal's records name entries in ascending order (an image's,
    // every entry of the table before): the next one is this entry's or a
    // later one's.
    if (journaled) {
        if (cursor.Ready(file) && cursor.Number() == next) {
            read = {cursor.Word0(), cursor.Word1()};
            cursor.Skip();
        } else if (cursor.Failed()) {
            failure = StreamFailure(file, Reason::ShortTable, failure.fileLength);
            return false;
        }
    }
    entry = read;
    ++next;
    return true;
}

void Docket::Reader::Close()
{
    if (file.IsOpen()) {
        file.Close();
    }
}

}  // namespace keyrow
