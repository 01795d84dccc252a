#pragma once
// The control side of the service table (platform/ServiceTable.h): status, start, controls and
// dependent services. Where systemd runs, starting and stopping go to systemctl; elsewhere the
// file-backed table ("services.json") is changed in place, atomically. Controls that the
// service manager cannot pass on (pause and continue under systemd, parameter and binding
// changes, user-defined codes) fail with 1052. Errors are Windows error codes.
#include <cstdint>
#include <string>
#include <vector>
#include "platform/Export.h"

namespace VykPlatform {

enum ServiceControlCodes : uint32_t {
    kServiceControlStop = 1,
    kServiceControlPause = 2,
    kServiceControlContinue = 3,
    kServiceControlInterrogate = 4,
    kServiceAcceptStop = 1,
    kServiceAcceptPauseContinue = 2,
    kServiceActive = 1,
    kServiceInactive = 2,
    kServiceStateAll = 3,
    kErrorDependentServicesRunning = 1051,
    kErrorInvalidServiceControl = 1052,
    kErrorServiceAlreadyRunning = 1056,
    kErrorServiceDisabled = 1058,
    kErrorServiceNotActive = 1062,
    kErrorServiceDependencyDeleted = 1075,
};

// The status record of a service (the nine values of the extended status).
struct ServiceStatusRecord {
    uint32_t serviceType = 0x10;
    uint32_t currentState = 1;
    uint32_t controlsAccepted = 0;
    uint32_t win32ExitCode = 0;
    uint32_t serviceSpecificExitCode = 0;
    uint32_t checkPoint = 0;
    uint32_t waitHint = 0;
    uint32_t processId = 0;
    uint32_t serviceFlags = 0;
};

struct DependentService {
    std::string serviceName;
    std::string displayName;
    ServiceStatusRecord status;
};

VYK_EXPORT uint32_t QueryServiceStatus(const std::string& name, ServiceStatusRecord& out);
// Starts the service (and the services it depends on that are stopped).
VYK_EXPORT uint32_t StartService(const std::string& name, const std::vector<std::string>& args);
// Sends a control; out receives the status after it.
VYK_EXPORT uint32_t ControlService(const std::string& name, uint32_t control, ServiceStatusRecord& out);
// The services that depend on name (directly or through others), in the filter's states.
VYK_EXPORT uint32_t EnumDependentServices(const std::string& name, uint32_t stateFilter,
                                          std::vector<DependentService>& out);

} // namespace VykPlatform
