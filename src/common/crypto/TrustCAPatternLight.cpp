/*
 * Finds a folder's trusted-CA pattern files, decrypts their content block and turns it into an
 * OpenSSL certificate store plus version counters. LoadPattern drives the flow: the folder is
 * filtered and sorted into candidates, then each is tried from the top until one loads. A try
 * reads and decrypts the block, then walks sections, items and certificates with a single
 * ContentReader whose position is shared by the whole parse. Results gather in a local
 * TrustCATarget and reach the object's fields only after everything succeeded, so a failed try
 * leaves the object empty rather than half filled.
 */
#include "common/crypto/TrustCAPatternLight.h"
#include "logging/Log.h"
#include "platform/File.h"
#include "platform/FileSystem.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace VykCore {

namespace {

const char kMask[] = "TrustCAPatternLight";
constexpr size_t kKeySize = 32;
constexpr size_t kSectionHeader = 16;
constexpr size_t kItemHeader = 12;

uint32_t Le32(const unsigned char* p)
{
    // Each byte is widened before its shift, because a byte of 0x80 or more shifted by 24 would
    // overflow a plain int. The bytes 50 54 4E 00 give 0x004E5450, which is TRUSTCA_MAGIC_PTN.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::string Lower(std::string s)
{
    // Changes ASCII letters only, whatever the locale, and keeps the length. GetPatternVersionList
    // depends on that when it applies prefix.size() as an offset into the name in its original
    // case.
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Bounded reader over the plaintext: nothing is ever read past its end.
class ContentReader {
public:
    ContentReader(const unsigned char* data, size_t length) : m_data(data), m_length(length) {}
    size_t Left() const { return m_length - m_pos; }
    bool AtEnd() const { return m_pos == m_length; }
    bool Read(void* to, size_t n)
    {
        // Comparing n with what is left, rather than m_pos + n with the length, cannot overflow
        // for a huge n taken from the content. On failure the position does not move.
        if (n > Left()) return false;
        std::memcpy(to, m_data + m_pos, n);
        m_pos += n;
        return true;
    }
    bool ReadWord(uint32_t& word)
    {
        unsigned char b[4];
        if (!Read(b, 4)) return false;
        word = Le32(b);
        return true;
    }
    // The next n bytes in place (advancing past them); null when fewer are left.
    const unsigned char* Take(size_t n)
    {
        if (n > Left()) return nullptr;
        const unsigned char* p = m_data + m_pos;
        m_pos += n;
        return p;
    }

private:
    // Borrowed: the buffer must outlive the reader and every pointer handed out by Take.
    const unsigned char* m_data;
    size_t m_length;
    size_t m_pos = 0;
};

// Decoded from the 12 raw bytes before an item's body. For a CA item the extent of the body
// follows from entryCount and the certificates' own lengths; for other items it is bodySize.
struct ItemHeader {
    uint32_t magic = 0;
    uint32_t entryCount = 0;
    uint32_t bodySize = 0;
};

// The certificates of a "CA" item; with decode false they are only stepped over.
bool ParseCertificates(ContentReader& in, const ItemHeader& item, TrustCATarget& target, bool decode)
{
    // entryCount comes from the content and has no limit of its own, but each round consumes at
    // least the 4 length bytes or fails, so the size of the content bounds the loop.
    for (uint32_t i = 0; i < item.entryCount; ++i) {
        uint32_t length = 0;
        if (!in.ReadWord(length)) {
            VYK_TRACE(kMask, "Certificate %u of %u: the content ends inside its length", i + 1, item.entryCount);
            return false;
        }
        const unsigned char* der = in.Take(length);
        if (!der) {
            VYK_TRACE(kMask, "Certificate %u of %u: its length %u passes the end of the content", i + 1,
                      item.entryCount, length);
            return false;
        }
        if (!decode) continue;
        // d2i_X509 advances the pointer it is given, so a copy is passed and der stays at the
        // start. Ending anywhere but der + length means the entry has bytes after the certificate,
        // and it is refused like one that does not decode.
        const unsigned char* p = der;
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(length));
        if (!cert || p != der + length) {
            X509_free(cert);
            VYK_TRACE(kMask, "Certificate %u of %u does not decode", i + 1, item.entryCount);
            return false;
        }
        // The store takes its own reference, so ours is released right after, whether or not the
        // add worked. Certificates added before a later failure stay in the target's store; the
        // caller has to discard that store.
        const int added = target.store ? X509_STORE_add_cert(target.store, cert) : 1;
        X509_free(cert);
        if (added != 1) {
            VYK_TRACE(kMask, "Certificate %u of %u could not be added to the store", i + 1, item.entryCount);
            return false;
        }
        ++target.certificateCount;
    }
    return true;
}

// The body of an item that its section does not take: stepped over whole.
bool SkipItem(ContentReader& in, const ItemHeader& item, TrustCATarget& target)
{
    // A certificate item is stepped over entry by entry, without using bodySize. Two certificates
    // of 900 and 1100 bytes move the reader by 4 + 900 + 4 + 1100 = 2008 bytes.
    if (item.magic == TRUSTCA_MAGIC_CA) return ParseCertificates(in, item, target, false);
    return in.Take(item.bodySize) != nullptr;
}

} // namespace

namespace PackageVerificationUtils {

// One item handed over by its section.
bool ParsePatternInfoHeader(ContentReader& in, const ItemHeader& item, TrustCATarget& target)
{
    switch (item.magic) {
    case TRUSTCA_MAGIC_CA:
        return ParseCertificates(in, item, target, true);
    case TRUSTCA_MAGIC_PTNV:
    case TRUSTCA_MAGIC_CMPR: {
        // Exactly one word is read below, so another body size would leave the reader in the
        // middle of the item and the next header would be read from the wrong place. If the same
        // item occurs twice, the later value wins.
        if (item.bodySize != 4) return false;
        uint32_t word = 0;
        if (!in.ReadWord(word)) return false;
        (item.magic == TRUSTCA_MAGIC_PTNV ? target.patternVersion : target.compilerVersion) = word;
        return true;
    }
    default:
        VYK_LOG(wxLOG_Warning, "Unexpected PatternInfo Magic 0x%.08X is received", item.magic);
        return false;
    }
}

bool ParseSectionHeader(ContentReader& in, const unsigned char* header, TrustCATarget& target)
{
    const uint32_t magic = Le32(header);
    const uint32_t count = Le32(header + 8);
    // Items follow each other without padding, so each one must consume its body exactly for the
    // next header to line up. The first item that fails ends the section, and with it the whole
    // parse.
    for (uint32_t i = 0; i < count; ++i) {
        unsigned char raw[kItemHeader];
        if (!in.Read(raw, sizeof raw)) {
            VYK_TRACE(kMask, "Section 0x%.08X: the content ends inside item %u of %u", magic, i + 1, count);
            return false;
        }
        ItemHeader item;
        item.magic = Le32(raw);
        item.entryCount = Le32(raw + 4);
        item.bodySize = Le32(raw + 8);
        bool ok;
        // A CA section takes certificates and skips everything else, including items of unknown
        // magic. A PTN section does the reverse with certificates but hands over all other items,
        // so an unknown magic there is logged and fails the load.
        if (magic == TRUSTCA_MAGIC_CA) {
            ok = item.magic == TRUSTCA_MAGIC_CA ? ParsePatternInfoHeader(in, item, target) : SkipItem(in, item, target);
        } else if (magic == TRUSTCA_MAGIC_PTN) {
            ok = item.magic != TRUSTCA_MAGIC_CA ? ParsePatternInfoHeader(in, item, target) : SkipItem(in, item, target);
        } else {
            VYK_LOG(wxLOG_Warning, "Unexpected Section Magic 0x%.08X is received", magic);
            return false;
        }
        if (!ok) return false;
    }
    return true;
}

} // namespace PackageVerificationUtils

uint32_t TrustCACandidate::ContentOffset() const { return Le32(header); }
uint32_t TrustCACandidate::ContentSize() const { return Le32(header + 4); }
uint32_t TrustCACandidate::VersionWord() const { return Le32(header + 16); }

TrustCAPatternLight::~TrustCAPatternLight()
{
    Reset();
}

void TrustCAPatternLight::Reset()
{
    // Releases this object's reference to the store. A pointer obtained earlier from GetStore must
    // not be used afterwards unless its holder took a reference of its own.
    X509_STORE_free(m_store);
    m_store = nullptr;
    m_patternVersion = 0;
    m_compilerVersion = 0;
    m_certificateCount = 0;
    m_loadedPath.clear();
}

bool TrustCAPatternLight::ProcessPatternContent(const unsigned char* data, size_t length, TrustCATarget& target)
{
    if (!data && length) return false;
    ContentReader in(data, length);
    size_t sections = 0;
    // Running until the exact end means that 1 to 15 stray bytes after the last section fail as a
    // cut-off header instead of being ignored.
    while (!in.AtEnd()) {
        unsigned char header[kSectionHeader];
        if (!in.Read(header, sizeof header)) {
            VYK_TRACE(kMask, "The content ends inside a section header (%u bytes left)", unsigned(in.Left()));
            return false;
        }
        if (!PackageVerificationUtils::ParseSectionHeader(in, header, target)) return false;
        ++sections;
    }
    // Empty content passes the loop without an error, so it is turned down here.
    return sections > 0;
}

bool TrustCAPatternLight::FipsDecryptPatternContent(const unsigned char* data, size_t size, SecretBytes& plaintext)
{
    plaintext.clear();
    // The cipher works on whole 16-byte blocks, and padded plaintext always yields at least one,
    // so an empty input is refused too. EVP_DecryptUpdate takes its length as an int, hence the
    // upper limit.
    if (!data || size == 0 || size % 16 != 0 || size > static_cast<size_t>(INT_MAX)) return false;
    SecretBytes key;
    if (!ProvisionedSecrets::Get(SECRET_TRUSTCA_CONTENT_KEY, key) || key.size() != kKeySize) {
        VYK_LOG(wxLOG_Error, "The trusted-CA content key is not provisioned (32 bytes expected)");
        return false;
    }
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx) {
        VYK_LOG(wxLOG_Error, "OpenSSL: failed to allocate EVP_CIPHER_CTX");
        return false;
    }
    // EVP_DecryptUpdate may need room for one block more than its input.
    SecretBytes out(size + 16);
    int produced = 0, last = 0;
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key.data(), nullptr) != 1 ||
        EVP_DecryptUpdate(ctx.get(), out.data(), &produced, data, static_cast<int>(size)) != 1) {
        VYK_LOG(wxLOG_Error, "EVP_DecryptUpdate() failed");
        return false;
    }
    // With padding on, the update holds back the last block until the final call checks and strips
    // its padding. For 48 bytes of input, produced is 32 and last is between 0 and 15.
    if (static_cast<size_t>(produced) < size &&
        EVP_DecryptFinal_ex(ctx.get(), out.data() + produced, &last) != 1) {
        VYK_LOG(wxLOG_Error, "EVP_DecryptFinal_ex() failed");
        return false;
    }
    out.resize(static_cast<size_t>(produced + last));
    // The caller's buffer is filled only at this point; every failure above leaves it empty.
    plaintext.swap(out);
    return true;
}

bool TrustCAPatternLight::GetPatternContent(const TrustCACandidate& candidate, SecretBytes& plaintext)
{
    plaintext.clear();
    const uint32_t offset = candidate.ContentOffset();
    const uint32_t size = candidate.ContentSize();
    // The size comes from the file header, so it is limited before it decides an allocation.
    if (size > TRUSTCA_MAX_CONTENT) {
        VYK_TRACE(kMask, "Allocate memory:%u for trustca failed.", size);
        return false;
    }
    int error = 0;
    VykPlatform::FileInfo info;
    const int fd = VykPlatform::OpenRegularFile(candidate.path.c_str(), VykPlatform::Links::Refuse, &error, &info);
    if (fd < 0) return false;
    std::vector<unsigned char> encrypted(size);
    size_t got = 0;
    // The sum is made in 64 bits: offset 0xFFFFFFF0 plus size 0x20 would wrap to 0x10 in 32 bits
    // and pass the check. A short read counts as a failure.
    const bool read = uint64_t(offset) + size <= info.size &&
                      VykPlatform::ReadAt(fd, offset, encrypted.data(), size, &got, &error) && got == size;
    VykPlatform::CloseFile(fd);
    if (!read) {
        VYK_TRACE(kMask, "%s: the content block (%u bytes at %u) is not in the file", candidate.path, size, offset);
        return false;
    }
    const bool ok = FipsDecryptPatternContent(encrypted.data(), encrypted.size(), plaintext);
    if (ok) VYK_TRACE(kMask, "FipsDecryptPatternContent success: %s", candidate.path);
    else VYK_TRACE(kMask, "FipsDecryptPatternContent Failed: %s", candidate.path);
    return ok;
}

bool TrustCAPatternLight::GetPatternVersionList(const std::string& directory, const std::string& prefix,
                                                std::vector<TrustCACandidate>& list)
{
    list.clear();
    std::vector<VykPlatform::FolderEntry> entries;
    int error = 0;
    VykPlatform::ListFolder(directory, entries, &error);
    const std::string lowerPrefix = Lower(prefix);
    for (const VykPlatform::FolderEntry& entry : entries) {
        const std::string& name = entry.name;
        if (name.empty() || name[0] == '.') continue; // hidden
        const std::string path = directory + "/" + name;
        // An entry whose type the listing left Unknown is looked up once more; any other entry
        // that is not a file is dropped.
        if (entry.type != VykPlatform::EntryType::File) {
            VykPlatform::FileStatus status;
            if (entry.type != VykPlatform::EntryType::Unknown ||
                !VykPlatform::GetFileStatus(path, VykPlatform::Links::Refuse, status) || !status.IsRegular())
                continue;
        }
        // The wildcard "<prefix>*.ptn", without regard to case.
        const std::string lower = Lower(name);
        // The length test keeps prefix and extension from overlapping, and keeps size() - 4 from
        // wrapping below zero on short names.
        if (lower.size() < lowerPrefix.size() + 4 || lower.compare(0, lowerPrefix.size(), lowerPrefix) != 0 ||
            lower.compare(lower.size() - 4, 4, ".ptn") != 0)
            continue;
        // The number right after the prefix, then ".ptn" exactly as written.
        const char* start = name.c_str() + prefix.size();
        char* end = nullptr;
        // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
        // otherwise reject a good name.
        errno = 0;
        const long number = std::strtol(start, &end, 10);
        if (errno == ERANGE || std::strcmp(end, ".ptn") != 0) continue;
        TrustCACandidate candidate;
        candidate.path = path;
        const int fd = VykPlatform::OpenRegularFile(path.c_str(), VykPlatform::Links::Refuse, &error);
        if (fd < 0) continue;
        size_t got = 0;
        const bool read = VykPlatform::ReadAll(fd, candidate.header, TRUSTCA_HEADER_SIZE, &got, &error) &&
                          got == TRUSTCA_HEADER_SIZE;
        VykPlatform::CloseFile(fd);
        if (!read) continue;
        const uint32_t field = candidate.VersionWord() & 0xFFFFF;
        // The sign is tested before the cast, which would turn a negative number into a huge one.
        // A file numbered 00069 with the version word 0x12300045 matches, since the low 20 bits
        // are 0x45, or 69.
        if (number < 0 || static_cast<unsigned long>(number) != field) {
            VYK_TRACE(kMask, "version not match: %s. file_ver:%ld, ptn_header.pattern_ver: %u", name, number, field);
            continue;
        }
        list.push_back(std::move(candidate));
    }
    // The whole word is compared, so provision outranks build, and build outranks version:
    // 0x00100005 comes before 0x000FFFFF. Files with equal words keep the order of the listing.
    std::stable_sort(list.begin(), list.end(), [](const TrustCACandidate& a, const TrustCACandidate& b) {
        return a.VersionWord() > b.VersionWord();
    });
    return true;
}

bool TrustCAPatternLight::LoadTrustCAPattern(const TrustCACandidate& candidate)
{
    Reset();
    X509_STORE* store = X509_STORE_new();
    if (!store) {
        VYK_LOG(wxLOG_Error, "InitTrustCAStore failed.");
        return false;
    }
    X509_STORE_set_purpose(store, X509_PURPOSE_ANY);
    SecretBytes plaintext;
    TrustCATarget target;
    target.store = store;
    bool ok = GetPatternContent(candidate, plaintext);
    if (!ok) {
        VYK_LOG(wxLOG_Error, "GetPatternContent failed.");
    } else if (!ProcessPatternContent(plaintext.data(), plaintext.size(), target)) {
        VYK_TRACE(kMask, "ProcessPatternContent failed.");
        ok = false;
    }
    // Freeing the local store also drops the certificates added before the failure, so a partly
    // parsed pattern is never published.
    if (!ok) {
        X509_STORE_free(store);
        return false;
    }
    m_store = store;
    m_patternVersion = target.patternVersion;
    m_compilerVersion = target.compilerVersion;
    m_certificateCount = target.certificateCount;
    m_loadedPath = candidate.path;
    return true;
}

bool TrustCAPatternLight::LoadPattern(const std::string& directory, const std::string& prefix)
{
    VYK_TRACE(kMask, "LoadPattern from path: %s", directory);
    std::vector<TrustCACandidate> list;
    GetPatternVersionList(directory, prefix, list);
    // Needed for an empty list, where no load attempt would clear the previous store.
    Reset();
    for (size_t i = 0; i < list.size(); ++i) {
        if (!LoadTrustCAPattern(list[i])) continue;
        if (i > 0)
            VYK_LOG(wxLOG_Warning, "Trusted-CA pattern %s could not be loaded; using the older %s", list[0].path,
                    list[i].path);
        DumpTrustCAPattern();
        return true;
    }
    VYK_LOG(wxLOG_Error, "Load TrustCA pattern failed");
    return false;
}

void TrustCAPatternLight::DumpTrustCAPattern() const
{
    // A word of 0x12300045 is logged as provision 1, build 35 and version 00069.
    VYK_LOG(wxLOG_Info,
            "Using TrustCA Pattern provision=%u, build=%u, version=%.05u; Compiler provision=%u, build=%u, "
            "version=%u; Certificate count=%u",
            m_patternVersion >> 28, (m_patternVersion >> 20) & 0xFF, m_patternVersion & 0xFFFFF,
            m_compilerVersion >> 28, (m_compilerVersion >> 20) & 0xFF, m_compilerVersion & 0xFFFFF,
            m_certificateCount);
}

} // namespace VykCore
