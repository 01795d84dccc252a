/*
 * Holds the process-wide function pointer through which lower layers reach the calling thread's
 * domain.
 */
#include "common/IDomain.h"
#include <atomic>

namespace VykCore {

namespace {
std::atomic<IDomain* (*)()> s_current{nullptr};
} // namespace

IDomain::~IDomain() = default;

std::string IDomain::GetText(const std::string& name) const
{
    std::string out;
    Get(name, out);
    return out;
}

IDomain* IDomain::Current()
{
    // Loaded once, so the null test and the call use the same function.
    IDomain* (*current)() = s_current.load(std::memory_order_acquire);
    return current ? current() : nullptr;
}

void IDomain::SetCurrentFunction(IDomain* (*current)())
{
    s_current.store(current, std::memory_order_release);
}

} // namespace VykCore
