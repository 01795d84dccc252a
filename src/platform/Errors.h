#pragma once
// Windows error codes that callers and scripts see, derived from errno. The text is
// always the system's text of the original errno.
#include <cstdint>
#include <string>
#include "platform/Export.h"

namespace VykPlatform {

enum WinError : uint32_t {
    kErrorSuccess = 0,
    kErrorFileNotFound = 2,
    kErrorPathNotFound = 3,
    kErrorTooManyOpenFiles = 4,
    kErrorAccessDenied = 5,
    kErrorInvalidHandle = 6,
    kErrorNotEnoughMemory = 8,
    kErrorNoMoreFiles = 18,
    kErrorWriteProtect = 19,
    kErrorGenFailure = 31,
    kErrorSharingViolation = 32,
    kErrorNotSupported = 50,
    kErrorFileExists = 80,
    kErrorInvalidParameter = 87,
    kErrorBrokenPipe = 109,
    kErrorDiskFull = 112,
    kErrorTimeout = 138,   // the library's time-out code
    kErrorDirNotEmpty = 145,
    kErrorBusy = 170,
    kErrorAlreadyExists = 183,
    kErrorFilenameTooLong = 206,
    kErrorNoData = 232,
    kErrorDirectory = 267,
    kErrorNoneMapped = 1332,
    kErrorInvalidSid = 1337,
    // Winsock codes of socket errors.
    kErrorWouldBlock = 10035,
    kErrorNotSocket = 10038,
    kErrorAddressFamily = 10047,
    kErrorAddressInUse = 10048,
    kErrorAddressNotAvailable = 10049,
    kErrorNetworkDown = 10050,
    kErrorNetworkUnreachable = 10051,
    kErrorConnectionAborted = 10053,
    kErrorConnectionReset = 10054,
    kErrorNotConnected = 10057,
    kErrorConnectionRefused = 10061,
    kErrorHostUnreachable = 10065,
};

struct SystemError {
    uint32_t code;        // Windows code
    int sysErrno;         // errno it came from (0 when none)
    std::string text;     // strerror of sysErrno, or the code's own text
};

// Windows code for an errno; ERROR_GEN_FAILURE (31) for an errno without one.
VYK_EXPORT uint32_t WinErrorFromErrno(int err);
VYK_EXPORT SystemError SystemErrorFromErrno(int err);
// Text of a Windows code that has no errno behind it (18, 1332, ...).
VYK_EXPORT std::string WinErrorText(uint32_t code);

} // namespace VykPlatform
