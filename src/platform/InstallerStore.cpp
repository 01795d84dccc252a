/*
 * Keeps the installer's products as JSON in one file, read and written as a whole. Loading parses
 * the text into a tree and copies it into plain structures, and one malformed record rejects the
 * entire store. Saving builds the same shape, a "products" array whose items carry code, context,
 * properties and patches, and replaces the file atomically. There is no locking here, so of two
 * callers that load, change and save at the same time the later one wins.
 */
#include "platform/InstallerStore.h"

#include <cJSON.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/Errors.h"
#include "platform/File.h"
#include "platform/Root.h"

namespace VykPlatform {

namespace {

// 64 MiB, the limit handed to ReadWholeFile for the store.
const size_t kMaxStore = size_t(64) << 20;
const uint32_t kErrorInvalidData = 13;

struct JsonFree {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};

// A missing object means no properties and is fine; a value that is no string fails the load.
// Pairs are appended in file order, so repeated names are kept.
bool ReadProperties(const cJSON* obj, InstallerProperties& out)
{
    if (!obj) return true;
    if (!cJSON_IsObject(obj)) return false;
    const cJSON* p;
    cJSON_ArrayForEach(p, obj)
    {
        if (!cJSON_IsString(p) || !p->string) return false;
        out.emplace_back(p->string, p->valuestring);
    }
    return true;
}

bool ReadCode(const cJSON* obj, std::string& code)
{
    const cJSON* c = cJSON_GetObjectItemCaseSensitive(obj, "code");
    if (!cJSON_IsString(c)) return false;
    code = c->valuestring;
    return true;
}

cJSON* WriteProperties(const InstallerProperties& props)
{
    cJSON* o = cJSON_CreateObject();
    for (const auto& p : props) cJSON_AddStringToObject(o, p.first.c_str(), p.second.c_str());
    return o;
}

} // namespace

const std::string* FindInstallerProperty(const InstallerProperties& props, const char* name)
{
    // The first match wins. The result points into props, so it lasts only until that vector is
    // changed or destroyed.
    for (const auto& p : props)
        if (p.first == name) return &p.second;
    return nullptr;
}

bool LoadInstallerProducts(std::vector<InstallerProduct>& out, uint32_t* error)
{
    out.clear();
    const std::string path = RootPath("installer.json");
    // Without a platform root there is no store, which loads as an empty list; saving in the same
    // state fails.
    if (path.empty()) return true;
    std::string text;
    int err = 0;
    if (!ReadWholeFile(path.c_str(), text, kMaxStore, Links::Refuse, &err)) {
        if (err == ENOENT) return true;
        if (error) *error = WinErrorFromErrno(err);
        return false;
    }
    std::unique_ptr<cJSON, JsonFree> root(cJSON_ParseWithLength(text.data(), text.size()));
    const cJSON* products = root ? cJSON_GetObjectItemCaseSensitive(root.get(), "products") : nullptr;
    // Text that does not parse leaves products null, and cJSON_IsArray is false for null, so
    // broken JSON and a missing or mistyped array both end as invalid data.
    bool ok = cJSON_IsArray(products);
    const cJSON* jp;
    if (ok) cJSON_ArrayForEach(jp, products)
        {
            InstallerProduct p;
            const cJSON* ctx = cJSON_GetObjectItemCaseSensitive(jp, "context");
            if (!ReadCode(jp, p.code) || (ctx && !cJSON_IsNumber(ctx)) ||
                !ReadProperties(cJSON_GetObjectItemCaseSensitive(jp, "properties"), p.properties)) {
                ok = false;
                break;
            }
            // Without a "context" member the product keeps the machine context set by its default.
            if (ctx) p.context = uint32_t(ctx->valuedouble);
            const cJSON* patches = cJSON_GetObjectItemCaseSensitive(jp, "patches");
            if (patches && !cJSON_IsArray(patches)) {
                ok = false;
                break;
            }
            const cJSON* jt;
            // A product without "patches" gives null here, and the loop then runs no rounds.
            cJSON_ArrayForEach(jt, patches)
            {
                InstallerPatch t;
                if (!ReadCode(jt, t.code) ||
                    !ReadProperties(cJSON_GetObjectItemCaseSensitive(jt, "properties"), t.properties)) {
                    ok = false;
                    break;
                }
                p.patches.push_back(std::move(t));
            }
            // The break in the patch loop leaves that loop only; this one stops the product loop
            // before the damaged product is added.
            if (!ok) break;
            out.push_back(std::move(p));
        }
    if (!ok) {
        // The products read before the damaged one are dropped, so a failed load gives no partial
        // list.
        out.clear();
        if (error) *error = kErrorInvalidData;
    }
    return ok;
}

bool SaveInstallerProducts(const std::vector<InstallerProduct>& products, uint32_t* error)
{
    const std::string path = RootPath("installer.json");
    if (path.empty()) {
        if (error) *error = kErrorPathNotFound;
        return false;
    }
    std::unique_ptr<cJSON, JsonFree> root(cJSON_CreateObject());
    // The new array belongs to root; the objects added below pass to the tree as well, so freeing
    // root frees them.
    cJSON* list = cJSON_AddArrayToObject(root.get(), "products");
    for (const InstallerProduct& p : products) {
        cJSON* jp = cJSON_CreateObject();
        cJSON_AddStringToObject(jp, "code", p.code.c_str());
        cJSON_AddNumberToObject(jp, "context", p.context);
        cJSON_AddItemToObject(jp, "properties", WriteProperties(p.properties));
        cJSON* patches = cJSON_AddArrayToObject(jp, "patches");
        for (const InstallerPatch& t : p.patches) {
            cJSON* jt = cJSON_CreateObject();
            cJSON_AddStringToObject(jt, "code", t.code.c_str());
            cJSON_AddItemToObject(jt, "properties", WriteProperties(t.properties));
            cJSON_AddItemToArray(patches, jt);
        }
        cJSON_AddItemToArray(list, jp);
    }
    char* text = cJSON_Print(root.get());
    if (!text) {
        if (error) *error = kErrorNotEnoughMemory;
        return false;
    }
    int err = 0;
    const bool ok = WriteFileAtomic(path.c_str(), text, std::strlen(text), 0600, Existing::Replace, &err);
    cJSON_free(text);
    // The error was kept in err, so freeing the text first cannot disturb it.
    if (!ok && error) *error = WinErrorFromErrno(err);
    return ok;
}

} // namespace VykPlatform
