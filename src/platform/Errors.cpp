/*
 * Translates errno values into Windows codes, and codes into text, by searching two static tables
 * from the top. The first matching row wins, so row order is part of the behaviour.
 */
#include "platform/Errors.h"
#include <cerrno>
#include <cstring>

namespace VykPlatform {

namespace {
struct ErrnoRow {
    int err;
    uint32_t code;
};

// Several errnos may share a code, and the reverse lookup in WinErrorText takes the first: code 3
// gives the text of ENOTDIR, not of ELOOP. Put a new row for a shared code after the one whose
// text should show.
const ErrnoRow kErrnoTable[] = {
    {0, kErrorSuccess},
    {ENOENT, kErrorFileNotFound},
    {ENOTDIR, kErrorPathNotFound},
    {ELOOP, kErrorPathNotFound},
    {EMFILE, kErrorTooManyOpenFiles},
    {ENFILE, kErrorTooManyOpenFiles},
    {EACCES, kErrorAccessDenied},
    {EPERM, kErrorAccessDenied},
    {EBADF, kErrorInvalidHandle},
    {ENOMEM, kErrorNotEnoughMemory},
    {EROFS, kErrorWriteProtect},
    {EIO, kErrorGenFailure},
    {ETXTBSY, kErrorSharingViolation},
    {ENOTSUP, kErrorNotSupported},
    {ENOSYS, kErrorNotSupported},
    {EEXIST, kErrorAlreadyExists},
    {EINVAL, kErrorInvalidParameter},
    {EPIPE, kErrorBrokenPipe},
    {ENOSPC, kErrorDiskFull},
    {EDQUOT, kErrorDiskFull},
    {ETIMEDOUT, kErrorTimeout},
    {ENOTEMPTY, kErrorDirNotEmpty},
    {EBUSY, kErrorBusy},
    {ENAMETOOLONG, kErrorFilenameTooLong},
    {EAGAIN, kErrorNoData},
    {EISDIR, kErrorDirectory},
    // Sockets: the Winsock codes.
    {EINPROGRESS, kErrorWouldBlock},
    {ENOTSOCK, kErrorNotSocket},
    {EAFNOSUPPORT, kErrorAddressFamily},
    {EADDRINUSE, kErrorAddressInUse},
    {EADDRNOTAVAIL, kErrorAddressNotAvailable},
    {ENETDOWN, kErrorNetworkDown},
    {ENETUNREACH, kErrorNetworkUnreachable},
    {ECONNABORTED, kErrorConnectionAborted},
    {ECONNRESET, kErrorConnectionReset},
    {ENOTCONN, kErrorNotConnected},
    {ECONNREFUSED, kErrorConnectionRefused},
    {EHOSTUNREACH, kErrorHostUnreachable},
};

struct TextRow {
    uint32_t code;
    const char* text;
};

// Searched before the errno table, so success, time-out and general failure get these words
// instead of the system's.
const TextRow kTextTable[] = {
    {kErrorSuccess, "The operation completed successfully."},
    {kErrorNoMoreFiles, "There are no more files."},
    {kErrorTimeout, "The operation timed out."},
    {kErrorNoneMapped, "No mapping between account names and security IDs was done."},
    {kErrorInvalidSid, "The security ID structure is invalid."},
    {kErrorGenFailure, "A device attached to the system is not functioning."},
};

// The result is copied into a string because buf ends with this call.
std::string ErrnoText(int err)
{
    char buf[256];
    // GNU strerror_r returns the text (possibly not in buf).
    return std::string(strerror_r(err, buf, sizeof buf));
}
} // namespace

// Code 31 is both the row for EIO and the fallback, so it does not prove an EIO;
// SystemErrorFromErrno keeps the errno beside the code.
uint32_t WinErrorFromErrno(int err)
{
    for (const ErrnoRow& row : kErrnoTable)
        if (row.err == err) return row.code;
    return kErrorGenFailure;
}

SystemError SystemErrorFromErrno(int err)
{
    return SystemError{WinErrorFromErrno(err), err, ErrnoText(err)};
}

std::string WinErrorText(uint32_t code)
{
    for (const TextRow& row : kTextTable)
        if (row.code == code) return row.text;
    for (const ErrnoRow& row : kErrnoTable)
        if (row.code == code) return ErrnoText(row.err);
    // A code in neither table still gets a text: 7 gives "Unknown error 7."
    return "Unknown error " + std::to_string(code) + ".";
}

} // namespace VykPlatform
