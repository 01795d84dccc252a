#pragma once
// The library's message table: the texts of its event-log entries and notifications, and the
// module handle under which they are looked up.
#include <wx/string.h>
#include <cstdarg>
#include "platform/Export.h"

namespace VykCore {

// A loaded module (the base address of the shared object).
typedef void* VykModuleHandle;

// Language ids of the table: the neutral forms (0, 0x400 user default, 0x800 system default)
// and English (United States, 0x409) find its texts; other languages are not carried.
enum : unsigned long {
    kLangNeutral = 0x0,
    kLangUserDefault = 0x400,
    kLangSystemDefault = 0x800,
    kLangEnglishUS = 0x409,
};

// Errors of the lookup (LocalizedMsgLastError).
enum : unsigned long {
    kErrorMessageNotFound = 317,       // the table has no such id
    kErrorResourceTypeNotFound = 1813, // the module holds no message table
    kErrorResourceLangNotFound = 1815, // the table lacks that language
};

// The library's own module, recorded when the library is loaded.
VYK_EXPORT VykModuleHandle GetCoreModuleHandle();

// Formats message messageId of the module's table in the language. The arguments are the
// inserts %1, %2, ... in order, each a const wchar_t* (null-terminated wide text); the list may
// end early with a null pointer, after which no further argument is read and later inserts stay
// empty. Only as many arguments are read as the message has inserts. Empty on failure.
// Sets the calling thread's lookup error (LocalizedMsgLastError): 0 on success.
VYK_EXPORT wxString LocalizedMsgV(unsigned long messageId, unsigned long languageId, VykModuleHandle module,
                                  va_list arguments);
// The same with the arguments inline; a language the table lacks is retried as language 0.
VYK_EXPORT wxString LocalizedMsg(unsigned long messageId, unsigned long languageId, VykModuleHandle module, ...);
// The calling thread's error of its last LocalizedMsgV.
VYK_EXPORT unsigned long LocalizedMsgLastError();

} // namespace VykCore
