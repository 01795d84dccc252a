#pragma once
// What the floors below the domain may ask of a domain: its variables, its configuration, its
// conditions, its agent events and its shutdown test. CDom implements it; the domain installs
// the function that gives the calling thread's domain.
#include <wx/string.h>
#include <cstdint>
#include <string>
#include "platform/Export.h"
class MapStringToString;

namespace VykCore {

class VYK_EXPORT IDomain {
public:
    virtual ~IDomain();
    // A handle of its own on the same domain; the caller deletes it.
    virtual IDomain* NewHandle() const = 0;
    // The domain's id; empty for dom0.
    virtual std::string GetId() const = 0;
    // Variables; false when unset or of another kind.
    virtual bool Get(const std::string& name, bool& out) const = 0;
    virtual bool Get(const std::string& name, int64_t& out) const = 0;
    virtual bool Get(const std::string& name, std::string& out) const = 0;
    // The text of a variable; empty when unset.
    std::string GetText(const std::string& name) const;
    // All attributes of the configuration element at path; the map is emptied first.
    virtual bool ConfigGetAttributes(const std::string& path, MapStringToString& attributes) const = 0;
    virtual bool ConditionQuery(const std::string& name, unsigned long long& count, unsigned* second = nullptr,
                                unsigned* third = nullptr) = 0;
    // Event-log entry and error line (eventLogId != 0), agent event (agentEventId != 0). A
    // message starting with "!" gets sysError's text appended.
    virtual void AgentEventWriteAndLogText(unsigned eventLogId, unsigned agentEventId, const wxString& message,
                                           int sysError) = 0;
    // The shutdown test, as a poll (0) or an interruptible sleep of up to ms.
    virtual bool ShouldExit(unsigned ms, bool* timedOut = nullptr) const = 0;
    // "<app.path.work>/<name>"; empty without a work folder or for a name that is not plain.
    virtual wxString GetPluginWorkdirWx(const wxString& name) const = 0;

    // The calling thread's domain (null: none, or no domain installed).
    static IDomain* Current();
    static void SetCurrentFunction(IDomain* (*current)());

protected:
    IDomain() = default;
    IDomain(const IDomain&) = default;
    IDomain& operator=(const IDomain&) = default;
};

} // namespace VykCore
