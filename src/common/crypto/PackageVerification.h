#pragma once
// Verification of signed packages in the JAR signing layout: the manifest (one digest per
// file, in "Name:" sections), the signature file (which holds the manifest's digest), the
// signature block (a DER PKCS#7 detached signature over the signature file with the
// signer's certificates) and an optional DER CRL. Trust comes from the trusted-CA pattern
// or from a PEM CA file. Every failure sets one code and a message that begins with the
// code's name.
#include <cstddef>
#include <string>
#include <vector>
#include "platform/Export.h"

namespace VykCore {

// Name of the provisioned setting that holds the expected signer name: the maker's name as it
// is written in the subjects of its signing certificates (UTF-8).
VYK_EXPORT extern const char* const SECRET_PACKAGE_SIGNER_NAME;   // "package.signername"

enum PackageVerificationCode {
    PKGV_SUCCESS = 0,
    PKGV_PROCESS_SIGNATURE_BLOCK = -1,
    PKGV_SIGNATURE_CN = -2,
    PKGV_READ_SIGNATURE_BLOCK = -3,
    PKGV_JAR_VERIFICATION = -4,
    PKGV_TRUSTCA_LOAD = -5,
    PKGV_MANIFEST_ENTRY = -6,
    PKGV_MANIFEST_SIGNATURE = -7,
    PKGV_UNEXPECTED_EXCEPTION = -8,
    PKGV_FILE_NOT_EXIST = -9,
    PKGV_OPENSSL_ALLOCATE = -10,
};

VYK_EXPORT extern const char* const PKGV_ERR_PROCESS_SIGNATURE_BLOCK; // "PKGV_ERR_PROCESS_SIGNATURE_BLOCK"
VYK_EXPORT extern const char* const PKGV_ERR_SIGNATURE_CN;            // "PKGV_ERR_SIGNATURE_CN"
VYK_EXPORT extern const char* const PKGV_ERR_READ_SIGNATURE_BLOCK;    // "PKGV_ERR_READ_SIGNATURE_BLOCK"
VYK_EXPORT extern const char* const PKGV_ERR_JAR_VERIFICATION;        // "PKGV_ERR_JAR_VERIFICATION"
VYK_EXPORT extern const char* const PKGV_ERR_TRUSTCA_LOAD;            // "PKGV_ERR_TRUSTCA_LOAD"
VYK_EXPORT extern const char* const PKGV_ERR_MANIFEST_ENTRY;          // "PKGV_ERR_MANIFEST_ENTRY"
VYK_EXPORT extern const char* const PKGV_ERR_MANIFEST_SIGNATURE;      // "PKGV_ERR_MANIFEST_SIGNATURE"
VYK_EXPORT extern const char* const PKGV_ERR_UNEXPECTED_EXCEPTION;    // "PKGV_ERR_UNEXPECTED_EXCEPTION"
VYK_EXPORT extern const char* const PKGV_ERR_FILE_NOT_EXIST;          // "PKGV_ERR_FILE_NOT_EXIST"
VYK_EXPORT extern const char* const PKGV_ERR_OPENSSL_ALLOCATE;        // "PKGV_ERR_OPENSSL_ALLOCATE"

// The CA mode that takes the trust roots from a PEM CA file; every other value uses the
// trusted-CA pattern files "trustCA*.ptn" of the trust path.
constexpr int PKGV_CA_MODE_FILE = 2;

// Manifests and signature files larger than this are refused.
constexpr size_t PKGV_MAX_TEXT_FILE = size_t(64) << 20;

// Proves that the signature block is a valid signature of the signature file by a certificate
// that chains to a trusted root and (pattern mode) whose subject names the maker, and that the
// signature file holds the manifest's digest. On false code and message are set.
VYK_EXPORT bool VerifyManifest(const std::string& signatureBlockPath, const std::string& signatureFilePath,
                               const std::string& manifestPath, const std::string& trustPath, int caMode,
                               const std::string& crlPath, int* code, std::string& message);

// Proves that the file's digest equals the digest of the manifest entry that names it (the
// entry's name is the end of the file's path, at a folder boundary), in that entry's own
// algorithm. On false code (-9 or -6) and message are set.
VYK_EXPORT bool VerifyManifestEntry(const std::string& manifestPath, const std::string& filePath, int* code,
                                    std::string& message);

// One "Name:" section of a manifest: the name (continuation lines joined) and the Base64
// digests it carries (empty when absent).
struct ManifestEntry {
    std::string name;
    std::string sha256;
    std::string sha1;
};

// Reads the "Name:" sections of a manifest text. Lines end with LF or CR LF; a line beginning
// with one space continues the one before; sections end at an empty line or at the next
// "Name:". Header names are compared without regard to case.
VYK_EXPORT void ParseManifest(const char* data, size_t size, std::vector<ManifestEntry>& entries);

// The entry for a path: the one whose name is the longest that ends the path at a folder
// boundary; null when none does or when two entries carry that name.
VYK_EXPORT const ManifestEntry* FindManifestEntry(const std::vector<ManifestEntry>& entries, const std::string& path);

} // namespace VykCore
