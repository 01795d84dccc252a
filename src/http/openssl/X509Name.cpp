/*
 * Builds the one-line text of a certificate name by converting each entry to UTF-8 through
 * X509EntryText and joining the results. The line is assembled apart from the caller's string, so
 * a failing entry leaves that string empty.
 */
#include "http/openssl/X509Name.h"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

namespace VykCore {

bool X509EntryText(const ASN1_STRING* value, std::string& out)
{
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, value);
    if (n < 0) return false;
    out.assign(reinterpret_cast<const char*>(utf8), size_t(n));
    OPENSSL_free(utf8);
    return true;
}

bool X509NameText(const X509_NAME* name, std::string& out)
{
    out.clear();
    if (!name) return true;
    std::string line;
    const int count = X509_NAME_entry_count(name);
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(e);
        std::string value;
        if (!X509EntryText(X509_NAME_ENTRY_get_data(e), value)) return false;
        const int nid = OBJ_obj2nid(obj);
        std::string type;
        if (nid != NID_undef) {
            type = OBJ_nid2sn(nid);
        } else {
            char buf[80];
            OBJ_obj2txt(buf, sizeof buf, obj, 1);
            type = buf;
        }
        std::string escaped;
        for (char c : value) {
            // Written as four visible characters so that code treating the result as a C string
            // does not stop early.
            if (c == '\0') escaped += "\\x00";
            else escaped += c;
        }
        line += "/" + type + "=" + escaped;
    }
    if (line.size() > kX509NameLimit) {
        // After the cut, trailing continuation bytes go, then their lead byte. If bytes 2046 and
        // 2047 are C3 A9, both are removed and 2045 remain; an ASCII byte at the end stays.
        line.resize(kX509NameLimit);
        while (!line.empty() && (static_cast<unsigned char>(line.back()) & 0xC0) == 0x80) line.pop_back();
        if (!line.empty() && (static_cast<unsigned char>(line.back()) & 0x80)) line.pop_back();
    }
    out.swap(line);
    return true;
}

} // namespace VykCore
