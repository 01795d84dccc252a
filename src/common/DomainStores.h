#pragma once
// The domain's two databases: the plain settings database (wxSQLite3) with the agent events
// waiting for it, and the encrypted event store "events.db" (SQLite's own functions).
#include <wx/wxsqlite3.h>
#include <sqlite3.h>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include "xml/AgentEvent.h"

namespace VykCore {

class DomPrivateData;

struct DomSettingsDb {
    std::recursive_mutex lock;           // connection and statements
    wxSQLite3Database db;
    std::unique_ptr<wxSQLite3Statement> insertEvent, del, select, store;
    std::mutex pendingLock;              // after `lock` when both are held
    CAgentEvents pending;                // owns its records; at most kMaxPending
    uint64_t dropped = 0;
    static const size_t kMaxPending = 1024;
};

struct DomEventStore {
    // The event-store lock is DomPrivateData::EventStoreLock(); row limit and commit mask
    // live beside it there, set by "app.event.magnitude".
    sqlite3* db = nullptr;
    char guid[64] = {0};
    size_t guidLen = 0;
    int64_t lastId = 0;
    uint64_t writes = 0, reads = 0, removes = 0, trims = 0, begins = 0, commits = 0;
    bool inBatch = false;
    sqlite3_stmt* insertEvents = nullptr;
    sqlite3_stmt* deleteEvents = nullptr;
    sqlite3_stmt* insertIoT = nullptr;
    sqlite3_stmt* deleteIoT = nullptr;
};

struct DomStores {
    DomSettingsDb settings;
    DomEventStore events;
};

// Commits the open batch and closes both databases (the body's destructor).
void CloseDomStores(DomPrivateData& body);

} // namespace VykCore
