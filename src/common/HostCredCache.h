#pragma once
// A cache from account id texts (SIDs in string form) to account names, so that the same id
// is not asked of the system again and again. Looked-up names live for a time-to-live (a
// failed lookup is remembered as an empty name for as long); seeded names never expire. Timed
// entries beyond the size limit are dropped oldest first.
#include <wx/string.h>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>
#include "platform/Export.h"
struct lua_State;

namespace VykCore {

class VYK_EXPORT CHostCredCache {
public:
    // object: what the id belongs to (a file path, a service...), for the lookup's messages.
    using LookupFn = bool (*)(const wxString& object, const wxString& id, wxString& name);
    // Monotonic milliseconds.
    using ClockFn = uint64_t (*)();

    static const uint32_t kTimeToLiveMs = 900000;
    // Seeding adds at most this many entries to one cache over its life.
    static const size_t kMaxSeeded = 65536;

    CHostCredCache(LookupFn lookup, size_t limit, uint32_t timeToLiveMs = kTimeToLiveMs);
    CHostCredCache(const CHostCredCache&) = delete;
    CHostCredCache& operator=(const CHostCredCache&) = delete;

    // The name of the id: from the cache while it is fresh, otherwise from the lookup, whose
    // answer (empty when it failed) is then cached. The cache's lock is not held while the
    // lookup runs. With cacheOnly nothing is looked up. True when the name is not empty.
    bool LookupId(const wxString& object, const wxString& id, wxString& name, bool cacheOnly = false);
    // Adds permanent entries, leaving ids that have an entry unchanged, and raises the limit
    // by the number added; returns that number. Once kMaxSeeded entries were seeded, nothing
    // more is added (logged once).
    size_t AddSeeded(const std::vector<std::pair<wxString, wxString>>& entries);
    // Lua form: the table at argument 2 ("table expected" otherwise), keys ids and values
    // names (strings or numbers, as UTF-8 text). Returns 0.
    int AddFromLua(lua_State* L);
    // Drops expired entries and, while above the limit, the oldest timed ones.
    void Prune();

    size_t Limit() const;
    size_t Size() const;
    // Test seam: the clock of the stamps (default: the platform's monotonic clock).
    void SetClock(ClockFn clock);

private:
    struct Entry {
        wxString name;
        uint64_t stamp;  // clock | 1 at insertion, 0 for a seeded entry
    };
    uint64_t Now() const;
    bool Fresh(const Entry& e, uint64_t now) const;
    void PruneLocked();

    mutable std::recursive_mutex m_lock;
    std::map<wxString, Entry> m_entries;
    LookupFn m_lookup;
    size_t m_limit;
    uint32_t m_ttl;
    size_t m_seeded = 0;
    bool m_seedLimitLogged = false;
    ClockFn m_clock = nullptr;
};

} // namespace VykCore
