/*
 * Parses and prints string SIDs, resolves them to account names, and renders an owner, a group and
 * a POSIX mode as SDDL. Text enters through the assignment operator of sid, which checks every
 * field before it changes the object. ToString writes the normal form, which is also the key into
 * the table of well-known identifiers that both LookupAccount and ToSddl consult. FromFile turns
 * the result of stat into S-1-22 identifiers and a mode. Failures are thrown as ex, while ToSddl
 * reports a bad mask through its result and an error code.
 */
#include "platform/fksec/fksec.h"
#include "platform/Accounts.h"
#include "platform/Errors.h"
#include <sys/stat.h>
#include <cerrno>
#include <cstring>

namespace VykPlatform {
namespace fksec {

namespace {

// The authority of a SID is six bytes wide, so this is its largest value.
const uint64_t kMaxAuthority = (uint64_t(1) << 48) - 1;
const size_t kMaxSubAuthorities = 15;
const uint32_t kUnixAuthority = 22;  // S-1-22-1-<uid>, S-1-22-2-<gid>

ex InvalidSid(const std::string& text)
{
    return ex(kErrorInvalidSid, "not a SID: \"" + text + "\"");
}

// A decimal below or at max; false for anything else (empty, signs, overflow).
bool ParseDecimal(const char* p, const char* end, uint64_t max, uint64_t& out)
{
    if (p == end) return false;
    uint64_t v = 0;
    for (; p != end; ++p) {
        if (*p < '0' || *p > '9') return false;
        const uint64_t digit = uint64_t(*p - '0');
        // Tests before multiplying, so v can neither pass max nor wrap. With max 255 and v 25, the
        // digit 5 passes because (255 - 5) / 10 is 25, and the digit 6 fails because 249 / 10 is
        // 24. The limits in use are all above 9, which keeps max - digit from wrapping.
        if (v > (max - digit) / 10) return false;
        v = v * 10 + digit;
    }
    out = v;
    return true;
}

bool ParseHex48(const char* p, const char* end, uint64_t& out)
{
    // Exactly "0x" and twelve digits: the value then fits in 48 bits and needs no range check.
    if (end - p != 14 || p[0] != '0' || (p[1] != 'x' && p[1] != 'X')) return false;
    uint64_t v = 0;
    for (p += 2; p != end; ++p) {
        int d;
        if (*p >= '0' && *p <= '9') d = *p - '0';
        else if (*p >= 'a' && *p <= 'f') d = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'F') d = *p - 'A' + 10;
        else return false;
        v = (v << 4) | uint64_t(d);
    }
    out = v;
    return true;
}

struct WellKnown {
    const char* text;
    const char* sddl;
    const char* domain;
    const char* name;
    SidNameUse use;
};

// The text column must be spelled exactly as ToString prints it, because FindWellKnown compares
// whole strings.
const WellKnown kWellKnown[] = {
    {"S-1-1-0", "WD", "", "Everyone", SidTypeWellKnownGroup},
    {"S-1-3-0", "CO", "", "CREATOR OWNER", SidTypeWellKnownGroup},
    {"S-1-5-18", "SY", "NT AUTHORITY", "SYSTEM", SidTypeWellKnownGroup},
    {"S-1-5-32-544", "BA", "BUILTIN", "Administrators", SidTypeAlias},
};

const WellKnown* FindWellKnown(const std::string& text)
{
    for (const WellKnown& w : kWellKnown)
        if (text == w.text) return &w;
    return nullptr;
}

std::string SddlSid(const sid& s)
{
    const std::string text = s.ToString();
    if (const WellKnown* w = FindWellKnown(text)) return w->sddl;
    return text;
}

// The rights of three permission bits (r, w, x) as SDDL file rights; empty for none.
std::string Rights(uint32_t bits)
{
    // All three bits become full access; 6 gives "FRFW" and 5 gives "FRFX".
    if ((bits & 7) == 7) return "FA";
    std::string r;
    if (bits & 4) r += "FR";
    if (bits & 2) r += "FW";
    if (bits & 1) r += "FX";
    return r;
}

bool IsLocalMachine(const char* systemName)
{
    if (!systemName || !*systemName || std::strcmp(systemName, ".") == 0) return true;
    // Leading backslashes are skipped, so a name in the \\HOST form matches too; case is ignored.
    const char* name = systemName;
    while (*name == '\\') ++name;
    return strcasecmp(name, LocalMachineName().c_str()) == 0 || strcasecmp(name, "localhost") == 0;
}

} // namespace

ex::ex(uint32_t win32, std::string text) : m_code(win32), m_text(std::move(text)) {}

// ---- sid ---------------------------------------------------------------------

sid::sid(const std::string& text)
{
    *this = text;
}

sid& sid::operator=(const std::string& text)
{
    const char* p = text.c_str();
    const char* end = p + text.size();
    // The strlen comparison rejects text with a NUL byte inside, which the pointer-based parsing
    // would otherwise meet as an ordinary character.
    if (std::strlen(p) != text.size() || text.size() < 4 || (p[0] != 'S' && p[0] != 's') || p[1] != '-')
        throw InvalidSid(text);
    p += 2;
    std::vector<const char*> fields;  // starts of the fields after "S-"
    std::vector<const char*> ends;
    const char* start = p;
    // Splits at each dash: "S-1-5-32-544" gives the fields 1, 5, 32 and 544. A doubled or trailing
    // dash gives an empty field, which the number parsers refuse.
    for (;; ++p) {
        if (p == end || *p == '-') {
            fields.push_back(start);
            ends.push_back(p);
            if (p == end) break;
            start = p + 1;
        }
    }
    // revision, authority, 1..15 sub-authorities
    if (fields.size() < 3 || fields.size() > 2 + kMaxSubAuthorities) throw InvalidSid(text);
    uint64_t revision = 0;
    if (!ParseDecimal(fields[0], ends[0], 255, revision) || revision != 1) throw InvalidSid(text);
    uint64_t authority = 0;
    // The hex form is tried when the decimal one fails, as it does at the "x". A small authority
    // may come in hex as well: 0x000000000005 is stored as 5 and printed by ToString as 5.
    if (!ParseDecimal(fields[1], ends[1], kMaxAuthority, authority) && !ParseHex48(fields[1], ends[1], authority))
        throw InvalidSid(text);
    std::vector<uint32_t> subs;
    for (size_t i = 2; i < fields.size(); ++i) {
        uint64_t v = 0;
        if (!ParseDecimal(fields[i], ends[i], UINT32_MAX, v)) throw InvalidSid(text);
        subs.push_back(uint32_t(v));
    }
    // The members change only after every field has passed, so a refused text leaves the
    // identifier as it was.
    m_valid = true;
    m_authority = authority;
    m_subs.swap(subs);
    return *this;
}

// Gives the same members as parsing "S-1-22-1-<uid>", so both compare equal.
sid sid::User(uint32_t uid)
{
    sid s;
    s.m_valid = true;
    s.m_authority = kUnixAuthority;
    s.m_subs = {1, uid};
    return s;
}

sid sid::Group(uint32_t gid)
{
    sid s;
    s.m_valid = true;
    s.m_authority = kUnixAuthority;
    s.m_subs = {2, gid};
    return s;
}

sid sid::Everyone() { return sid(std::string("S-1-1-0")); }
sid sid::CreatorOwner() { return sid(std::string("S-1-3-0")); }
sid sid::LocalSystem() { return sid(std::string("S-1-5-18")); }
sid sid::Administrators() { return sid(std::string("S-1-5-32-544")); }

std::string sid::ToString() const
{
    if (!m_valid) return "*invalid*";
    std::string out = "S-1-";
    // From 2^32 on the authority is printed as "0x" and twelve hex digits, the form ParseHex48
    // reads back; 14 characters and the NUL fit in the buffer.
    if (m_authority >= (uint64_t(1) << 32)) {
        char buf[20];
        snprintf(buf, sizeof buf, "0x%012llX", static_cast<unsigned long long>(m_authority));
        out += buf;
    } else {
        out += std::to_string(m_authority);
    }
    for (uint32_t s : m_subs) {
        out += '-';
        out += std::to_string(s);
    }
    return out;
}

bool sid::IsUser(uint32_t* uid) const
{
    // The size test guards the indexing that follows it and also excludes identifiers with further
    // sub-authorities. On false, *uid is not written.
    if (!m_valid || m_authority != kUnixAuthority || m_subs.size() != 2 || m_subs[0] != 1) return false;
    if (uid) *uid = m_subs[1];
    return true;
}

bool sid::IsGroup(uint32_t* gid) const
{
    if (!m_valid || m_authority != kUnixAuthority || m_subs.size() != 2 || m_subs[0] != 2) return false;
    if (gid) *gid = m_subs[1];
    return true;
}

void sid::LookupAccount(const char* systemName, std::string& name, std::string& domain, SidNameUse& use) const
{
    if (!m_valid) throw ex(kErrorInvalidSid, "no SID to look up");
    const std::string text = ToString();
    // Comes before the table lookup, so even well-known identifiers are refused for another
    // machine.
    if (!IsLocalMachine(systemName))
        throw ex(kErrorNoneMapped, "accounts of other machines are not looked up: " + text);
    if (const WellKnown* w = FindWellKnown(text)) {
        name = w->name;
        domain = w->domain;
        use = w->use;
        return;
    }
    uint32_t id = 0;
    std::string found;
    // Stays in force when the identifier is neither in the table nor a local user or group, as
    // with S-1-5-19.
    uint32_t rc = kErrorNoneMapped;
    SidNameUse kind = SidTypeUnknown;
    if (IsUser(&id)) {
        rc = UserNameOfId(id, found);
        kind = SidTypeUser;
    } else if (IsGroup(&id)) {
        rc = GroupNameOfId(id, found);
        kind = SidTypeGroup;
    }
    if (rc != kErrorSuccess) throw ex(rc, "no account for " + text);
    // The outputs are assigned only after the lookup has succeeded, so a thrown ex leaves the
    // caller's variables unchanged.
    name = found;
    domain = LocalMachineName();
    use = kind;
}

// ---- sd ----------------------------------------------------------------------

sd::sd(const sid& owner, const sid& group, uint32_t mode)
    : m_owner(owner), m_group(group), m_hasDacl(true), m_mode(mode & 07777)
{
}

sd sd::FromFile(const std::string& path)
{
    // stat would stop at an inner NUL and describe a different path than the one given.
    if (path.empty() || std::strlen(path.c_str()) != path.size())
        throw ex(kErrorInvalidParameter, "not a file path");
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        // Saved at once, because later calls may overwrite errno.
        const int err = errno;
        const SystemError e = SystemErrorFromErrno(err);
        throw ex(e.code, path + ": " + e.text);
    }
    // st_mode also carries the file type; the constructor masks it down to the 07777 bits.
    return sd(sid::User(uint32_t(st.st_uid)), sid::Group(uint32_t(st.st_gid)), uint32_t(st.st_mode));
}

bool sd::ToSddl(uint32_t mask, std::string& out, uint32_t& errCode) const
{
    const uint32_t known = kOwnerSecurityInformation | kGroupSecurityInformation | kDaclSecurityInformation |
                           kSaclSecurityInformation | kLabelSecurityInformation;
    if ((mask & ~known) || ((mask & kOwnerSecurityInformation) && !m_owner.IsValid()) ||
        ((mask & kGroupSecurityInformation) && !m_group.IsValid())) {
        errCode = kErrorInvalidParameter;
        return false;
    }
    // Built aside and swapped into out at the end, so out keeps its old content when the mask is
    // refused.
    std::string text;
    if (mask & kOwnerSecurityInformation) text += "O:" + SddlSid(m_owner);
    if (mask & kGroupSecurityInformation) text += "G:" + SddlSid(m_group);
    if ((mask & kDaclSecurityInformation) && m_hasDacl) {
        text += "D:";
        struct Entry {
            uint32_t bits;
            const sid* who;
        };
        const sid everyone = sid::Everyone();
        // Mode 0750 splits into 7, 5 and 0: the owner gets FA, the group gets FRFX, and Everyone
        // gets no entry.
        const Entry entries[] = {{(m_mode >> 6) & 7, &m_owner}, {(m_mode >> 3) & 7, &m_group}, {m_mode & 7, &everyone}};
        for (const Entry& e : entries) {
            const std::string rights = Rights(e.bits);
            // An owner or group can be invalid here even though the mask was accepted: a default
            // descriptor gets an access list from SetMode alone, and then only the entry for
            // Everyone can be written.
            if (rights.empty() || !e.who->IsValid()) continue;
            text += "(A;;" + rights + ";;;" + SddlSid(*e.who) + ")";
        }
    }
    out.swap(text);
    return true;
}

} // namespace fksec
} // namespace VykPlatform
