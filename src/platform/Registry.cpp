/*
 * Keeps a registry-like tree of keys and typed values in one JSON file. Public calls on a key go
 * through WithStore, which parses the path, takes the process-wide lock, lets Store::Load refresh
 * the tree if the file has changed, and then runs the operation on the found Node. Operations that
 * change something finish with Store::Save, which writes the whole tree again. RegistryKey works
 * from the canonical path that Open stored, not from a Node pointer, so each call looks its key up
 * afresh. When a save fails, the tree in memory is marked stale and the next call reads the file
 * again.
 */
#include "platform/Registry.h"
#include "platform/File.h"
#include "platform/Root.h"
#include "platform/TaggedValue.h"
#include <cJSON.h>
#include <sys/stat.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

namespace VykPlatform {

namespace {

constexpr uint32_t kErrorInvalidData = 13;
constexpr size_t kMaxStoreSize = 64u << 20;
constexpr size_t kMaxKeyName = 255;
constexpr size_t kMaxValueName = 16383;
// Bounds both the names in a path, root included, and the recursion of JsonToNode, which counts a
// root key as depth 1.
constexpr int kDepthLimit = 512;

const char* const kRoots[][2] = {
    {"HKEY_LOCAL_MACHINE", "HKLM"}, {"HKEY_CURRENT_USER", "HKCU"}, {"HKEY_CLASSES_ROOT", "HKCR"},
    {"HKEY_USERS", "HKU"},          {"HKEY_CURRENT_CONFIG", "HKCC"},
};

// Only A to Z are folded, byte by byte: "Software" matches "SOFTWARE", but letters outside ASCII
// must agree exactly.
bool SameName(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = (unsigned char)a[i], y = (unsigned char)b[i];
        if (x >= 'A' && x <= 'Z') x = (unsigned char)(x + 32);
        if (y >= 'A' && y <= 'Z') y = (unsigned char)(y + 32);
        if (x != y) return false;
    }
    return true;
}

// One key with its values and subkeys, both in the order they were added. Subkeys sit behind
// unique_ptr, so a Node keeps its address when the keys vector around it grows; a pointer from
// Value does not survive growth of values. Both lookups are linear and return the first match.
struct Node {
    std::string name;
    std::vector<std::pair<std::string, RegValue>> values;
    std::vector<std::unique_ptr<Node>> keys;

    Node* Child(const std::string& n) const
    {
        for (const auto& k : keys)
            if (SameName(k->name, n)) return k.get();
        return nullptr;
    }
    std::pair<std::string, RegValue>* Value(const std::string& n)
    {
        for (auto& v : values)
            if (SameName(v.first, n)) return &v;
        return nullptr;
    }
};

SystemError Fail(uint32_t code, const std::string& text)
{
    return SystemError{code, 0, text};
}

void Set(SystemError* error, const SystemError& e)
{
    if (error) *error = e;
}

// Splits a path into its canonical root name and subkey names.
bool ParsePath(const std::string& path, std::vector<std::string>& parts, SystemError& err)
{
    parts.clear();
    std::string s = path;
    // One trailing backslash is tolerated. A second one leaves an empty last part, which the loop
    // refuses.
    if (!s.empty() && s.back() == '\\') s.pop_back();
    if (s.empty() || s.find('\0') != std::string::npos) {
        err = Fail(kErrorInvalidParameter, "Invalid registry key path \"" + path + "\"");
        return false;
    }
    size_t start = 0;
    // The test includes s.size() so that an empty part after a final backslash is still seen and
    // refused. For "HKLM\A" start goes 0, 5, 7; 7 is past the size of 6 and ends the loop.
    while (start <= s.size()) {
        size_t end = s.find('\\', start);
        if (end == std::string::npos) end = s.size();
        std::string part = s.substr(start, end - start);
        if (part.empty() || part.size() > kMaxKeyName) {
            err = Fail(kErrorInvalidParameter, "Invalid registry key path \"" + path + "\"");
            return false;
        }
        parts.push_back(part);
        start = end + 1;
    }
    if (parts.size() > size_t(kDepthLimit)) {
        err = Fail(kErrorInvalidParameter, "Registry key path \"" + path + "\" is too deep");
        return false;
    }
    // Long and short root names in any case end up as the long form, so "hklm\Software" and
    // "HKEY_LOCAL_MACHINE\Software" reach the same node and give the same stored path prefix.
    for (const auto& root : kRoots) {
        if (SameName(parts[0], root[0]) || SameName(parts[0], root[1])) {
            parts[0] = root[0];
            return true;
        }
    }
    err = Fail(kErrorInvalidParameter, "Unknown registry root key \"" + parts[0] + "\"");
    return false;
}

std::string Join(const std::vector<std::string>& parts)
{
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "\\") + p;
    return out;
}

// Decides what may enter the tree. Texts with a NUL are refused because NodeToJson passes them on
// as C strings, which would end at that NUL.
bool ValidValue(const RegValue& v)
{
    auto clean = [](const std::string& s) { return s.find('\0') == std::string::npos; };
    switch (v.type) {
    case kRegSz:
    case kRegExpandSz:
        return clean(v.text);
    case kRegMultiSz:
        for (const auto& s : v.strings)   // empty parts are kept (the store has no terminator)
            if (!clean(s)) return false;
        return true;
    case kRegDword:
        // The number member is 64 bits wide for both number types, so the 32-bit range has to be
        // checked here.
        return v.number <= 0xFFFFFFFFull;
    case kRegQword:
    case kRegBinary:
    case kRegNone:
        return true;
    }
    // A type outside the cases above is refused: JsonToNode rejects unknown types, and one such
    // value would make the whole file count as damaged.
    return false;
}

std::string ToHex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The bytes are taken as unsigned so that values from 0x80 up do not become negative indexes.
    // The bytes 0x0A 0xFF give "0aff".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool FromHex(const char* s, std::string& out)
{
    out.clear();
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (; s[0]; s += 2) {
        const int hi = val(s[0]);
        // With an odd number of digits the second one is the terminator; lo becomes -1 and the
        // function returns before the loop could step past the end. "abc" yields one byte and then
        // fails.
        const int lo = s[1] ? val(s[1]) : -1;
        if (hi < 0 || lo < 0) return false;
        out += char(hi * 16 + lo);
    }
    return true;
}

// ---- the file ----

cJSON* NodeToJson(const Node& n)
{
    // The caller owns the returned object. The member chosen for each type (text, strings, number
    // or hex) must match what JsonToNode expects for that type, so change the two together.
    cJSON* o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "name", n.name.c_str());
    cJSON* vals = cJSON_AddArrayToObject(o, "values");
    for (const auto& nv : n.values) {
        const RegValue& v = nv.second;
        cJSON* jv = cJSON_CreateObject();
        cJSON_AddStringToObject(jv, "name", nv.first.c_str());
        cJSON_AddNumberToObject(jv, "type", v.type);
        switch (v.type) {
        case kRegSz:
        case kRegExpandSz:
            cJSON_AddStringToObject(jv, "text", v.text.c_str());
            break;
        case kRegMultiSz: {
            cJSON* arr = cJSON_AddArrayToObject(jv, "strings");
            for (const auto& s : v.strings) cJSON_AddItemToArray(arr, cJSON_CreateString(s.c_str()));
            break;
        }
        case kRegDword:
        case kRegQword:
            // Written as decimal text because cJSON holds numbers as doubles, which are exact only
            // up to 2^53; a large 64-bit value would come back changed.
            cJSON_AddStringToObject(jv, "number", std::to_string(v.number).c_str());
            break;
        default:
            // Binary data and untyped data go out as hex, since a JSON string cannot carry
            // arbitrary bytes.
            cJSON_AddStringToObject(jv, "hex", ToHex(v.bytes).c_str());
            break;
        }
        cJSON_AddItemToArray(vals, jv);
    }
    cJSON* keys = cJSON_AddArrayToObject(o, "keys");
    for (const auto& k : n.keys) cJSON_AddItemToArray(keys, NodeToJson(*k));
    return o;
}

// Gives null when the member is absent or not a string. The text belongs to the JSON document, so
// it has to be copied before cJSON_Delete.
const char* StringField(const cJSON* o, const char* name)
{
    const cJSON* f = cJSON_GetObjectItemCaseSensitive(o, name);
    return cJSON_IsString(f) ? f->valuestring : nullptr;
}

// Fills n from one JSON key and recurses into its subkeys. The first missing or mistyped member
// fails the whole read and may leave n half filled, so callers discard n on false.
bool JsonToNode(const cJSON* o, Node& n, int depth)
{
    if (depth > kDepthLimit || !cJSON_IsObject(o)) return false;
    const char* name = StringField(o, "name");
    if (!name) return false;
    n.name = name;
    const cJSON* vals = cJSON_GetObjectItemCaseSensitive(o, "values");
    const cJSON* keys = cJSON_GetObjectItemCaseSensitive(o, "keys");
    if (!cJSON_IsArray(vals) || !cJSON_IsArray(keys)) return false;
    const cJSON* jv;
    cJSON_ArrayForEach(jv, vals)
    {
        const char* vname = StringField(jv, "name");
        const cJSON* type = cJSON_GetObjectItemCaseSensitive(jv, "type");
        if (!vname || !cJSON_IsNumber(type)) return false;
        RegValue v;
        v.type = RegType(uint32_t(type->valuedouble));
        switch (v.type) {
        case kRegSz:
        case kRegExpandSz: {
            const char* t = StringField(jv, "text");
            if (!t) return false;
            v.text = t;
            break;
        }
        case kRegMultiSz: {
            const cJSON* arr = cJSON_GetObjectItemCaseSensitive(jv, "strings");
            if (!cJSON_IsArray(arr)) return false;
            const cJSON* s;
            cJSON_ArrayForEach(s, arr)
            {
                if (!cJSON_IsString(s)) return false;
                v.strings.push_back(s->valuestring);
            }
            break;
        }
        case kRegDword:
        case kRegQword: {
            const char* t = StringField(jv, "number");
            if (!t || !*t) return false;
            errno = 0;
            char* end = nullptr;
            v.number = strtoull(t, &end, 10);
            // errno catches a number too large for 64 bits and *end catches trailing characters.
            // The sign needs its own test because strtoull accepts it and wraps: "-1" would read
            // as 18446744073709551615.
            if (errno || *end || t[0] == '-') return false;
            break;
        }
        case kRegBinary:
        case kRegNone: {
            const char* t = StringField(jv, "hex");
            if (!t || !FromHex(t, v.bytes)) return false;
            break;
        }
        default:
            return false;
        }
        n.values.emplace_back(vname, std::move(v));
    }
    const cJSON* jk;
    cJSON_ArrayForEach(jk, keys)
    {
        auto child = std::make_unique<Node>();
        if (!JsonToNode(jk, *child, depth + 1)) return false;
        n.keys.push_back(std::move(child));
    }
    return true;
}

// Tells whether the file is still the one the tree was read from. The default size of -1, which no
// real file has, stands for a file that did not exist.
struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    struct timespec mtime = {0, 0};
    bool operator==(const FileIdentity& o) const
    {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

// The tree in memory together with the identity of the file it mirrors. Load, Save and Find expect
// the caller to hold lock, as WithStore does. While m_loaded is false the tree counts as stale and
// Load reads the file regardless of its identity.
class Store {
public:
    std::mutex lock;

    // Brings the tree up to date with the file. Caller holds the lock.
    bool Load(SystemError& err)
    {
        const std::string path = RegistryPath();
        if (path.empty()) {
            err = Fail(kErrorPathNotFound, "The registry has no platform root");
            return false;
        }
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            // Only a missing file counts as an empty registry. Other failures are reported, so
            // that an unreadable store is not taken for an empty one and then overwritten.
            if (errno != ENOENT) {
                err = SystemErrorFromErrno(errno);
                return false;
            }
            // Size -1 shows that the file was already missing at the last Load, so the tree of
            // bare roots is kept. No file is created here; the first Save does that.
            if (m_loaded && m_path == path && m_identity.size == -1) return true;
            ResetTree();
            m_identity = FileIdentity();
            m_path = path;
            m_loaded = true;
            return true;
        }
        // The identity is taken before the content is read. If the file is replaced in between,
        // the stored identity is the older one and the next Load sees a difference and reads
        // again.
        FileIdentity id;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        id.size = st.st_size;
        id.mtime = st.st_mtim;
        if (m_loaded && m_path == path && id == m_identity) return true;
        std::string data;
        int e = 0;
        if (!ReadWholeFile(path.c_str(), data, kMaxStoreSize, Links::Refuse, &e)) {
            err = e == kNotRegularFile ? Fail(kErrorInvalidData, "The registry store " + path + " is not a regular file")
                                       : SystemErrorFromErrno(e);
            m_loaded = false;
            return false;
        }
        cJSON* doc = cJSON_ParseWithLength(data.data(), data.size());
        // The file is parsed into a separate node, and m_top is replaced only when everything was
        // accepted; a damaged file never leaves a mixture of old and new keys.
        Node top;
        bool ok = doc != nullptr;
        if (ok) {
            const cJSON* keys = cJSON_GetObjectItemCaseSensitive(doc, "keys");
            ok = cJSON_IsArray(keys);
            const cJSON* jk;
            if (ok) cJSON_ArrayForEach(jk, keys)
                {
                    auto child = std::make_unique<Node>();
                    if (!JsonToNode(jk, *child, 1)) {
                        ok = false;
                        break;
                    }
                    top.keys.push_back(std::move(child));
                }
        }
        // The nodes hold their own copies of all texts, so the document can go on success and
        // failure alike; cJSON_Delete accepts null.
        cJSON_Delete(doc);
        if (!ok) {
            err = Fail(kErrorInvalidData, "The registry store " + path + " is damaged");
            m_loaded = false;
            return false;
        }
        m_top = std::move(top);
        // A file that lacks some root still gets it, so looking up a bare root always finds a
        // node.
        EnsureRoots();
        m_identity = id;
        m_path = path;
        m_loaded = true;
        return true;
    }

    // Writes the whole tree to the path of the last Load, which must therefore have succeeded
    // under the same lock. The caller has already changed the tree, so each failure clears
    // m_loaded to keep the unsaved change from showing up in later calls.
    bool Save(SystemError& err)
    {
        cJSON* doc = cJSON_CreateObject();
        cJSON_AddNumberToObject(doc, "format", 1);
        cJSON* keys = cJSON_AddArrayToObject(doc, "keys");
        for (const auto& k : m_top.keys) cJSON_AddItemToArray(keys, NodeToJson(*k));
        char* json = cJSON_Print(doc);
        cJSON_Delete(doc);
        if (!json) {
            m_loaded = false;
            err = Fail(kErrorNotEnoughMemory, "Not enough memory to write the registry");
            return false;
        }
        std::string text(json);
        cJSON_free(json);
        text += '\n';
        int e = 0;
        if (!WriteFileAtomic(m_path.c_str(), text.data(), text.size(), 0600, Existing::Replace, &e)) {
            m_loaded = false;   // the next call reads the file again: the change is dropped
            err = SystemErrorFromErrno(e);
            return false;
        }
        // Remembering the identity of the file just written spares the next Load from parsing our
        // own output. If lstat fails, the data is written all the same, so the call succeeds and
        // only the next Load has to read again.
        struct stat st;
        if (lstat(m_path.c_str(), &st) == 0) {
            m_identity.dev = st.st_dev;
            m_identity.ino = st.st_ino;
            m_identity.size = st.st_size;
            m_identity.mtime = st.st_mtim;
        } else {
            m_loaded = false;
        }
        return true;
    }

    // The node of the parsed path; with create, missing keys are made (created reports it).
    Node* Find(const std::vector<std::string>& parts, bool create, bool* created = nullptr)
    {
        // Starts at the unnamed top node, whose children are the roots. created is only ever set
        // to true, so the caller must start it at false.
        Node* n = &m_top;
        for (const auto& p : parts) {
            Node* c = n->Child(p);
            if (!c) {
                if (!create) return nullptr;
                n->keys.push_back(std::make_unique<Node>());
                c = n->keys.back().get();
                c->name = p;
                if (created) *created = true;
            }
            n = c;
        }
        return n;
    }

    Node& Top() { return m_top; }

private:
    void ResetTree()
    {
        m_top = Node();
        EnsureRoots();
    }
    void EnsureRoots()
    {
        for (const auto& root : kRoots) {
            if (!m_top.Child(root[0])) {
                m_top.keys.push_back(std::make_unique<Node>());
                m_top.keys.back()->name = root[0];
            }
        }
    }

    Node m_top;
    bool m_loaded = false;
    std::string m_path;
    FileIdentity m_identity;
};

Store& TheStore()
{
    static Store* store = new Store;   // outlives every static that might use it at exit
    return *store;
}

SystemError Missing(const std::string& path)
{
    return Fail(kErrorFileNotFound, "The registry key \"" + path + "\" does not exist");
}

SystemError NotOpen()
{
    return Fail(kErrorInvalidHandle, "The registry key is not open");
}

// Runs f(store, parts, err) on the parsed path with the store loaded and locked.
template <class F>
bool WithStore(const std::string& path, SystemError* error, F&& f)
{
    // The path is checked before the lock is taken, so a malformed one costs no file access.
    SystemError err{0, 0, std::string()};
    std::vector<std::string> parts;
    if (!ParsePath(path, parts, err)) {
        Set(error, err);
        return false;
    }
    Store& store = TheStore();
    // Held over Load, the operation and its Save, so other threads never see a change half done.
    // The mutex is not recursive: f must not call a RegistryKey method that comes back here.
    std::lock_guard<std::mutex> lock(store.lock);
    if (!store.Load(err) || !f(store, parts, err)) {
        Set(error, err);
        return false;
    }
    return true;
}

// Runs f(store, node, err) on the key at path with the store loaded and locked.
template <class F>
bool WithKey(const std::string& path, SystemError* error, F&& f)
{
    // An empty path marks a key that was never opened successfully.
    if (path.empty()) {
        Set(error, NotOpen());
        return false;
    }
    // The node is looked up on every call, so a key deleted since Open gives a "does not exist"
    // error and not a dangling pointer.
    return WithStore(path, error, [&](Store& store, const std::vector<std::string>& parts, SystemError& err) {
        Node* node = store.Find(parts, false);
        if (!node) {
            err = Missing(path);
            return false;
        }
        return f(store, *node, err);
    });
}

} // namespace

// These factories pair each type with the one member that carries its data, the same pairing that
// ValidValue and NodeToJson rely on. Whether the content can be stored is checked later, by
// SetValue.
RegValue RegValue::Sz(const std::string& s)
{
    return TaggedValue(&RegValue::type, kRegSz, &RegValue::text, s);
}
RegValue RegValue::ExpandSz(const std::string& s)
{
    return TaggedValue(&RegValue::type, kRegExpandSz, &RegValue::text, s);
}
RegValue RegValue::MultiSz(const std::vector<std::string>& parts)
{
    return TaggedValue(&RegValue::type, kRegMultiSz, &RegValue::strings, parts);
}
RegValue RegValue::Dword(uint32_t n)
{
    return TaggedValue(&RegValue::type, kRegDword, &RegValue::number, uint64_t(n));
}
RegValue RegValue::Qword(uint64_t n)
{
    return TaggedValue(&RegValue::type, kRegQword, &RegValue::number, n);
}
RegValue RegValue::Binary(const std::string& data)
{
    return TaggedValue(&RegValue::type, kRegBinary, &RegValue::bytes, data);
}
RegValue RegValue::None(const std::string& data)
{
    return TaggedValue(&RegValue::type, kRegNone, &RegValue::bytes, data);
}

// Compares all members, including those the type does not use, and texts byte for byte: unlike
// names, "A" and "a" differ here.
bool RegValue::operator==(const RegValue& o) const
{
    return type == o.type && text == o.text && strings == o.strings && number == o.number && bytes == o.bytes;
}

// Load asks for this on each call and treats an empty result as an error; a different path makes
// it drop the current tree and read from there.
std::string RegistryPath()
{
    return RootPath("registry.json");
}

bool RegistryKey::Open(const std::string& path, RegOpen mode, SystemError* error)
{
    return WithStore(path, error, [&](Store& store, const std::vector<std::string>& parts, SystemError& err) {
        const std::string canonical = Join(parts);
        bool created = false;
        Node* node = store.Find(parts, mode == RegOpen::Create, &created);
        if (!node) {
            err = Missing(canonical);
            return false;
        }
        // The file is written only when a key was really made, so opening an existing key in
        // Create mode leaves it alone. m_path is set last: after a failed Open the key keeps the
        // path it had.
        if (created && !store.Save(err)) return false;
        m_path = canonical;
        return true;
    });
}

bool RegistryKey::GetValue(const std::string& name, RegValue& out, SystemError* error) const
{
    return WithKey(m_path, error, [&](Store&, Node& node, SystemError& err) {
        auto* v = node.Value(name);
        if (!v) {
            err = Fail(kErrorFileNotFound, "The registry value \"" + name + "\" of \"" + m_path + "\" does not exist");
            return false;
        }
        out = v->second;
        return true;
    });
}

bool RegistryKey::SetValue(const std::string& name, const RegValue& value, SystemError* error)
{
    // Checked before the store is touched. The limit counts bytes, and an empty name is allowed.
    if (name.size() > kMaxValueName || name.find('\0') != std::string::npos || !ValidValue(value)) {
        Set(error, Fail(kErrorInvalidParameter, "Invalid registry value \"" + name + "\" for \"" + m_path + "\""));
        return false;
    }
    return WithKey(m_path, error, [&](Store& store, Node& node, SystemError& err) {
        // Replacing a value keeps its place and the spelling of its stored name: setting "PATH"
        // over "Path" changes the data only.
        auto* v = node.Value(name);
        if (v)
            v->second = value;
        else
            node.values.emplace_back(name, value);
        return store.Save(err);
    });
}

bool RegistryKey::DeleteValue(const std::string& name, SystemError* error)
{
    return WithKey(m_path, error, [&](Store& store, Node& node, SystemError& err) {
        for (auto it = node.values.begin(); it != node.values.end(); ++it) {
            if (SameName(it->first, name)) {
                // The erase invalidates the iterator, so the function has to leave the loop here.
                node.values.erase(it);
                return store.Save(err);
            }
        }
        err = Fail(kErrorFileNotFound, "The registry value \"" + name + "\" of \"" + m_path + "\" does not exist");
        return false;
    });
}

bool RegistryKey::Values(std::vector<std::pair<std::string, RegValue>>& out, SystemError* error) const
{
    return WithKey(m_path, error, [&](Store&, Node& node, SystemError&) {
        // Hands out a copy, so the caller can use the list after the lock is released.
        out = node.values;
        return true;
    });
}

bool RegistryKey::SubKeys(std::vector<std::string>& out, SystemError* error) const
{
    return WithKey(m_path, error, [&](Store&, Node& node, SystemError&) {
        out.clear();
        for (const auto& k : node.keys) out.push_back(k->name);
        return true;
    });
}

bool RegistryKey::DeleteSubKey(const std::string& relativePath, SystemError* error)
{
    // An empty name must be stopped here: the joined path would end in a backslash, ParsePath
    // would drop it, and the call would delete this key itself.
    if (relativePath.empty() || relativePath[0] == '\\') {
        Set(error, Fail(kErrorInvalidParameter, "Invalid registry subkey \"" + relativePath + "\""));
        return false;
    }
    if (m_path.empty()) {
        Set(error, NotOpen());
        return false;
    }
    return WithStore(m_path + "\\" + relativePath, error,
                     [](Store& store, const std::vector<std::string>& parts, SystemError& err) {
                         // There are at least two names, as m_path brings a root and relativePath
                         // adds one or more. The parent path is thus never empty, and a root key
                         // cannot be deleted this way.
                         const std::vector<std::string> parentParts(parts.begin(), parts.end() - 1);
                         Node* parent = store.Find(parentParts, false);
                         if (!parent || !parent->Child(parts.back())) {
                             err = Missing(Join(parts));
                             return false;
                         }
                         for (auto it = parent->keys.begin(); it != parent->keys.end(); ++it) {
                             if (SameName((*it)->name, parts.back())) {
                                 // Releasing the node frees everything below it too, so a key with
                                 // subkeys goes in one step. The loop ends at once because the
                                 // iterator is no longer valid.
                                 parent->keys.erase(it);
                                 break;
                             }
                         }
                         return store.Save(err);
                     });
}

// Accepts both text types and returns the stored text as it is; variable references in an
// expandable text are not replaced. On failure out keeps its old content.
bool RegistryKey::GetText(const std::string& name, std::string& out, SystemError* error) const
{
    RegValue v;
    if (!GetValue(name, v, error)) return false;
    if (v.type != kRegSz && v.type != kRegExpandSz) {
        Set(error, Fail(kErrorInvalidData, "The registry value \"" + name + "\" of \"" + m_path + "\" is not a text"));
        return false;
    }
    out = v.text;
    return true;
}

// Both number types come back widened to 64 bits, so the caller cannot tell from out which of them
// was stored.
bool RegistryKey::GetNumber(const std::string& name, uint64_t& out, SystemError* error) const
{
    RegValue v;
    if (!GetValue(name, v, error)) return false;
    if (v.type != kRegDword && v.type != kRegQword) {
        Set(error, Fail(kErrorInvalidData, "The registry value \"" + name + "\" of \"" + m_path + "\" is not a number"));
        return false;
    }
    out = v.number;
    return true;
}

// False also covers an invalid path or a store that cannot be read, so it does not prove that the
// key is absent.
bool RegistryKeyExists(const std::string& path)
{
    RegistryKey key;
    return key.Open(path, RegOpen::Existing);
}

} // namespace VykPlatform
