/*
 * Keeps id-to-name entries in one map under a recursive lock, each with a stamp that tells its
 * age. LookupId answers from a fresh entry or calls the lookup function unlocked, then takes the
 * lock again to store the result and prune. Entries from AddSeeded carry stamp 0, which exempts
 * them from expiry and pruning.
 */
#include "common/HostCredCache.h"
#include "logging/Log.h"
#include "platform/Clock.h"
#include <wx/log.h>

namespace VykCore {

CHostCredCache::CHostCredCache(LookupFn lookup, size_t limit, uint32_t timeToLiveMs)
    : m_lookup(lookup), m_limit(limit), m_ttl(timeToLiveMs)
{
}

uint64_t CHostCredCache::Now() const
{
    return m_clock ? m_clock() : VykPlatform::MonotonicMillis();
}

bool CHostCredCache::Fresh(const Entry& e, uint64_t now) const
{
    // A stamp ahead of the clock counts as age 0 instead of wrapping to a huge age. This happens
    // because stamps are made odd: one taken at 1000 is stored as 1001. An age equal to the
    // time-to-live is still fresh.
    return e.stamp == 0 || (now >= e.stamp ? now - e.stamp : 0) <= m_ttl;
}

bool CHostCredCache::LookupId(const wxString& object, const wxString& id, wxString& name, bool cacheOnly)
{
    name.clear();
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        auto it = m_entries.find(id);
        if (it != m_entries.end()) {
            if (Fresh(it->second, Now())) {
                name = it->second.name;
                return !name.empty();
            }
            m_entries.erase(it);
        }
    }
    if (cacheOnly) return false;

    wxString found;
    const uint64_t t0 = Now();
    // A failed lookup may have left text behind; clearing it makes the failure cache as an empty
    // name.
    if (!m_lookup || !m_lookup(object, id, found)) found.clear();
    const uint64_t t1 = Now();
    if (t1 != t0 && wxLog::IsLevelEnabled(6, wxString()))
        VYK_LOG(6, "OS lookup of ID %s (%s) took %u msec", found, id, unsigned(t1 - t0));

    std::lock_guard<std::recursive_mutex> lock(m_lock);
    auto it = m_entries.find(id);
    if (it != m_entries.end() && it->second.stamp == 0) {
        // Seeded while the lookup ran: the seeded name stands.
        name = it->second.name;
        return !name.empty();
    }
    // The low bit keeps a clock reading of 0 from looking like a seeded entry. A timed entry
    // stored by another thread meanwhile is overwritten.
    m_entries[id] = Entry{found, Now() | 1};
    if (m_entries.size() > m_limit) PruneLocked();
    name = found;
    return !name.empty();
}

size_t CHostCredCache::AddSeeded(const std::vector<std::pair<wxString, wxString>>& entries)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    size_t added = 0;
    for (const auto& e : entries) {
        if (m_entries.count(e.first)) continue;
        if (m_seeded >= kMaxSeeded) {
            if (!m_seedLimitLogged) {
                m_seedLimitLogged = true;
                VYK_LOG(2, "Account-name cache: %u entries were seeded; further seeded entries are ignored",
                        unsigned(kMaxSeeded));
            }
            break;
        }
        m_entries.emplace(e.first, Entry{e.second, 0});
        ++m_seeded;
        ++added;
    }
    // Seeded entries take no room from timed ones: a limit of 100 with 20 added becomes 120.
    m_limit += added;
    return added;
}

void CHostCredCache::Prune()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    PruneLocked();
}

// The caller must hold m_lock. Each pass drops what has expired and then, if the map is still too
// large, the oldest timed entry. Passes repeat until one removes nothing.
void CHostCredCache::PruneLocked()
{
    for (;;) {
        const uint64_t now = Now();
        bool removedExpired = false;
        auto oldest = m_entries.end();
        uint64_t oldestAge = 0;
        for (auto it = m_entries.begin(); it != m_entries.end();) {
            if (it->second.stamp == 0) {
                ++it;
                continue;
            }
            const uint64_t age = now >= it->second.stamp ? now - it->second.stamp : 0;
            if (age > m_ttl) {
                it = m_entries.erase(it);
                removedExpired = true;
                continue;
            }
            if (oldest == m_entries.end() || age >= oldestAge) {
                oldest = it;
                oldestAge = age;
            }
            ++it;
        }
        // An entry of age 0 is not evicted, so a name stored in the current millisecond survives
        // even if the map stays above its limit.
        if (m_entries.size() > m_limit && oldest != m_entries.end() && oldestAge > 0) {
            m_entries.erase(oldest);
            continue;
        }
        if (!removedExpired) return;
    }
}

size_t CHostCredCache::Limit() const
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_limit;
}

size_t CHostCredCache::Size() const
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_entries.size();
}

void CHostCredCache::SetClock(ClockFn clock)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_clock = clock;
}

} // namespace VykCore
