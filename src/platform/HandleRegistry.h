#pragma once
// Maps 32-bit handle numbers to live objects. A number that comes from a script or a
// variable is only ever looked up here, never turned into a pointer; a number that
// names nothing gives an empty result.
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include "platform/Event.h"
#include "platform/Export.h"

namespace VykPlatform {

// V is a pointer-like value (T* or std::shared_ptr<T>); a default V is "none".
template <class V>
class HandleRegistry {
public:
    explicit HandleRegistry(size_t buckets = 100) { m_map.reserve(buckets); }

    // Maps id to value when id is not 0 and is free or already maps to this value.
    bool Claim(uint32_t id, const V& value)
    {
        if (id == 0 || !value) return false;
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        auto it = m_map.find(id);
        if (it == m_map.end()) {
            m_map.emplace(id, value);
            return true;
        }
        return it->second == value;
    }

    // Registers the value under the next free non-zero number and returns it.
    uint32_t Add(const V& value)
    {
        if (!value) return 0;
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        for (;;) {
            uint32_t id = ++m_next;
            if (id == 0) continue;
            if (m_map.emplace(id, value).second) return id;
        }
    }

    V Find(uint32_t id) const
    {
        if (id == 0) return V();
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        auto it = m_map.find(id);
        return it == m_map.end() ? V() : it->second;
    }

    // Removes the id and returns what it mapped, or none.
    V Remove(uint32_t id)
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        auto it = m_map.find(id);
        if (it == m_map.end()) return V();
        V value = it->second;
        m_map.erase(it);
        return value;
    }

    size_t Size() const
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        return m_map.size();
    }

    // Calls f(id, value) for every entry with the registry locked.
    template <class F>
    void ForEach(F&& f) const
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        for (const auto& entry : m_map) f(entry.first, entry.second);
    }

    std::recursive_mutex& Lock() const { return m_lock; }

private:
    mutable std::recursive_mutex m_lock;
    std::unordered_map<uint32_t, V> m_map;
    uint32_t m_next = 0;
};

// Process-wide registry of events handed out by number (exit channels, awaken
// events, the host's stop event).
VYK_EXPORT HandleRegistry<VykEventPtr>& Events();

} // namespace VykPlatform
