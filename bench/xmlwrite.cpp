// Writing, copying and storing records, each beside an anchor in the same run:
//   ToXML of a 1 MiB record tree   beside  the same bytes built with a plain std::string
//   CopyFrom of that tree          beside  printing it and parsing the text into a record
//   10,000 records through the SQLite mapping  beside  a raw prepared-statement loop
//   (both in one transaction on the same database file).
#include <benchmark/benchmark.h>
#include "BenchMain.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <wx/mstream.h>
#include <wx/wxsqlite3.h>
// After wxSQLite3, whose names the engine's macros would replace.
#include <sqlite3.h>

#include "xml/XMLObject.h"
#include "xml/XMLWriter.h"

using namespace VykCore;

namespace {

// Attributes are bound to members by address, and the same addresses later name them in
// SetAttributeNull. The attribute names double as the column names in kCreate, so a new attribute
// also needs a column there, a field in Plain, a value in Fill and a branch in BuildPlain.
class Rec : public XMLObject {
public:
    Rec()
    {
        AddAttribute(L"id", &id, 0, true);
        AddAttribute(L"name", &name, false);
        AddAttribute(L"path", &path, false);
        AddAttribute(L"count", &count);
        AddAttribute(L"size", &size);
        AddAttribute(L"enabled", &enabled);
        AddAttribute(L"password", &password);
        AddAttribute(L"tags", &tags, L',');
        SetToDefaults();
    }
    const wchar_t* GetElementName() const override { return L"Rec"; }
    int id = 0;
    wxString name, path;
    int count = 0;
    long long size = 0;
    bool enabled = false;
    wxSecureString password;
    wxArrayString tags;
};

// The element names here are repeated as literals in BuildPlain, and "Recs" is also the table name
// in the SQL. Changing one alone makes the comparison in SetUp fail or leaves the inserts without
// their table.
class Recs : public XMLObjectList {
public:
    const wchar_t* GetElementName() const override { return L"Recs"; }
    const wchar_t* ChildElementName() const override { return L"Rec"; }
    XMLObject* CreateListElement() const override { return new Rec; }
};

// Opens SetAttributeNull to the benchmark code. The records Fill works on are created as Access,
// which is what makes the casts in BM_SqlInsert valid; elements from CreateListElement are plain
// Rec objects and must not be cast so.
struct Access : Rec {
    using XMLObject::SetAttributeNull;
};

// The same values as UTF-8 for the anchors.
struct Plain {
    int id;
    std::string name, path;
    int count;
    long long size;
    bool enabled;
    std::string password;
    // Joined with a comma, the separator given for the tags attribute in Rec.
    std::string tags; // joined
};

Recs* g_tree = nullptr;
std::vector<Plain> g_plain;
// Filled in SetUp before the first BuildPlain, which would otherwise write records without
// attributes.
std::vector<std::string> g_order; // attribute names in table order
size_t g_bytes = 0;

// Gives r and p the same values, computed from i. For i = 1 they are id 2, name "record 1
// <plain>", count -4987, size 1000000007 and enabled false. From i = 3 on, size no longer fits in
// 32 bits. Name, path and password together contain all five characters that AppendEscaped
// replaces. The record must be fresh, because tags are appended to what it holds.
void Fill(Access& r, Plain& p, int i)
{
    p.id = i + 1;
    p.name = "record " + std::to_string(i) + " <" + (i % 3 ? "plain" : "a&b") + ">";
    p.path = "/var/lib/agent/files/" + std::to_string(i * 7919) + "/data \"q\".bin";
    p.count = i * 13 - 5000;
    p.size = 1000000007LL * i;
    p.enabled = i % 2 == 0;
    p.password = "pw-" + std::to_string(i) + "'&";
    p.tags = "alpha,beta," + std::to_string(i);
    r.id = p.id;
    r.name = wxString::FromUTF8(p.name.c_str());
    r.path = wxString::FromUTF8(p.path.c_str());
    r.count = p.count;
    r.size = p.size;
    r.enabled = p.enabled;
    r.password.assign(p.password.c_str());
    r.tags.Add(L"alpha");
    r.tags.Add(L"beta");
    r.tags.Add(wxString::Format("%d", i));
    // Assigning a member directly doesn't touch the attribute's null state, so each one is marked
    // as set here.
    for (void* m : std::initializer_list<void*>{&r.id, &r.name, &r.path, &r.count, &r.size, &r.enabled,
                                                &r.password, &r.tags})
        r.SetAttributeNull(m, false);
}

// The choice of entities has to match the XML writer exactly, since SetUp compares the two
// documents byte for byte.
void AppendEscaped(std::string& out, const std::string& s)
{
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c; break;
        }
    }
}

template <class T> void AppendNumber(std::string& out, T v)
{
    // The longest 64-bit value takes 20 characters with its sign, so to_chars can't run out of
    // room. It writes no terminator, hence the append up to r.ptr.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// The anchor writer: the same document from the plain values.
void BuildPlain(std::string& out)
{
    // The string's storage is reused from round to round, so after the first one the anchor hardly
    // pays for allocation.
    out.clear();
    out += "<Recs>\r\n";
    for (const Plain& p : g_plain) {
        out += "\t<Rec";
        // Going by g_order puts the attributes in the order in which the record visits them, which
        // need not be the order of registration. A name without a branch below comes out with an
        // empty value.
        for (const std::string& n : g_order) {
            out += ' ';
            out += n;
            out += "=\"";
            if (n == "id") AppendNumber(out, p.id);
            else if (n == "name") AppendEscaped(out, p.name);
            else if (n == "path") AppendEscaped(out, p.path);
            else if (n == "count") AppendNumber(out, p.count);
            else if (n == "size") AppendNumber(out, p.size);
            else if (n == "enabled") out += p.enabled ? "true" : "false";
            else if (n == "password") AppendEscaped(out, p.password);
            else if (n == "tags") AppendEscaped(out, p.tags);
            out += '"';
        }
        out += " />\r\n";
    }
    out += "</Recs>\r\n";
}

std::string Ours()
{
    XMLSecureBytes bytes;
    XMLSecureOutputStream out(bytes);
    g_tree->ToXML(static_cast<wxOutputStream&>(out), 0, false);
    return std::string(bytes.Data(), bytes.Size());
}

bool SetUp()
{
    g_tree = new Recs;
    Rec probe;
    // A default record is enough here, as only the attribute names are wanted.
    probe.VisitAttributes([](const wxString& n, const XMLAttribute&) {
        g_order.push_back(std::string(n.utf8_str()));
        return true;
    });
    // Records until the document holds 1 MiB.
    std::string text;
    // Records are added 256 at a time, and the text is then rebuilt from all of them to measure
    // it. The document therefore ends up past 1 MiB by less than one batch.
    for (int i = 0; text.size() < 1024 * 1024; ++i) {
        for (int j = 0; j < 256; ++j, ++i) {
            Access* r = new Access;
            g_plain.emplace_back();
            Fill(*r, g_plain.back(), i);
            g_tree->Children().Append(r);
        }
        BuildPlain(text);
    }
    g_bytes = text.size();
    const std::string ours = Ours();
    // The timings can be compared only if both writers produce the same bytes. A difference fails
    // the setup and prints the start of each document.
    if (ours != text) {
        std::fprintf(stderr, "anchor and writer differ (%zu / %zu bytes)\n%.600s\n----\n%.600s\n", ours.size(), text.size(), ours.c_str(), text.c_str());
        return false;
    }
    std::fprintf(stderr, "tree: %zu records, %zu bytes\n", g_plain.size(), g_bytes);
    return true;
}

void BM_ToXML(benchmark::State& state)
{
    XMLSecureBytes bytes;
    for (auto _ : state) {
        bytes.Clear();
        XMLSecureOutputStream out(bytes);
        g_tree->ToXML(static_cast<wxOutputStream&>(out), 0, false);
        benchmark::DoNotOptimize(bytes.Data());
    }
    // g_bytes was measured on the anchor's text, but SetUp has shown that the writer's output has
    // the same length.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_bytes));
}
BENCHMARK(BM_ToXML)->Unit(benchmark::kMillisecond);

void BM_ToXML_Anchor_StdString(benchmark::State& state)
{
    std::string out;
    for (auto _ : state) {
        BuildPlain(out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_bytes));
}
BENCHMARK(BM_ToXML_Anchor_StdString)->Unit(benchmark::kMillisecond);

void BM_CopyFrom(benchmark::State& state)
{
    // The target is reused, so from the second round on the time includes replacing the previous
    // copy. The check after the loop would also catch rounds piling up, because the count must
    // equal that of one tree.
    Recs target;
    for (auto _ : state) {
        target.CopyFrom(*g_tree);
        benchmark::DoNotOptimize(&target);
    }
    if (target.Children().size() != g_plain.size())
        state.SkipWithError("copy incomplete");
}
BENCHMARK(BM_CopyFrom)->Unit(benchmark::kMillisecond);

void BM_CopyFrom_Anchor_PrintParse(benchmark::State& state)
{
    Recs target;
    XMLSecureBytes bytes;
    for (auto _ : state) {
        bytes.Clear();
        {
            // The inner scope ends the output stream before its bytes are read back.
            XMLSecureOutputStream out(bytes);
            g_tree->ToXML(static_cast<wxOutputStream&>(out), 0, false);
        }
        // The stream reads the buffer in place, so bytes must stay unchanged until the parse is
        // over.
        wxMemoryInputStream in(bytes.Data(), bytes.Size());
        target.FromXML(in);
        benchmark::DoNotOptimize(&target);
    }
    if (target.Children().size() != g_plain.size())
        state.SkipWithError("parse incomplete");
}
BENCHMARK(BM_CopyFrom_Anchor_PrintParse)->Unit(benchmark::kMillisecond);

const int kRows = 10000;

std::string DbPath()
{
    // The initialiser runs once: mkstemp creates an empty file and writes its name into pattern.
    // Later calls return the same path, so both insert benchmarks and the removal in main work on
    // one file. SQLite takes an empty file as a new database.
    static std::string path = [] {
        char pattern[] = "/tmp/bench_xmlwrite_XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd >= 0)
            close(fd);
        return std::string(pattern);
    }();
    return path;
}

// IF NOT EXISTS lets each benchmark run this on the shared file, whichever comes first. An INTEGER
// PRIMARY KEY is SQLite's row id, so inserting NULL there makes the database assign one.
const char kCreate[] = "CREATE TABLE IF NOT EXISTS Recs (id INTEGER PRIMARY KEY, name TEXT, path TEXT, "
                       "count INTEGER, size INTEGER, enabled INTEGER, password TEXT, tags TEXT);";

void BM_SqlInsert(benchmark::State& state)
{
    wxSQLite3Database db;
    db.Open(wxString::FromUTF8(DbPath().c_str()));
    db.ExecuteUpdate(kCreate);
    Recs rows;
    for (int i = 0; i < kRows; ++i) {
        Access* r = new Access;
        Plain p;
        Fill(*r, p, i);
        r->SetAttributeNull(&r->id, true); // the row id is read back
        rows.Children().Append(r);
    }
    // One round first, so that both loops find the file grown to its size.
    db.Begin();
    rows.SQLInsert(db);
    db.Commit();
    for (auto _ : state) {
        state.PauseTiming();
        // Emptying the table and resetting the ids happen with the clock stopped; only the
        // transaction with its commit is timed.
        db.ExecuteUpdate("DELETE FROM Recs;");
        for (auto* c : rows.Children())
            static_cast<Access*>(c)->SetAttributeNull(&static_cast<Access*>(c)->id, true);
        state.ResumeTiming();
        db.Begin();
        const int n = rows.SQLInsert(db);
        db.Commit();
        if (n != kRows)
            state.SkipWithError("rows missing");
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SqlInsert)->Unit(benchmark::kMillisecond);

void BM_SqlInsert_Anchor_RawPrepared(benchmark::State& state)
{
    sqlite3* db = nullptr;
    if (sqlite3_open(DbPath().c_str(), &db) != SQLITE_OK) {
        state.SkipWithError("open");
        return;
    }
    sqlite3_exec(db, kCreate, nullptr, nullptr, nullptr);
    std::vector<Plain> plain(kRows);
    for (int i = 0; i < kRows; ++i) {
        // Fill needs a record to write to, but only the plain values are kept for this loop.
        Access r;
        Fill(r, plain[static_cast<size_t>(i)], i);
    }
    sqlite3_stmt* st = nullptr;
    // Compiled once, outside the timing. The column order here fixes the parameter numbers used
    // below, which start at 1.
    sqlite3_prepare_v2(db,
                       "INSERT INTO [Recs] (id,name,path,count,size,enabled,password,tags) VALUES (?,?,?,?,?,?,?,?);",
                       -1, &st, nullptr);
    long long last = 0;
    for (auto _ : state) {
        state.PauseTiming();
        sqlite3_exec(db, "DELETE FROM Recs;", nullptr, nullptr, nullptr);
        state.ResumeTiming();
        sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
        for (const Plain& p : plain) {
            // A statement that has been stepped must be reset before new values can be bound to
            // it.
            sqlite3_reset(st);
            sqlite3_clear_bindings(st);
            sqlite3_bind_null(st, 1);
            // SQLITE_TRANSIENT makes SQLite take its own copy of the text during the call.
            sqlite3_bind_text(st, 2, p.name.data(), static_cast<int>(p.name.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 3, p.path.data(), static_cast<int>(p.path.size()), SQLITE_TRANSIENT);
            sqlite3_bind_int(st, 4, p.count);
            sqlite3_bind_int64(st, 5, p.size);
            sqlite3_bind_int(st, 6, p.enabled ? 1 : 0);
            sqlite3_bind_text(st, 7, p.password.data(), static_cast<int>(p.password.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 8, p.tags.data(), static_cast<int>(p.tags.size()), SQLITE_TRANSIENT);
            if (sqlite3_step(st) != SQLITE_DONE)
                state.SkipWithError("step");
            // Reads the assigned id for each row, to match the mapping, which also reads it back.
            last = sqlite3_last_insert_rowid(db);
        }
        sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    }
    benchmark::DoNotOptimize(last);
    // The statement has to go first, since sqlite3_close refuses to close a connection that still
    // has one.
    sqlite3_finalize(st);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SqlInsert_Anchor_RawPrepared)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    const int rc = VykBench::RunBenchmarks(argc, argv, &SetUp);
    // Removal waits until the benchmarks are done with the database. If none of them used it, this
    // call to DbPath creates the file and it is deleted at once.
    std::remove(DbPath().c_str());
    return rc;
}
