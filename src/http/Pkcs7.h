#pragma once
// PKCS#7 (RFC 2315) in DER form: envelopes for recipients, the signed configuration that the
// managing server sends (an envelope around a zlib stream of signed data, or signed data
// alone), and detached signatures checked against a CA file, a hashed CA folder or the
// trusted-CA pattern.
#include <wx/stream.h>
#include <wx/string.h>
#include <cstddef>
#include <cstdint>
#include <string>
#include "platform/Export.h"

struct stack_st_X509;

namespace VykCore {

class CEvpPkey;
class CSSLCert;

// Inflated size beyond which an envelope's compressed content is refused.
constexpr size_t PKCS7_MAX_INFLATED = size_t(64) << 20;

// Encrypts the bytes for the recipients (AES-256-CBC, binary, no signature, no compression)
// and writes the DER envelope to out in one write. With cleanse the input is wiped right
// after the encryption, whether it succeeded or not. False when nothing usable was written.
VYK_EXPORT bool PKCS7_Wrap(void* data, uint64_t length, bool cleanse, wxOutputStream& out,
                           stack_st_X509* recipients);

// Opens an envelope (decrypted with key and keyCert, inflated, decoded again) or signed data
// alone; the signed data must have exactly one signer with a messageDigest attribute. With a
// signer certificate the signature is verified against that certificate alone (its validity
// period counts); without one the embedded content is returned unverified (logged as a
// warning). On true content and digest hold the signed content and the signer's message
// digest; on false content is empty, digest untouched and error tells why.
VYK_EXPORT bool PKCS7_Unwrap(const std::string& der, std::string& content, std::string& digest,
                             std::string& error, CEvpPkey* key, CSSLCert* keyCert, CSSLCert* signer);

// Verifies a detached signature over data. ca names the trusted certificates: a path ending
// in a separator is a hashed CA folder; a file name beginning with "trustca" (any case) with
// the extension "ptn" (any case) names the trusted-CA pattern files of its folder whose names
// begin with the name up to its first "*"; anything else is a PEM file. Validity periods are
// not checked. On true content holds the verified data; on false it is empty and error (when
// given) tells why.
VYK_EXPORT bool PKCS7_Verify(const std::string& signature, const std::string& data, const wxString& ca,
                             std::string& content, std::string* error);

} // namespace VykCore
