/*
 * Reports the machine's names, directory join and processor count from gethostname, the resolver,
 * sysconf and a Samba configuration. The name functions are layered: the one-argument HostName
 * feeds PhysicalDnsHostName and FullyQualifiedDnsName, and NetBiosName shortens and upper-cases
 * what PhysicalDnsHostName gives. GetJoinInformation stands apart: it scans the configuration line
 * by line and decides once the whole text is read. Nothing is cached, so a changed host name shows
 * at the next call.
 */
#include "platform/HostNames.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/File.h"

namespace VykPlatform {

namespace {

std::string Trim(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

std::string Lower(std::string s)
{
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool HostName(std::string& out)
{
    // The buffer starts zeroed and gethostname is told one byte less than its size, so even a name
    // that fills it stays terminated. An empty name counts as failure here, unlike in the
    // two-argument form.
    char buf[256 + 1] = {};
    if (gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return false;
    out = buf;
    return true;
}

} // namespace

bool HostName(std::string& out, int& err)
{
    char name[256];
    if (gethostname(name, sizeof(name)) != 0) {
        err = errno;
        return false;
    }
    // POSIX leaves open whether a name cut to fit is terminated.
    name[sizeof(name) - 1] = '\0';
    err = 0;
    out = name;
    return true;
}

JoinStatus GetJoinInformation(std::string& name, const std::string& sambaConfig)
{
    std::string text;
    if (!ReadWholeFile(sambaConfig.c_str(), text, 4 << 20, Links::Follow)) return JoinStatus::Unjoined;
    std::string section, workgroup, realm, security;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        const std::string line = Trim(text.substr(pos, eol - pos));
        // For a last line without a newline this goes past the end of the text, which ends the
        // loop.
        pos = eol + 1;
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            // For "[Global]" the bracket is found at 7, so 6 characters are taken and lowered to
            // "global". Without a closing bracket the rest of the line is the name.
            section = Lower(Trim(line.substr(1, line.find(']') == std::string::npos ? std::string::npos : line.find(']') - 1)));
            continue;
        }
        if (section != "global") continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = Lower(Trim(line.substr(0, eq)));
        const std::string value = Trim(line.substr(eq + 1));
        // A later line with the same key replaces the earlier value.
        if (key == "workgroup")
            workgroup = value;
        else if (key == "realm")
            realm = value;
        else if (key == "security")
            security = Lower(value);
    }
    if ((security == "ads" || security == "domain") && (!realm.empty() || !workgroup.empty())) {
        name = security == "ads" && !realm.empty() ? realm : workgroup;
        return JoinStatus::Domain;
    }
    if (!workgroup.empty()) {
        name = workgroup;
        return JoinStatus::Workgroup;
    }
    return JoinStatus::Unjoined;
}

bool PhysicalDnsHostName(std::string& name)
{
    std::string host;
    if (!HostName(host)) return false;
    const size_t dot = host.find('.');
    // Without a dot find gives npos and the whole name is kept; a name that starts with a dot
    // comes out empty and fails.
    name = host.substr(0, dot);
    return !name.empty();
}

bool NetBiosName(std::string& name)
{
    std::string host;
    if (!PhysicalDnsHostName(host)) return false;
    if (host.size() > 15) host.resize(15);
    for (char& c : host) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    name = host;
    return true;
}

bool FullyQualifiedDnsName(std::string& name)
{
    std::string host;
    if (!HostName(host)) return false;
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
    const bool ok = res->ai_canonname && res->ai_canonname[0];
    if (ok) name = res->ai_canonname;
    // The canonical name lies in the resolver's list, so it is copied before the list is freed.
    freeaddrinfo(res);
    return ok;
}

unsigned ProcessorCount()
{
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 0;
}

} // namespace VykPlatform
