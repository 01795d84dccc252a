#pragma once
// The security kit: security identifiers (sid), security descriptors (sd) and the kit's
// exception (ex), over the POSIX owner, group and mode of files.
//
// Identifiers are texts in the string SID syntax. Local accounts are S-1-22-1-<uid> (users)
// and S-1-22-2-<gid> (groups); besides them the kit knows the well-known identifiers
// Everyone (S-1-1-0), CREATOR OWNER (S-1-3-0), SYSTEM (S-1-5-18) and Administrators
// (S-1-5-32-544). A descriptor holds an owner, a group and a discretionary access list that
// the POSIX mode stands for: one allowing entry each for the owner, the group and Everyone
// with the rights of their read, write and execute bits. There is no system access list and
// no label. Texts are UTF-8.
#include <cstdint>
#include <exception>
#include <string>
#include <vector>
#include "platform/Export.h"

namespace VykPlatform {
namespace fksec {

// What an account is (the SID_NAME_USE values of the host's account lookups).
enum SidNameUse : int {
    SidTypeUser = 1,
    SidTypeGroup = 2,
    SidTypeDomain = 3,
    SidTypeAlias = 4,
    SidTypeWellKnownGroup = 5,
    SidTypeInvalid = 7,
    SidTypeUnknown = 8,
};

// The kit's exception: a Windows error code and a text.
class VYK_EXPORT ex : public std::exception {
public:
    ex(uint32_t win32, std::string text);
    uint32_t GetErrWin32() const { return m_code; }
    const char* what() const noexcept override { return m_text.c_str(); }

private:
    uint32_t m_code;
    std::string m_text;
};

// Security-information bits of a descriptor's text form.
enum SecurityInformation : uint32_t {
    kOwnerSecurityInformation = 0x1,
    kGroupSecurityInformation = 0x2,
    kDaclSecurityInformation = 0x4,
    kSaclSecurityInformation = 0x8,
    kLabelSecurityInformation = 0x10,
};

class VYK_EXPORT sid {
public:
    // An empty identifier (not valid; its text is "*invalid*").
    sid() = default;
    // From the string SID syntax ("S-1-<authority>-<sub>..."; up to 15 sub-authorities, the
    // authority a decimal below 2^48 or 0x followed by 12 hex digits); throws ex with
    // ERROR_INVALID_SID (1337) for any other text.
    explicit sid(const std::string& text);
    sid& operator=(const std::string& text);

    static sid User(uint32_t uid);   // S-1-22-1-<uid>
    static sid Group(uint32_t gid);  // S-1-22-2-<gid>
    static sid Everyone();           // S-1-1-0
    static sid CreatorOwner();       // S-1-3-0
    static sid LocalSystem();        // S-1-5-18
    static sid Administrators();     // S-1-5-32-544

    bool IsValid() const { return m_valid; }
    // The string SID syntax; "*invalid*" for an empty identifier.
    std::string ToString() const;
    // The numeric id of a local user or group identifier.
    bool IsUser(uint32_t* uid = nullptr) const;
    bool IsGroup(uint32_t* gid = nullptr) const;

    // Account name, domain name and kind of the identifier on the local system. Local users
    // and groups have the local machine's name as domain; the well-known identifiers "NT
    // AUTHORITY" (SYSTEM), "BUILTIN" (Administrators) or none. A system name other than
    // null, empty, "." or the local machine's name is refused: no other machine is asked.
    // Throws ex: ERROR_NONE_MAPPED (1332) when no account is known (also for another
    // machine), ERROR_INVALID_SID for an empty identifier, or the database's error.
    void LookupAccount(const char* systemName, std::string& name, std::string& domain, SidNameUse& use) const;

    bool operator==(const sid& other) const
    {
        return m_valid == other.m_valid && m_authority == other.m_authority && m_subs == other.m_subs;
    }
    bool operator!=(const sid& other) const { return !(*this == other); }

private:
    bool m_valid = false;
    uint64_t m_authority = 0;
    std::vector<uint32_t> m_subs;
};

class VYK_EXPORT sd {
public:
    // An empty descriptor: no owner, no group, no access list.
    sd() = default;
    sd(const sid& owner, const sid& group, uint32_t mode);

    // The descriptor of a file or folder (symbolic links followed). Throws ex with the
    // code of the failure (2 not found, 3 path not found, 5 access denied, ...); a path that
    // is empty or holds a NUL byte gives ERROR_INVALID_PARAMETER (87).
    static sd FromFile(const std::string& path);

    const sid& Owner() const { return m_owner; }
    const sid& Group() const { return m_group; }
    bool HasDacl() const { return m_hasDacl; }
    uint32_t Mode() const { return m_mode; }  // the permission bits (07777)

    void SetOwner(const sid& owner) { m_owner = owner; }
    void SetGroup(const sid& group) { m_group = group; }
    void SetMode(uint32_t mode)
    {
        m_mode = mode & 07777;
        m_hasDacl = true;
    }

    // The text form (SDDL, revision 1) of the parts the security-information mask asks for:
    // "O:" owner, "G:" group, "D:" access list; the system list and the label are empty and
    // never written. Well-known identifiers appear under their SDDL abbreviations (WD, CO,
    // SY, BA). False with errCode set (ERROR_INVALID_PARAMETER) for a mask with unknown bits
    // or asking for an owner or group that the descriptor lacks.
    bool ToSddl(uint32_t mask, std::string& out, uint32_t& errCode) const;

private:
    sid m_owner;
    sid m_group;
    bool m_hasDacl = false;
    uint32_t m_mode = 0;
};

} // namespace fksec
} // namespace VykPlatform

namespace fksec = VykPlatform::fksec;
