#pragma once
// The "Salted__" container in which every stored secret is kept: AES-256-CBC under
// the provisioned container pass phrase, with a fresh salt per wrap.
//
//   format 1: 8-byte salt, key and IV from EVP_BytesToKey with MD5 (what
//             "openssl enc -aes-256-cbc -md md5" writes)
//   format 2: 16-byte salt, key and IV from PBKDF2-HMAC-SHA-512 with 1000 iterations
//   other values work as format 2 (0 is logged as unexpected)
//
// With zlib set, the whole container is one zlib stream; its inflated form may be at most
// 64 MiB (larger ones are refused, and not written either).
#include <wx/stream.h>
#include <cstdint>
#include "platform/Export.h"

namespace VykCore {

// Wraps (encrypt) or unwraps the input and writes the result to out: the uncompressed
// form in pieces through a small buffer once nothing can fail any more (an unwrap checks
// the container's last block first), the compressed form in one write. On false nothing
// was written to out, unless out itself failed part-way; the reason is logged.
VYK_EXPORT bool Crypt_SymmKeyOp(const void* data, uint64_t length, wxOutputStream& out, bool encrypt, bool zlib,
                                int format);
// As Crypt_SymmKeyOp; on success the input is then wiped (zeros), on failure left alone.
VYK_EXPORT bool Crypt_SymmKeyOp_and_Cleanse(void* data, uint64_t length, wxOutputStream& out, bool encrypt,
                                            bool zlib, int format);

} // namespace VykCore
