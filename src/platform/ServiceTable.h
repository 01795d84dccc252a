#pragma once
// The service table: the read side of the host's service control manager.
//
// Where systemd runs, the table is read from systemd (its service units). Elsewhere, and in
// tests, it is a file-backed table: one JSON document (UTF-8) of this form, every member but
// "name" optional:
//
//   { "services": [ {
//       "name": "sshd",                      key name of the service (unique, case as stored)
//       "displayName": "OpenSSH server",     default: the name
//       "serviceType": 16,                   bits; 16 own process, 32 shared process (default 16)
//       "state": 4,                          current state 1..7 (default 1, stopped)
//       "processId": 812,                    default 0
//       "binaryPathName": "/usr/sbin/sshd -D",
//       "startType": 2,                      0 boot .. 4 disabled (default 3, manual)
//       "startName": "LocalSystem",          the account; default empty
//       "loadOrderGroup": "",
//       "dependencies": ["network", "syslog"],
//       "description": "text",               absent: the service has no description
//       "failureActions": { "resetPeriod": 86400,
//                           "rebootMessage": "text", "command": "text",   absent: not set
//                           "actions": [ { "type": 1, "delay": 60000 } ] },
//       "security": { "owner": "S-1-5-18", "group": "S-1-5-18", "mode": 420 },
//       "openError": 5,                      opening the service fails with this code
//       "configError": 5                     reading its configuration fails with this code
//   } ] }
//
// The file is read whole at Open; later changes of the file are seen by the next Open.
// Errors are Windows error codes (platform/Errors.h); 0 is success.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include "platform/Export.h"
#include "platform/fksec/fksec.h"

namespace VykPlatform {

enum ServiceCodes : uint32_t {
    kServiceWin32OwnProcess = 0x10,
    kServiceWin32ShareProcess = 0x20,
    kServiceStopped = 1,
    kServiceStartPending = 2,
    kServiceStopPending = 3,
    kServiceRunning = 4,
    kServiceContinuePending = 5,
    kServicePausePending = 6,
    kServicePaused = 7,
    kErrorInvalidData = 13,
    kErrorServiceDoesNotExist = 1060,
};

// What the enumeration gives per service.
struct ServiceStatus {
    std::string name;
    std::string displayName;
    uint32_t serviceType = kServiceWin32OwnProcess;
    uint32_t currentState = kServiceStopped;
    uint32_t processId = 0;
};

struct ServiceConfig {
    std::string binaryPathName;
    uint32_t serviceType = kServiceWin32OwnProcess;
    uint32_t startType = 3;
    std::string serviceStartName;
    std::string loadOrderGroup;
    std::vector<std::string> dependencies; // in the order configured
};

struct ServiceFailureAction {
    int32_t type = 0;    // 0 none, 1 restart, 2 reboot, 3 run a command
    uint32_t delay = 0;  // milliseconds
};

struct ServiceFailureActions {
    uint32_t resetPeriod = 0; // seconds; 0xFFFFFFFF: never
    bool hasRebootMessage = false;
    std::string rebootMessage;
    bool hasCommand = false;
    std::string command;
    std::vector<ServiceFailureAction> actions;
};

class VYK_EXPORT ServiceTable {
public:
    virtual ~ServiceTable();

    // The local machine's table: systemd where it runs, else the file-backed table at
    // DefaultFilePath(). A missing file is an empty table. Null with error set when the
    // table cannot be read (a file that does not parse: kErrorInvalidData).
    static std::unique_ptr<ServiceTable> Open(uint32_t& error);
    // The file-backed table at path (a missing file is an empty table).
    static std::unique_ptr<ServiceTable> OpenFile(const std::string& path, uint32_t& error);
    // "services.json" below the platform root; empty when no root is set.
    static std::string DefaultFilePath();
    // Whether systemd runs on this machine (and is the source Open uses).
    static bool SystemdRuns();
    // The table that the output of `systemctl show -p ... UNIT...` describes (blocks of
    // KEY=VALUE lines separated by empty lines; "Id" names each unit). Open uses it with the
    // output of systemctl; tests feed it recorded output.
    static std::unique_ptr<ServiceTable> FromSystemdShow(const std::string& showOutput);
    // The properties asked for, comma-separated, as systemctl's -p takes them.
    static const char* SystemdProperties();

    // Every service (drivers are not listed), in the table's order.
    virtual uint32_t List(std::vector<ServiceStatus>& out) const = 0;
    // 0 when the service exists and may be opened; kErrorServiceDoesNotExist when there is
    // none of that name (exact, case-sensitive); the open's failure code otherwise.
    virtual uint32_t Check(const std::string& name) const = 0;
    virtual uint32_t QueryConfig(const std::string& name, ServiceConfig& out) const = 0;
    // hasDescription false: the service has none (the call still succeeds).
    virtual uint32_t QueryDescription(const std::string& name, bool& hasDescription, std::string& out) const = 0;
    virtual uint32_t QueryFailureActions(const std::string& name, ServiceFailureActions& out) const = 0;
    // The service object's descriptor (owner, group and the mode standing for its access list).
    virtual uint32_t QuerySecurity(const std::string& name, fksec::sd& out) const = 0;
};

} // namespace VykPlatform
