// The database key: made on the first start, kept wrapped in the settings database, put back
// into "app.db.key" on later starts.
#include <wx/mstream.h>
#include <wx/wxsqlite3.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include "common/domain/Domain.h"
#include "common/crypto/SymmKeyOp.h"
#include "logging/Log.h"

namespace VykCore {

namespace {

const char kKeySetting[] = "mvInfo";
const char kKeyVariable[] = "app.db.key";
const size_t kGeneratedKeyLength = 64;
// A stored value shorter than this (and not empty) cannot be a wrapped key of 32 bytes or more.
const size_t kShortestStoredKey = 64;
const size_t kShortestKeyToStore = 32;
const int kContainerFormat = 2;

// 63 characters: a to z without i and o, seven marks (no quote, no colon, no backslash), 2 to 9,
// A to Z without I and O.
const char kKeyAlphabet[] = "abcdefghjklmnpqrstuvwxyz!#%+-=_23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
static_assert(sizeof(kKeyAlphabet) - 1 == 63, "the key alphabet has 63 characters");

bool VerboseLevel5()
{
    return wxLog::GetVerbose() && wxLog::IsLevelEnabled(5, wxLOG_COMPONENT);
}

enum class StoredKey { Found, Absent, Unreadable };

// The stored setting. "Absent" only when the settings database answers that it has no binary
// value under the name; a database that is not configured or cannot be read is "Unreadable",
// so that a stored key is never replaced because of a read failure.
StoredKey ReadStoredKey(CDom& dom, std::string& bytes)
{
    if (dom.SettingRetrieve(wxString(kKeySetting), bytes)) return StoredKey::Found;
    std::string work, name;
    if (!dom.Get("app.path.work", work) || !dom.Get("app.name.effective", name)) return StoredKey::Unreadable;
    try {
        wxSQLite3Database db;
        db.Open(wxString::FromUTF8(work + "/vyk_core/" + name + ".db"), wxEmptyString, WXSQLITE_OPEN_READONLY);
        wxSQLite3Statement stmt =
            db.PrepareStatement("SELECT COUNT(*) FROM [Settings] WHERE [name]=?1 AND [valueBinary] IS NOT NULL;");
        stmt.Bind(1, wxString(kKeySetting));
        wxSQLite3ResultSet rows = stmt.ExecuteQuery();
        const bool absent = rows.NextRow() && rows.GetInt(0) == 0;
        return absent ? StoredKey::Absent : StoredKey::Unreadable;
    } catch (const wxSQLite3Exception& e) {
        VYK_LOG(wxLOG_Error, "Could not read the database encryption key: %s", e.GetMessage());
        return StoredKey::Unreadable;
    }
}

// Wraps the key and stores the container; the plaintext buffers are the caller's.
bool WrapAndStore(CDom& dom, const std::string& key)
{
    wxMemoryOutputStream out;
    if (!Crypt_SymmKeyOp(key.data(), key.size(), out, true, false, kContainerFormat)) {
        VYK_LOG(wxLOG_Error, "Could not encrypt database encryption key");
        return false;
    }
    const size_t size = size_t(out.GetSize());
    std::string wrapped(size, '\0');
    out.CopyTo(&wrapped[0], size);
    if (!dom.SettingStore(wxString(kKeySetting), wrapped.data(), wrapped.size())) {
        VYK_LOG(wxLOG_Error, "Could not store database encryption key");
        return false;
    }
    return true;
}

} // namespace

bool CDom::InitDbEncryptionKey()
{
    std::string stored;
    switch (ReadStoredKey(*this, stored)) {
    case StoredKey::Unreadable:
        VYK_LOG(wxLOG_Error, "Could not read database encryption key; the stored key is kept");
        return false;
    case StoredKey::Found: {
        if (stored.empty()) {
            // An installation that chose an unencrypted event store.
            Set(kKeyVariable, std::string());
            VYK_LOG(wxLOG_Error, "Empty database encryption key in use: the event store is not encrypted");
            return true;
        }
        wxMemoryOutputStream out;
        if (stored.size() < kShortestStoredKey ||
            !Crypt_SymmKeyOp(stored.data(), stored.size(), out, false, false, kContainerFormat)) {
            VYK_LOG(wxLOG_Error, "Could not decrypt database encryption key");
            return false;
        }
        wxStreamBuffer* buffer = out.GetOutputStreamBuffer();
        char* plain = static_cast<char*>(buffer->GetBufferStart());
        const size_t size = size_t(out.GetSize());
        std::string key(plain, size);
        OPENSSL_cleanse(plain, size);
        const bool set = Set(kKeyVariable, key);
        OPENSSL_cleanse(&key[0], key.size());
        return set;
    }
    case StoredKey::Absent:
        break;
    }

    if (VerboseLevel5()) VYK_LOG(5, "Generating new database encryption key");
    unsigned char random[kGeneratedKeyLength];
    if (RAND_bytes(random, int(sizeof random)) != 1) {
        VYK_LOG(wxLOG_Error, "Could not generate database encryption key: the random generator failed");
        return false;
    }
    std::string key(kGeneratedKeyLength, '\0');
    for (size_t i = 0; i < kGeneratedKeyLength; ++i) key[i] = kKeyAlphabet[random[i] % 63];
    OPENSSL_cleanse(random, sizeof random);
    // The key is set only once it is stored: a key that would be lost with this run would make
    // everything encrypted with it unreadable on the next start.
    bool ok = WrapAndStore(*this, key);
    if (ok) ok = Set(kKeyVariable, key);
    OPENSSL_cleanse(&key[0], key.size());
    return ok;
}

bool CDom::StoreDbEncryptionKey()
{
    std::string key;
    if (!Get(kKeyVariable, key)) {
        VYK_LOG(wxLOG_Error, "No database encryption key to store: \"app.db.key\" is not set");
        return false;
    }
    if (key.size() < kShortestKeyToStore) {
        OPENSSL_cleanse(&key[0], key.size());
        VYK_LOG(wxLOG_Error, "Database encryption key not stored: it is shorter than %d bytes",
                int(kShortestKeyToStore));
        return false;
    }
    const bool ok = WrapAndStore(*this, key);
    OPENSSL_cleanse(&key[0], key.size());
    return ok;
}

} // namespace VykCore
