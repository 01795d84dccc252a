/*
 * Reads the dpkg status file in one pass over its lines. The fields of a stanza gather in one
 * InstalledPackage until an empty line or the end of the text closes it; Finish then adds it to
 * the result if it is installed and has a name. The folder is process-wide state behind a mutex
 * and is copied once at the start of a read, so changing it affects only later reads.
 */
#include "platform/PackageDatabase.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/Errors.h"
#include "platform/File.h"

namespace VykPlatform {

namespace {

std::mutex g_lock;
std::string g_folder = "/var/lib/dpkg";

const size_t kMaxStatusFile = size_t(1) << 30;

// The value of a "Field: value" line when the line starts with the field name.
bool FieldValue(const char* line, size_t len, const char* field, std::string& value)
{
    const size_t n = std::strlen(field);
    // The length test keeps line[n] within the line. The colon test tells a field from a longer
    // one with the same start, such as "Package" from "Package-Type".
    if (len <= n || std::strncmp(line, field, n) != 0 || line[n] != ':') return false;
    size_t i = n + 1;
    while (i < len && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t end = len;
    while (end > i && (line[end - 1] == ' ' || line[end - 1] == '\t' || line[end - 1] == '\r')) --end;
    value.assign(line + i, end - i);
    return true;
}

// "want flag status": the package is installed when its status word is "installed".
bool StatusInstalled(const std::string& status)
{
    const size_t last = status.rfind(' ');
    // Compares the complete last word: "install ok installed" matches, while "deinstall ok
    // config-files" and "install ok half-installed" do not.
    return status.compare(last == std::string::npos ? 0 : last + 1, std::string::npos, "installed") == 0;
}

void Finish(InstalledPackage& p, bool installed, const std::string& info, std::vector<InstalledPackage>& out)
{
    if (!installed || p.name.empty()) return;
    struct stat st;
    // The modification time of the package's file list serves as its install time. dpkg puts the
    // architecture into the file name for some packages only, so the plain name is tried next;
    // with neither file, installedTime keeps its default.
    std::string list = info + p.name + ":" + p.architecture + ".list";
    if (stat(list.c_str(), &st) != 0) list = info + p.name + ".list";
    if (stat(list.c_str(), &st) == 0) p.installedTime = st.st_mtime;
    out.push_back(std::move(p));
}

} // namespace

std::string PackageDatabaseFolder()
{
    std::lock_guard<std::mutex> hold(g_lock);
    return g_folder;
}

void SetPackageDatabaseFolder(const std::string& folder)
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_folder = folder;
}

bool ReadInstalledPackages(std::vector<InstalledPackage>& out, uint32_t* error)
{
    out.clear();
    const std::string folder = PackageDatabaseFolder();
    std::string text;
    int err = 0;
    if (!ReadWholeFile((folder + "/status").c_str(), text, kMaxStatusFile, Links::Follow, &err)) {
        if (error) *error = WinErrorFromErrno(err);
        return false;
    }
    const std::string info = folder + "/info/";
    InstalledPackage p;
    bool installed = false;
    std::string value;
    const char* s = text.data();
    const size_t size = text.size();
    size_t at = 0;
    // at may equal size: after a final newline this makes one more pass with an empty line, which
    // closes the last stanza.
    while (at <= size) {
        const char* nl = static_cast<const char*>(std::memchr(s + at, '\n', size - at));
        const size_t end = nl ? size_t(nl - s) : size;
        const char* line = s + at;
        const size_t len = end - at;
        if (len == 0 || (len == 1 && line[0] == '\r')) {
            Finish(p, installed, info, out);
            // Finish may have moved p away, and a field missing from the next stanza must not keep
            // this one's value.
            p = InstalledPackage();
            installed = false;
        } else if (line[0] != ' ' && line[0] != '\t') {
            // Lines starting with a space or tab continue the field before them, so description
            // text such as " Version: 2" is not taken for a field. A new field belongs in the case
            // of its first letter.
            switch (line[0]) {
            case 'P':
                if (FieldValue(line, len, "Package", value)) p.name = value;
                break;
            case 'S':
                if (FieldValue(line, len, "Status", value)) installed = StatusInstalled(value);
                break;
            case 'A':
                if (FieldValue(line, len, "Architecture", value)) p.architecture = value;
                break;
            case 'M':
                if (FieldValue(line, len, "Maintainer", value))
                    p.maintainer = value;
                else if (FieldValue(line, len, "Multi-Arch", value))
                    p.multiArchSame = value == "same";
                break;
            case 'V':
                if (FieldValue(line, len, "Version", value)) p.version = value;
                break;
            case 'I':
                // An empty value is excluded here because strtoull would turn it into a
                // valid-looking 0.
                if (FieldValue(line, len, "Installed-Size", value) && !value.empty()) {
                    char* e = nullptr;
                    errno = 0;
                    const unsigned long long kb = std::strtoull(value.c_str(), &e, 10);
                    // Accepts the number only when it fits and nothing follows it; "123 kB" leaves
                    // hasInstalledSize unset.
                    if (!errno && e && !*e) {
                        p.installedSizeKb = kb;
                        p.hasInstalledSize = true;
                    }
                }
                break;
            default:
                break;
            }
        }
        if (!nl) break;
        at = end + 1;
    }
    // Closes a last stanza that has no empty line after it. If the loop has closed it already,
    // installed is false and nothing is added twice.
    Finish(p, installed, info, out);
    return true;
}

} // namespace VykPlatform
