#pragma once
// Key files (the agent's certificate, its private key encrypted under a random pass phrase,
// and that pass phrase wrapped in the "Salted__" container in an "MV PARAMETERS" block) and
// the bootstrap credentials provisioned with the installation.
#include <wx/string.h>
#include <string>
#include "common/crypto/ProvisionedSecrets.h"
#include "platform/Export.h"

struct bio_st;

namespace VykCore {

class CEvpPkey;
class CSSLCert;

// Names of the provisioned bootstrap credentials (a PEM certificate followed by its
// unencrypted PKCS#8 private key) and of the certificate's SHA-1 fingerprint text.
VYK_EXPORT extern const char* const SECRET_BOOTSTRAP_CREDENTIALS;   // "bootstrap.credentials"
VYK_EXPORT extern const char* const SECRET_BOOTSTRAP_FINGERPRINT;   // "bootstrap.fingerprint"

// Length of the generated pass phrase of a key file.
constexpr size_t kKeyFilePassPhraseLength = 128;

// Writes a key file, all or nothing: the whole text is built in memory first, then written
// to a temporary file (mode 0600) that replaces path only when every write succeeded.
// False when the cipher is missing, the random generator or the wrapping fails (agent event
// 3008), a PEM writer fails, or the file cannot be written (path is then left as it was).
VYK_EXPORT bool EncryptPrivateKey(const wxString& path, const CEvpPkey& key, const CSSLCert& cert);

// Reads the first private key of a key file from a BIO that can be rewound. The pass phrase
// is unwrapped from the "MV PARAMETERS" block with the container format `version`; a block
// whose "Version: " header names another version refuses the file. encrypted (when given)
// tells whether the key was encrypted. A new key owned by the caller, or null; error (when
// given) then tells why.
VYK_EXPORT CEvpPkey* GetPrivateKey(bio_st* bio, bool* encrypted, int version, wxString* error = nullptr);
// The same over the text up to its first zero byte.
VYK_EXPORT CEvpPkey* GetPrivateKey(const std::string& text, bool* encrypted, int version,
                                   wxString* error = nullptr);

// "MV PARAMETERS".
VYK_EXPORT const char* GetVendorPemHeader();

// The provisioned fingerprint of the bootstrap certificate (59 characters), empty when
// none was provisioned.
VYK_EXPORT wxString GetBootstrapFingerprint();
// Copies the provisioned bootstrap credentials text; false when none was provisioned.
VYK_EXPORT bool BootstrapCredentialsText(SecretBytes& out);
// Makes fresh bootstrap credentials: a new RSA key and a self-signed certificate for it,
// as the text BootstrapCredentialsText gives (the PEM certificate, then the unencrypted
// PKCS#8 key), and the certificate's fingerprint. The text is held in wiped memory and never
// logged. False, with a reason, when the key or the certificate cannot be made.
VYK_EXPORT bool MakeBootstrapCredentials(SecretBytes& credentials, wxString& fingerprint, wxString* error = nullptr);
// A secrets generator (ProvisionedSecrets::Provision) that adds fresh bootstrap credentials
// and their fingerprint to a secrets file being created.
VYK_EXPORT bool GenerateBootstrapSecrets(NamedSecrets& out, wxString* error);

// Writes the bootstrap credentials as a key file is written (temporary file of mode 0600,
// renamed when complete). False when none were provisioned, when the provisioned
// fingerprint does not match the provisioned certificate, or when the file cannot be written.
VYK_EXPORT bool WriteBootstrapCredentials(const wxString& path);

} // namespace VykCore

// Formats and logs a trace record at level 5 with component "FPrint" when logging is
// enabled and the trace mask "FPrint" is active; otherwise does nothing.
extern "C" VYK_EXPORT void MV_Fingerprint_Debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
