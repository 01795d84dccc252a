// The domain's settings database (plain SQLite through wxSQLite3): persistent named values,
// the agent events waiting to be collected, and the central writer of event-log entries and
// agent events. No exception leaves this file; database failures become event-log entry 3010.
#include "common/domain/Domain.h"
#include "common/domain/DomainPrivate.h"
#include "common/domain/DomainStores.h"
#include "common/StringUtil.h"
#include "logging/Log.h"
#include "platform/Clock.h"
#include "platform/EventLog.h"
#include "platform/File.h"
#include "threadMgr/Runnable.h"
#include <wx/intl.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace VykCore {

namespace {

// Keeps a domain's named values and its agent events in one SQLite file, which is opened on first
// use together with four prepared statements. The settings lock guards the connection and the
// statements; the lock of the waiting list is taken inside it where both are needed. An event that
// cannot be written waits in memory and is stored after a later event that can, and GetAgentEvents
// empties both the table and that list. The logging calls build one message and send it to the
// event log, to the agent events, or to both.
const char* const kAgentEventRoute = "agentevent";
const unsigned kDbFailureEventLogId = 3010;

DomSettingsDb& Settings(DomPrivateData& dom) { return dom.Stores().settings; }

bool GetText(DomPrivateData& dom, const char* name, std::string& out)
{
    return dom.Get(name, DomPrivateData::KindString, &out);
}

// With "/data" and "agent" this gives "/data/vyk_core/agent.db". An empty result means that one of
// the two variables is not set, which the callers take as not configured.
std::string SettingsDbPath(DomPrivateData& dom)
{
    std::string work, name;
    if (!GetText(dom, "app.path.work", work) || !GetText(dom, "app.name.effective", name)) return std::string();
    return work + "/vyk_core/" + name + ".db";
}

// The event-log entry (source "app.name.long", when set) and the error line.
void EventLogAndErrorLine(DomPrivateData& dom, unsigned eventLogId, const wxString& message)
{
    std::string source;
    if (GetText(dom, "app.name.long", source)) {
        std::vector<std::string> strings;
        if (!message.empty()) strings.push_back(message.ToStdString(wxConvUTF8));
        // The category is the id's thousands, and the two top bits mark the id as an error in the
        // Windows event format: 3010 gives category 3 and id 0xC0000BC2.
        VykPlatform::ReportEvent(source, VykPlatform::kEventLogError, uint16_t(eventLogId / 1000),
                                 eventLogId | 0xC0000000u, strings);
    }
    // Written even when no source is set; an empty message gives no line.
    if (!message.empty() && wxLog::IsLevelEnabled(wxLOG_Error, wxLOG_COMPONENT))
        VYK_LOG(wxLOG_Error, "Error event %d: %s", int(eventLogId), message);
}

// Goes to the event log and the error line only, never to the agent events, so a failing database
// does not cause further writes to itself.
void Report(DomPrivateData& dom, const wxSQLite3Exception& e)
{
    EventLogAndErrorLine(dom, kDbFailureEventLogId, e.GetMessage());
}

void CloseSettingsHaveLock(DomSettingsDb& s)
{
    // The statements belong to the connection and have to be gone before it closes, since SQLite
    // does not fully close a connection that still has prepared statements.
    s.insertEvent.reset();
    s.del.reset();
    s.select.reset();
    s.store.reset();
    try {
        if (s.db.IsOpen()) s.db.Close();
    } catch (const wxSQLite3Exception&) {
    }
}

// Opens the database when needed; false when it is not configured or cannot be opened.
bool SettingsDbOpenHaveLock(DomPrivateData& dom, int* code = nullptr, wxString* message = nullptr)
{
    DomSettingsDb& s = Settings(dom);
    // An open connection implies that all four statements exist, because a failure while preparing
    // them closes it again. Callers rely on this when they use the statements without a null test.
    if (s.db.IsOpen()) return true;
    const std::string path = SettingsDbPath(dom);
    // Not being configured is no database failure: nothing is reported, and code and message keep
    // what the caller put there.
    if (path.empty()) return false;
    // A file made here is owner-only (it holds the wrapped database key); SQLite would make it
    // with the umask's mode.
    if (!VykPlatform::PathExists(path.c_str()))
        VykPlatform::WriteFileAtomic(path.c_str(), "", 0, 0600, VykPlatform::Existing::Keep);
    try {
        s.db.Open(wxString::FromUTF8(path), wxEmptyString, WXSQLITE_OPEN_READWRITE | WXSQLITE_OPEN_CREATE);
        CAgentEvent record;
        // SQLite checks the tables when it prepares a statement, so this fails until
        // CreateSettingsDbIfMissing has made them.
        s.insertEvent.reset(new wxSQLite3Statement(s.db.PrepareStatement(record.GetSQLInsertStatement())));
        s.del.reset(new wxSQLite3Statement(s.db.PrepareStatement("DELETE FROM [Settings] WHERE [name]=?1;")));
        s.select.reset(new wxSQLite3Statement(
            s.db.PrepareStatement("SELECT [value],[valueBinary] FROM [Settings] WHERE [name]=?1;")));
        s.store.reset(new wxSQLite3Statement(s.db.PrepareStatement(
            "INSERT OR REPLACE INTO [Settings] ([name],[value],[valueBinary]) VALUES (?1,?2,?3);")));
        return true;
    } catch (const wxSQLite3Exception& e) {
        // Undoes a half-finished opening, so that the next call starts from the beginning.
        CloseSettingsHaveLock(s);
        if (code) *code = 550;
        if (message) *message = e.GetMessage();
        Report(dom, e);
        return false;
    }
}

// Makes a shared statement ready for its next user; SQLite refuses to bind to one that is still in
// the middle of a run. Resetting after a failed run can raise that run's error a second time,
// which is why the exception is dropped.
void ResetStatement(wxSQLite3Statement& st)
{
    try {
        st.Reset();
        st.ClearBindings();
    } catch (const wxSQLite3Exception&) {
    }
}

// Runs statement 4 with the name and either a text or bytes.
bool StoreRow(DomPrivateData& dom, const wxString& name, const wxString* text, const void* bytes, size_t size)
{
    DomSettingsDb& s = Settings(dom);
    // Held from the first bind to the reset, because all threads share the one prepared statement.
    std::lock_guard<std::recursive_mutex> g(s.lock);
    if (!SettingsDbOpenHaveLock(dom)) return false;
    bool ok = true;
    try {
        s.store->Bind(1, name);
        // Exactly one of the two value columns is filled. The statement replaces the whole row, so
        // storing bytes under a name that held text removes the text, and the reverse.
        if (text) {
            s.store->Bind(2, *text);
            s.store->BindNull(3);
        } else {
            s.store->BindNull(2);
            // The byte form of SettingStore has refused sizes above INT32_MAX, so the cast keeps
            // the size.
            s.store->Bind(3, static_cast<const unsigned char*>(bytes), int(size));
        }
        s.store->ExecuteUpdate();
    } catch (const wxSQLite3Exception& e) {
        Report(dom, e);
        ok = false;
    }
    // Done after success and failure alike, or the next store would meet a used statement.
    ResetStatement(*s.store);
    return ok;
}

// Reads column 0 (text) or 1 (bytes) of the setting.
bool RetrieveRow(DomPrivateData& dom, const wxString& name, wxString* text, std::string* bytes)
{
    DomSettingsDb& s = Settings(dom);
    std::lock_guard<std::recursive_mutex> g(s.lock);
    if (!SettingsDbOpenHaveLock(dom)) return false;
    bool found = false;
    try {
        s.select->Bind(1, name);
        wxSQLite3ResultSet rows = s.select->ExecuteQuery();
        if (rows.NextRow()) {
            const int col = text ? 0 : 1;
            // A null column counts as not found, so a setting stored as bytes cannot be read as
            // text, nor text as bytes.
            if (!rows.IsNull(col)) {
                found = true;
                if (text) {
                    *text = rows.GetString(col);
                } else {
                    int len = 0;
                    const unsigned char* p = rows.GetBlob(col, len);
                    bytes->assign(reinterpret_cast<const char*>(p), size_t(len));
                }
            }
        }
    } catch (const wxSQLite3Exception& e) {
        Report(dom, e);
        found = false;
    }
    // The result set reads through this same statement, so the reset waits until the block above
    // has destroyed it.
    ResetStatement(*s.select);
    return found;
}

// Needs the settings lock and an open database, since the statement does not exist before that.
// Clearing a name that is not stored succeeds too.
bool ClearHaveLock(DomPrivateData& dom, const wxString& name)
{
    DomSettingsDb& s = Settings(dom);
    bool ok = true;
    try {
        s.del->Bind(1, name);
        s.del->ExecuteUpdate();
    } catch (const wxSQLite3Exception& e) {
        Report(dom, e);
        ok = false;
    }
    ResetStatement(*s.del);
    return ok;
}

bool VerboseLevel5()
{
    return wxLog::GetVerbose() && wxLog::IsLevelEnabled(5, wxLOG_COMPONENT);
}

// Stores one event (settings-database lock held); on success its code becomes 0 and the
// waiting events follow it. Otherwise a copy waits (at most 1024; beyond that it is dropped).
void AgentEventWriteHaveLock(DomPrivateData& dom, CAgentEvent& event)
{
    DomSettingsDb& s = Settings(dom);
    if (VerboseLevel5())
        VYK_LOG(5, "AgentEvent %d%s%s", event.GetEventCode(), event.GetData().empty() ? "" : ": ", event.GetData());
    if (SettingsDbOpenHaveLock(dom)) {
        try {
            // The new event is written on its own, before the waiting ones, so their trouble
            // cannot undo it. GetAgentEvents sorts by jTime, so the order of insertion does not
            // matter there.
            event.SQLInsert(s.db, *s.insertEvent);
            ResetStatement(*s.insertEvent);
            // Code 0 is the sign of a stored event; the test at the end of this method and the
            // callers' event object both see it.
            event.SetEventCode(0);
            // Taken in addition to the settings lock because PendingAgentEvents and
            // DroppedAgentEvents read the list and the counter under this lock alone.
            std::lock_guard<std::mutex> p(s.pendingLock);
            XMLObjectPtrList& waiting = s.pending.Children();
            if (!waiting.IsEmpty()) {
                // The waiting events go in one transaction and leave the list once it is
                // committed; the first failure ends the flush and the rest keep waiting.
                waiting.DeleteContents(false);
                // Counts the events inserted from the head of the list. If the third of five
                // fails, it stays at 2: those two are committed and removed, and three keep
                // waiting.
                size_t written = 0;
                bool began = false;
                try {
                    s.db.Begin();
                    began = true;
                    for (auto node = waiting.GetFirst(); node; node = node->GetNext()) {
                        node->GetData()->SQLInsert(s.db, *s.insertEvent);
                        ResetStatement(*s.insertEvent);
                        ++written;
                    }
                } catch (const wxSQLite3Exception&) {
                    ResetStatement(*s.insertEvent);
                }
                // Reached after a failed insert too, so that the events before it are still
                // committed. When Begin itself failed there is nothing to commit.
                if (began) {
                    try {
                        s.db.Commit();
                    } catch (const wxSQLite3Exception& e) {
                        // Without the commit none of the rows is stored, so no event may leave the
                        // list.
                        written = 0;
                        try {
                            s.db.Rollback();
                        } catch (const wxSQLite3Exception&) {
                        }
                        Report(dom, e);
                    }
                }
                for (; written > 0; --written) {
                    auto node = waiting.GetFirst();
                    // The list was told not to delete its contents, so the event is deleted by
                    // hand and DeleteNode removes just the node.
                    delete node->GetData();
                    waiting.DeleteNode(node);
                }
            }
            ResetStatement(*s.insertEvent);
        } catch (const wxSQLite3Exception& e) {
            ResetStatement(*s.insertEvent);
            Report(dom, e);
        }
    }
    // The code is still set when the database could not be opened or the insert failed. The event
    // belongs to the caller, so a copy is what waits.
    if (event.GetEventCode() != 0) {
        std::lock_guard<std::mutex> p(s.pendingLock);
        if (s.pending.Children().GetCount() < DomSettingsDb::kMaxPending)
            s.pending.Children().Append(new CAgentEvent(event));
        else
            ++s.dropped;
    }
}

} // namespace

// ---- settings ----------------------------------------------------------------------

bool CDom::SettingStore(const wxString& name, const wxString& value)
{
    return StoreRow(*Body(), name, &value, nullptr, 0);
}

bool CDom::SettingStore(const wxString& name, const void* bytes, size_t size)
{
    if (size > size_t(INT32_MAX)) return false;  // more than SQLite binds
    // SQLite binds a null pointer as NULL, which RetrieveRow would report as not found. The
    // address of this byte lets an empty value with a null pointer be stored as an empty blob.
    static const char empty = 0;
    return StoreRow(*Body(), name, nullptr, bytes ? bytes : &empty, size);
}

bool CDom::SettingStore(const wxString& name, int64_t value)
{
    // Kept as decimal text, so the text form of SettingRetrieve reads it as well.
    return SettingStore(name, wxString::Format("%lld", static_cast<long long>(value)));
}

bool CDom::SettingRetrieve(const wxString& name, wxString& out)
{
    return RetrieveRow(*Body(), name, &out, nullptr);
}

bool CDom::SettingRetrieve(const wxString& name, std::string& bytes)
{
    return RetrieveRow(*Body(), name, nullptr, &bytes);
}

// Accepts only a whole decimal number that fits 64 bits; out is written on success alone.
bool CDom::SettingRetrieve(const wxString& name, int64_t& out)
{
    wxString text;
    if (!SettingRetrieve(name, text)) return false;
    const std::string s = text.ToStdString(wxConvUTF8);
    if (s.empty()) return false;
    // strtoll reports overflow only through errno and does not clear it on success, so an older
    // error would be taken for a failure.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    // "12x" leaves text behind the number, and "9223372036854775808" overflows. The test of the
    // first character refuses " 12", since strtoll itself skips leading blanks.
    if (errno != 0 || *end != 0 || !(s[0] == '-' || s[0] == '+' || (s[0] >= '0' && s[0] <= '9'))) return false;
    out = v;
    return true;
}

// An empty result stands for a missing setting as well as for a stored empty text; the forms that
// return bool tell them apart.
wxString CDom::SettingRetrieve(const wxString& name)
{
    wxString text;
    SettingRetrieve(name, text);
    return text;
}

bool CDom::SettingClear(const wxString& name)
{
    DomSettingsDb& s = Settings(*Body());
    std::lock_guard<std::recursive_mutex> g(s.lock);
    // Has to come before ClearHaveLock, which uses the prepared delete statement at once.
    if (!SettingsDbOpenHaveLock(*Body())) return false;
    return ClearHaveLock(*Body(), name);
}

bool CDom::SettingClear(const std::vector<wxString>& names)
{
    DomSettingsDb& s = Settings(*Body());
    std::lock_guard<std::recursive_mutex> g(s.lock);
    if (!SettingsDbOpenHaveLock(*Body())) return false;
    try {
        // One transaction covers all the names, so a failure at the third name also brings back
        // the first two. An empty list commits nothing and succeeds.
        s.db.Begin();
    } catch (const wxSQLite3Exception& e) {
        Report(*Body(), e);
        return false;
    }
    bool ok = true;
    for (const wxString& name : names) {
        if (!ClearHaveLock(*Body(), name)) {
            ok = false;
            break;
        }
    }
    try {
        if (ok)
            s.db.Commit();
        else
            s.db.Rollback();  // none of the names is cleared
    } catch (const wxSQLite3Exception& e) {
        Report(*Body(), e);
        ok = false;
    }
    return ok;
}

namespace {

// The two tables, made where they are missing; in one transaction.
void CreateSettingsTables(wxSQLite3Database& db)
{
    // An exception before the commit leaves the transaction open; SQLite undoes it when the
    // caller's local connection closes, so one table is never left without the other.
    db.Begin();
    // The primary key is what makes INSERT OR REPLACE overwrite a setting instead of adding a
    // second row. Both value columns allow NULL because StoreRow fills only one.
    db.ExecuteUpdate("CREATE TABLE IF NOT EXISTS [Settings] ([name] TEXT PRIMARY KEY NOT NULL, [value] TEXT, "
                     "[valueBinary] BLOB);");
    db.ExecuteUpdate("CREATE TABLE IF NOT EXISTS [AgentEvents] ([data] TEXT, [code] INTEGER, [severity] INTEGER, "
                     "[time] INTEGER, [jTime] INTEGER);");
    db.Commit();
}

} // namespace

bool CDom::CreateSettingsDbIfMissing()
{
    const std::string path = SettingsDbPath(*Body());
    if (path.empty()) return false;
    // The path contains "/vyk_core/", so a slash is always found: "/data/vyk_core/agent.db" gives
    // "/data/vyk_core".
    const std::string folder = path.substr(0, path.rfind('/'));
    if (!VykPlatform::MakeFolders(folder)) return false;
    DomSettingsDb& s = Settings(*Body());
    // Keeps another thread from opening the shared connection, which would create the file,
    // between the test for it and its making.
    std::lock_guard<std::recursive_mutex> g(s.lock);
    try {
        if (VykPlatform::PathExists(path.c_str())) {
            // A file from an earlier start is kept; a table it lacks (a creation that was
            // interrupted before its tables were made whole) is added.
            RestrictDatabaseFile(path);
            // A connection of its own, closed again here; the shared one is opened by its first
            // user together with its statements.
            wxSQLite3Database db;
            db.Open(wxString::FromUTF8(path), wxEmptyString, WXSQLITE_OPEN_READWRITE);
            CreateSettingsTables(db);
            db.Close();
            return true;
        }
        std::string why;
        const bool made = BuildDatabaseFile(
            path, false,
            [&why](const std::string& file) {
                // Works on the file name handed in rather than on the final path, and turns an
                // exception into false with its text in why, so that none passes through
                // BuildDatabaseFile.
                try {
                    wxSQLite3Database db;
                    db.Open(wxString::FromUTF8(file), wxEmptyString, WXSQLITE_OPEN_READWRITE);
                    CreateSettingsTables(db);
                    db.Close();
                    return true;
                } catch (const wxSQLite3Exception& e) {
                    why = e.GetMessage().utf8_string();
                    return false;
                }
            },
            why);
        if (!made) EventLogAndErrorLine(*Body(), kDbFailureEventLogId, wxString::FromUTF8(why));
        return made;
    } catch (const wxSQLite3Exception& e) {
        Report(*Body(), e);
        return false;
    }
}

bool DomPrivateData::SetPersistent(const char* name, const std::string& value)
{
    // The variable of the interpreter is set first and the row after it. If only the row fails,
    // the result is false although the variable already has the new value.
    if (!name || !Set(name, KindString, value.data(), value.size())) return false;
    const wxString text = wxString::FromUTF8(value.data(), value.size());
    return StoreRow(*this, wxString::FromUTF8(name), &text, nullptr, 0);
}

bool DomPrivateData::GetPersistent(const char* name, std::string& out)
{
    if (!name) return false;
    // A variable of the interpreter wins over the stored row. A value found in the database is
    // returned but not copied into the interpreter.
    if (Get(name, KindString, &out)) return true;
    wxString text;
    if (!RetrieveRow(*this, wxString::FromUTF8(name), &text, nullptr)) return false;
    out = text.ToStdString(wxConvUTF8);
    return true;
}

// ---- agent events ------------------------------------------------------------------

void CDom::AgentEventWrite(CAgentEvent& event)
{
    // The two routes are independent, and an event may take both. This one has to come first,
    // because storing the event sets its code to 0 and the JSON would then carry that.
    if (IsEventOverIoT(kAgentEventRoute)) {
        wxString json;
        if (!CAgentEvent::ToJSON(json, event)) {
            VYK_LOG(wxLOG_Error, "Error converting AgentEvent %d as a JSON string", event.GetEventCode());
        } else {
            // Held in a variable so that the bytes stay alive during the call below.
            const wxScopedCharBuffer utf8 = json.utf8_str();
            IoTEventWrite(utf8.data(), utf8.length());
        }
    }
    if (IsEventOverHeartbeat(kAgentEventRoute)) {
        DomSettingsDb& s = Settings(*Body());
        std::lock_guard<std::recursive_mutex> g(s.lock);
        AgentEventWriteHaveLock(*Body(), event);
    }
}

void CDom::AgentEventWrite(CAgentEvents& events)
{
    // Collects the events once for both routes and passes over children of another type. The
    // pointers are borrowed; the given list keeps its events.
    std::vector<CAgentEvent*> list;
    for (auto node = events.Children().GetFirst(); node; node = node->GetNext())
        if (CAgentEvent* e = dynamic_cast<CAgentEvent*>(node->GetData())) list.push_back(e);
    // The whole batch is sent before any of it is stored, again because storing changes the event
    // codes.
    if (IsEventOverIoT(kAgentEventRoute)) {
        for (CAgentEvent* e : list) {
            wxString json;
            if (!CAgentEvent::ToJSON(json, *e)) {
                VYK_LOG(wxLOG_Error, "Error converting AgentEvent %d as a JSON string", e->GetEventCode());
                continue;
            }
            const wxScopedCharBuffer utf8 = json.utf8_str();
            IoTEventWrite(utf8.data(), utf8.length());
        }
    }
    if (IsEventOverHeartbeat(kAgentEventRoute)) {
        DomSettingsDb& s = Settings(*Body());
        // Held over the whole batch, so that GetAgentEvents cannot collect only a part of it.
        std::lock_guard<std::recursive_mutex> g(s.lock);
        for (CAgentEvent* e : list) AgentEventWriteHaveLock(*Body(), *e);
    }
}

void CDom::AgentEventWriteAndLogText(unsigned eventLogId, unsigned agentEventId, const wxString& text, int sysError)
{
    wxString message = text;
    // A leading "!" asks for the system error: "!open failed" with error 2 becomes "open failed
    // (error 2: ...)", ended by the text of ErrnoToString. Other texts ignore sysError.
    if (!message.empty() && message[0] == '!') {
        message.erase(0, 1);
        message += wxString::Format(wxGetTranslation(" (error %ld: %s)"), long(sysError), ErrnoToString(sysError));
    }
    // An id of 0 switches its output off, here the event log and below the agent event.
    if (eventLogId != 0) EventLogAndErrorLine(*Body(), eventLogId, message);
    if (agentEventId != 0) {
        CAgentEvent event;
        const int64_t now = VykPlatform::WallClockMillis();
        event.SetData(message);
        event.SetEventCode(int(agentEventId));
        // Both times come from one reading, so they agree: 5250 ms gives 5 s here and 5250 for the
        // other.
        event.SetTime(int(now / 1000));
        event.SetJTime(now);
        AgentEventWrite(event);
    }
}

void CDom::AgentEventWriteAndLogV(unsigned eventLogId, unsigned agentEventId, const wchar_t* format, va_list args)
{
    // Saved before the formatting, which may change errno.
    const int sysError = errno;
    const wxString message = format ? wxString::FormatV(format, args) : wxString();
    AgentEventWriteAndLogText(eventLogId, agentEventId, message, sysError);
}

namespace {
wxString FormatUtf8V(const char* format, va_list args)
{
    if (!format) return wxString();
    va_list copy;
    // Measuring uses up an argument list, and the second pass needs the original, so the first
    // pass runs on a copy.
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0) return wxString();
    // One byte more than the text for the terminator that vsnprintf writes; the resize cuts it off
    // again. "abc" needs 4 bytes and ends with 3.
    std::string out(size_t(n) + 1, '\0');
    std::vsnprintf(&out[0], out.size(), format, args);
    out.resize(size_t(n));
    return wxString::FromUTF8(out.data(), out.size());
}
} // namespace

void CDom::DoAgentEventWriteAndLog(unsigned eventLogId, unsigned agentEventId, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    AgentEventWriteAndLogV(eventLogId, agentEventId, format, args);
    va_end(args);
}

void CDom::DoAgentEventWriteAndLogUtf8(unsigned eventLogId, unsigned agentEventId, const char* format, ...)
{
    // Read here because FormatUtf8V runs before the message is passed on and may change it.
    const int sysError = errno;
    va_list args;
    va_start(args, format);
    const wxString message = FormatUtf8V(format, args);
    va_end(args);
    AgentEventWriteAndLogText(eventLogId, agentEventId, message, sysError);
}

void CDom::DoAgentEventWrite(unsigned agentEventId, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    // The 0 leaves out the event-log entry and its error line; only the agent event is written.
    AgentEventWriteAndLogV(0, agentEventId, format, args);
    va_end(args);
}

void CDom::DoAgentEventWriteUtf8(unsigned agentEventId, const char* format, ...)
{
    const int sysError = errno;
    va_list args;
    va_start(args, format);
    const wxString message = FormatUtf8V(format, args);
    va_end(args);
    AgentEventWriteAndLogText(0, agentEventId, message, sysError);
}

void CDom::DoLogAgentEvent(unsigned eventLogId, unsigned agentEventId, const wchar_t* format, ...)
{
    CDom* dom = This();
    // Without a current domain there is no database or event source to use, so the call does
    // nothing.
    if (!dom) return;
    va_list args;
    va_start(args, format);
    dom->AgentEventWriteAndLogV(eventLogId, agentEventId, format, args);
    va_end(args);
}

void CDom::DoLogAgentEventUtf8(unsigned eventLogId, unsigned agentEventId, const char* format, ...)
{
    // Read before anything else, since This() may already change it.
    const int sysError = errno;
    CDom* dom = This();
    if (!dom) return;
    va_list args;
    va_start(args, format);
    const wxString message = FormatUtf8V(format, args);
    va_end(args);
    dom->AgentEventWriteAndLogText(eventLogId, agentEventId, message, sysError);
}

void CDom::LogAgentEvent(unsigned eventLogId, unsigned agentEventId)
{
    // With an empty message the event-log entry has no strings, no error line is written, and the
    // agent event carries only its code and times.
    if (CDom* dom = This()) dom->AgentEventWriteAndLogText(eventLogId, agentEventId, wxString(), errno);
}

// Hands over the collected events and forgets them; the caller owns the returned list. On null
// nothing was taken, and a later call can still get the events.
CAgentEvents* CDom::GetAgentEvents(int& code, wxString& message)
{
    code = 200;
    message.clear();
    DomSettingsDb& s = Settings(*Body());
    std::lock_guard<std::recursive_mutex> g(s.lock);
    if (!SettingsDbOpenHaveLock(*Body(), &code, &message)) return nullptr;
    std::unique_ptr<CAgentEvents> list(new CAgentEvents);
    try {
        // Reading and deleting form one exclusive transaction, so no other connection can add an
        // event between them that would be deleted unread.
        s.db.Begin(WXSQLITE_TRANSACTION_EXCLUSIVE);
        try {
            wxSQLite3ResultSet rows = s.db.ExecuteQuery(wxString::Format(
                "select * from [%s] order by [%s];", CAgentEvents::ElementName(), L"jTime"));
            list->SQLLoad(rows);
            rows.Finalize();
            s.db.ExecuteUpdate(wxString::Format("delete from [%s];", CAgentEvents::ElementName()));
            s.db.Commit();
        } catch (const wxSQLite3Exception&) {
            try {
                s.db.Rollback();  // the stored events stay for the next call
            } catch (const wxSQLite3Exception&) {
            }
            // Passed to the outer handler, which reports it and fills code and message after the
            // rollback.
            throw;
        }
    } catch (const wxSQLite3Exception& e) {
        code = 550;
        message = e.GetMessage();
        Report(*Body(), e);
        return nullptr;
    }
    // The waiting events are taken only once the commit has succeeded, so a failure leaves them in
    // place. They follow the stored ones and are not sorted in by time.
    std::lock_guard<std::mutex> p(s.pendingLock);
    XMLObjectPtrList& waiting = s.pending.Children();
    waiting.DeleteContents(false);  // the records move to the list
    while (XMLObjectPtrList::compatibility_iterator node = waiting.GetFirst()) {
        list->Children().Append(node->GetData());
        waiting.Erase(node);  // moved, not deleted
    }
    return list.release();
}

uint64_t CDom::DroppedAgentEvents() const
{
    DomSettingsDb& s = Body()->Stores().settings;
    std::lock_guard<std::mutex> p(s.pendingLock);
    // Counts the events lost to a full waiting list; collecting the events does not reset it.
    return s.dropped;
}

// Counts only the events held in memory, not those already stored in the table.
size_t CDom::PendingAgentEvents() const
{
    DomSettingsDb& s = Body()->Stores().settings;
    std::lock_guard<std::mutex> p(s.pendingLock);
    return s.pending.Children().GetCount();
}

} // namespace VykCore
