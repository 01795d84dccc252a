#pragma once
// The domain's two databases: the plain settings database (wxSQLite3) with the agent events
// waiting for it, and the encrypted event store "events.db" (SQLite's own functions).
#include <wx/wxsqlite3.h>
#include <sqlite3.h>
#include <cstdint>
#include <functional>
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
    // Rows inserted into the open batch; rows lost with batches that were rolled back, and
    // whether EventFlush has yet to report such a loss.
    uint64_t batchRows = 0, lost = 0;
    bool lossUnreported = false;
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

// Makes a database file whole or not at all: `build` makes it in the owner-only file
// "PATH.creating" (a leftover of an interrupted attempt, and its journal, are removed first),
// which then goes in place as path: beside a file already there only when replace is true,
// otherwise where nothing is (a file that appeared meanwhile is kept). A journal left beside the
// new file, or one beside path when it is replaced, stops the placing. True when the new file
// is in place or another one appeared meanwhile; false with the reason in error.
bool BuildDatabaseFile(const std::string& path, bool replace, const std::function<bool(const std::string&)>& build,
                       std::string& error);

// Restricts an existing database file to its owner (mode 0600) when others may read it.
void RestrictDatabaseFile(const std::string& path);

} // namespace VykCore
