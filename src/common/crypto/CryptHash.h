#pragma once
// Hashed passwords and message digests.
//
// Hashed-password text: "$" algorithm "$" [iterations "$"] salt "$" hash, with the
// algorithm "5" (SHA-256-crypt, always 5000 rounds, the salt's UTF-8 bytes in full,
// 43-character hash) or "pbkdf2" (PBKDF2-HMAC-SHA-512 over the first 32 bytes of
// the Base64 salt, the given iterations, 64 bytes as 88 Base64 characters).
#include <wx/buffer.h>
#include <wx/stream.h>
#include <wx/string.h>
#include "platform/Export.h"

namespace VykCore {

// On true result holds the hashed-password text; on false it is left as it was.
VYK_EXPORT bool MakeVyHashedPassword(const wxString& algorithm, int iterations, const wxString& salt,
                                     const wxString& password, wxString& result);
// Splits a hashed-password text; false (nothing set) when it has fewer than three
// "$" after a leading "$". Iterations is set only when the text carries a count field.
VYK_EXPORT bool GetVyHashedPassword(const wxString& text, wxString& algorithm, int& iterations, wxString& salt,
                                    wxString& hash);
// True when password hashes to the given hashed-password text (compared in constant time).
VYK_EXPORT bool VerifyVyHashedPassword(const wxString& text, const wxString& password);

// Digest by OpenSSL name over a stream, over the UTF-8 bytes of a text (up to its first
// zero character) or over a file. On true result holds exactly the digest; on false it
// is unchanged.
VYK_EXPORT bool Digest(const wxString& algorithm, wxInputStream& input, wxMemoryBuffer& result);
VYK_EXPORT bool Digest(const wxString& algorithm, const wxString& text, wxMemoryBuffer& result);
VYK_EXPORT bool DigestFile(const wxString& algorithm, const wxString& path, wxMemoryBuffer& result);

} // namespace VykCore
