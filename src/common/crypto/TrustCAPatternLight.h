#pragma once
// The trusted-CA pattern: versioned files "<prefix><version>.ptn" in one folder, whose content
// block (AES-256-ECB under the provisioned content key) holds the trusted CA certificates.
// The loader takes the newest file that loads whole and builds a certificate store from it.
//
// File (little-endian): a 20-byte header (content offset, content size, 8 bytes not read,
// the version word, whose low 20 bits equal the number in the name), then the content block.
// Plaintext: sections of a 16-byte header (magic "CA\0\0" or "PTN\0", 4 bytes, item count,
// 4 bytes), each followed by its items: a 12-byte header (magic "CA\0\0", "PTNV" or "CMPR",
// entry count, body size) and the body ("CA": entry-count certificates, each a 4-byte length
// and that many bytes of DER; "PTNV"/"CMPR": one 4-byte version word).
// Version word: provision in bits 28-31, build in bits 20-27, version in bits 0-19.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include "common/crypto/ProvisionedSecrets.h"
#include "platform/Export.h"

struct x509_store_st;

namespace VykCore {

constexpr uint32_t TRUSTCA_MAGIC_CA = 0x00004143;   // "CA\0\0"
constexpr uint32_t TRUSTCA_MAGIC_PTN = 0x004E5450;  // "PTN\0"
constexpr uint32_t TRUSTCA_MAGIC_PTNV = 0x564E5450; // "PTNV"
constexpr uint32_t TRUSTCA_MAGIC_CMPR = 0x52504D43; // "CMPR"
constexpr size_t TRUSTCA_HEADER_SIZE = 20;
// Content blocks larger than this are refused (a pattern holds a few hundred certificates).
constexpr uint32_t TRUSTCA_MAX_CONTENT = 64u << 20;

// One usable file found in the folder: its header and its path.
struct TrustCACandidate {
    unsigned char header[TRUSTCA_HEADER_SIZE] = {};
    std::string path;
    uint32_t ContentOffset() const;
    uint32_t ContentSize() const;
    uint32_t VersionWord() const;
};

// Where parsed content goes: the store (may be null: certificates are then decoded and
// counted only) and the counters.
struct TrustCATarget {
    x509_store_st* store = nullptr;
    uint32_t patternVersion = 0;
    uint32_t compilerVersion = 0;
    uint32_t certificateCount = 0;
};

class VYK_EXPORT TrustCAPatternLight {
public:
    TrustCAPatternLight() = default;
    virtual ~TrustCAPatternLight();
    TrustCAPatternLight(const TrustCAPatternLight&) = delete;
    TrustCAPatternLight& operator=(const TrustCAPatternLight&) = delete;

    // Replaces the store by the newest pattern of the folder that loads whole. False (and no
    // store) when none does; a fall-back to an older file is logged as a warning.
    bool LoadPattern(const std::string& directory, const std::string& prefix);

    // The store (owned by this object; null until a pattern is loaded) and the counters.
    x509_store_st* GetStore() const { return m_store; }
    uint32_t GetPatternVersion() const { return m_patternVersion; }
    uint32_t GetCompilerVersion() const { return m_compilerVersion; }
    uint32_t GetCertificateCount() const { return m_certificateCount; }
    // The path of the loaded file; empty without a store.
    const std::string& GetLoadedPath() const { return m_loadedPath; }

    // The candidates of the folder, newest (largest version word) first; true also when none.
    static bool GetPatternVersionList(const std::string& directory, const std::string& prefix,
                                      std::vector<TrustCACandidate>& list);
    // Reads and decrypts a candidate's content block.
    static bool GetPatternContent(const TrustCACandidate& candidate, SecretBytes& plaintext);
    // AES-256-ECB decryption under the provisioned content key, PKCS#7 padding.
    static bool FipsDecryptPatternContent(const unsigned char* data, size_t size, SecretBytes& plaintext);
    // Parses decrypted content into the target: true only when every section parsed whole
    // and at least one section was there. Lengths never reach past the plaintext.
    static bool ProcessPatternContent(const unsigned char* data, size_t length, TrustCATarget& target);

    bool LoadTrustCAPattern(const TrustCACandidate& candidate);
    void DumpTrustCAPattern() const;

private:
    void Reset();

    x509_store_st* m_store = nullptr;
    uint32_t m_patternVersion = 0;
    uint32_t m_compilerVersion = 0;
    uint32_t m_certificateCount = 0;
    std::string m_loadedPath;
};

} // namespace VykCore
