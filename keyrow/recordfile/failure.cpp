// Why an Open, a Commit or a Reader failed: the reasons the system's errors
// stand for, and their texts.
#include <cerrno>
#include <cstring>

#include "keyrow/recordfile/docket.hpp"

namespace keyrow {
namespace {

// What an error of the system means for a file that was to be opened.
Docket::Reason ReasonOfOpenError(int code)
{
    switch (code) {
        case ENOENT:
        case ENOTDIR:
            return Docket::Reason::Missing;
        case EEXIST:
            return Docket::Reason::Exists;
        case EACCES:
        case EPERM:
            return Docket::Reason::NoPermission;
        case EISDIR:
        case ENXIO:  // a socket, or a device without its hardware
            return Docket::Reason::NotRegular;
        case ENOMEM:
            return Docket::Reason::NoMemory;
        default:
            // Not in the switch: the two may be one value.
            return code == EWOULDBLOCK || code == EAGAIN ? Docket::Reason::Held : Docket::Reason::SystemError;
    }
}

}  // namespace

const char* Docket::Failure::Text() const
{
    switch (reason) {
        case Reason::None:
            return "no failure";
        case Reason::Missing:
            return "no such file";
        case Reason::Exists:
            return "exists already";
        case Reason::Held:
            return "held by another opener";
        case Reason::NotRegular:
            return "not a regular file";
        case Reason::NoPermission:
            return "permission denied";
        case Reason::ShortHeader:
            return "too short for the 8-byte header";
        case Reason::ShortTable:
            return "too short for the table its header promises";
        case Reason::NoMemory:
            return "not enough memory";
        case Reason::PastOffsetLimit:
            return "the new table would begin past the 4 GiB that an index offset can reach";
        case Reason::NotWritable:
            return "not open for writing";
        case Reason::SystemError:
            break;
    }
    return std::strerror(systemError);
}

Docket::Failure Docket::Failure::OfSystemError(int code)
{
    if (code == 0) {
        code = EIO;
    }
    return {ReasonOfOpenError(code), code, -1};
}

Docket::Failure Docket::OpenFailure(const FileStream& file)
{
    if (file.IsNoRegularFile()) {
        return {Reason::NotRegular, 0, -1};
    }
    return Failure::OfSystemError(file.LastError());
}

Docket::Failure Docket::StreamFailure(const FileStream& file, Reason ended, FileOffset length)
{
    if (file.EndOfInput() && ended != Reason::None) {
        return {ended, 0, length};
    }
    const int code = file.LastError() != 0 ? file.LastError() : EIO;
    return {code == ENOMEM ? Reason::NoMemory : Reason::SystemError, code, length};
}

}  // namespace keyrow
