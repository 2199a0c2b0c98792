// Docket::Reader: a record file's table read one entry at a time, through
// the file layer's buffer alone.
#include <string>

#include "keyrow/recordfile/docket.hpp"

namespace keyrow {

Docket::Reader::~Reader() = default;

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
    // FileStream::Open on an open stream keeps the old file and only sets the failure mark, so the
    // old one must go first.
    if (file.IsOpen()) {
        file.Close();
    }
    failure = Failure{};
    next = 0;
    file.Open(name, Access::ReadOnly);
    if (!file.IsOpen()) {
        failure = OpenFailure(file);
        return false;
    }
    // The stream opens positioned at its end, so Tell gives the length without a seek, or -1 when
    // the file cannot be sought.
    const FileOffset length = file.Tell();
    if (length == 0) {
        recordCount = 0;
        indexOffset = 8;
        return true;
    }
    failure.fileLength = length;
    if (length < 0 || !ReadHeader(file, recordCount, indexOffset)) {
        failure = StreamFailure(file, Reason::ShortHeader, length);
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
    // Seek refuses a stream marked failed, as a read past the end leaves it, so the marks go
    // first.
    file.ClearMarks();
    file.Seek(indexOffset);
    if (file.Failed()) {
        // With Reason::None, StreamFailure reports a system error even at end of input.
        failure = StreamFailure(file, Reason::None, failure.fileLength);
        return false;
    }
    failure = {Reason::None, 0, failure.fileLength};
    return true;
}

bool Docket::Reader::Next(RecordInfo& entry)
{
    if (next >= recordCount || !file.IsOpen()) {
        return false;
    }
    // After a failed entry the stream's place in the table is unknown; only Rewind or Open
    // resumes.
    if (failure.reason != Reason::None) {
        return false;
    }
    // Read into a local, so a failure leaves the caller's entry untouched.
    RecordInfo read;
    if (!ReadEntry(file, read)) {
        failure = StreamFailure(file, Reason::ShortTable, failure.fileLength);
        return false;
    }
    entry = read;
    ++next;
    return true;
}

void Docket::Reader::Close()
{
    // Closing a closed stream would set its failure mark.
    if (file.IsOpen()) {
        file.Close();
    }
}

}  // namespace keyrow
