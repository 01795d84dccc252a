// Records as SQLite rows; the sqlcipher shell reads what the mapping wrote.
#include <climits>
#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <wx/wxsqlite3.h>

#include "TestSupport.h"
#include "xml/XmlTestRecords.h"

using namespace XmlTest;
using namespace VykTest;

namespace {

// Copies the text out of the temporary buffer that utf8_str() returns, so the result outlives the
// expression.
std::string Utf8(const wxString& s)
{
    return std::string(s.utf8_str());
}

std::string Shell(const std::string& cmd, int* status) { return VykTest::CommandOutput(cmd, status); }

// The columns carry the attribute names of Kinds. INTEGER PRIMARY KEY makes id an alias of
// SQLite's row id, which is why an insert without a key can read the generated number back into
// the record.
const char kColumns[] = "(id INTEGER PRIMARY KEY, blob BLOB, flag INTEGER, plainFlag INTEGER, count INTEGER, "
                        "plainInt INTEGER, big INTEGER, name TEXT, always TEXT, secret TEXT, items TEXT)";

class KindsList : public XMLObjectList {
public:
    const wchar_t* GetElementName() const override { return L"Kindss"; }
    const wchar_t* ChildElementName() const override { return L"Kinds"; }
    XMLObject* CreateListElement() const override { return new Kinds; }
};

// A record whose element name would end the bracket around its table.
class Hostile : public XMLObject {
public:
    // Only the pointer is kept, so the name must outlive the record; the tests pass string
    // literals. The last argument of AddAttribute() marks id as the primary key.
    explicit Hostile(const wchar_t* element) : m_element(element) { AddAttribute(L"id", &id, 0, true); }
    const wchar_t* GetElementName() const override { return m_element; }
    int id = 0;

private:
    const wchar_t* m_element;
};

// A column named after an SQL word.
class Worded : public XMLObject {
public:
    Worded()
    {
        AddAttribute(L"id", &id, 0, true);
        AddAttribute(L"order", &order, 0);
    }
    const wchar_t* GetElementName() const override { return L"Worded"; }
    int id = 0;
    int order = 0;
};

class SqlTest : public ::testing::Test {
protected:
    // Gives each test its own database file with an empty Kindss table, the element name Kinds
    // plus an "s". The assertion stops the setup before a file could be opened under an empty
    // folder path.
    void SetUp() override
    {
        ASSERT_FALSE(dir.Path().empty());
        path = dir.Path() + "/records.db";
        db.Open(wxString::FromUTF8(path.c_str()));
        db.ExecuteUpdate(wxString("CREATE TABLE Kindss ") + kColumns + ";");
    }
    void TearDown() override
    {
        // A test may have closed the database already, as the one using the sqlcipher shell does.
        if (db.IsOpen())
            db.Close();
    }
    // The table name goes into the statement as it is, which allows "aux.Kindss" but means that
    // callers must pass fixed names only.
    int Rows(const char* table = "Kindss")
    {
        return db.ExecuteScalar(wxString::Format("SELECT count(*) FROM %s;", table));
    }

    // Members are destroyed in reverse order, so the database object goes before the folder that
    // holds its file.
    TempFolder dir;
    std::string path;
    wxSQLite3Database db;
};

// Joins the attribute names with commas in the record's own visiting order, so expected statements
// need not repeat that order by hand. With skipKey the primary key is left out: a Worded record
// gives "order" alone.
std::string Order(const XMLObject& o, bool skipKey)
{
    std::string names;
    o.VisitAttributes([&](const wxString& n, const XMLAttribute& a) {
        if (!(skipKey && a.Has(XMLAttribute::PrimaryKey))) {
            if (!names.empty())
                names += ",";
            names += Utf8(n);
        }
        return true;
    });
    return names;
}

// The null-setter of every member.
struct KindsAccess : Kinds {
    using XMLObject::SetAttributeNull;
};
// The using-declaration makes the inherited setter callable from a test.
struct OptionsAccess : Options {
    using XMLObject::SetAttributeNull;
};

// Gives every attribute except id a value that is easily damaged on its way through SQL. Members
// assigned directly need SetAttributeNull(..., false) afterwards, because a plain assignment
// cannot tell the record that the attribute now has a value. The id stays unset so that the insert
// generates it.
void Fill(KindsAccess& k)
{
    wxMemoryBuffer b;
    // The length is passed explicitly because the data begins with a zero byte, which would end a
    // C string at once.
    b.AppendData("\0\x01\xff", 3);
    k.SetBlob(b);
    k.SetFlag(false);
    k.plainFlag = true;
    k.SetAttributeNull(&k.plainFlag, false);
    k.SetCount(INT_MIN);
    k.plainInt = 7;
    k.SetAttributeNull(&k.plainInt, false);
    k.SetBig(LLONG_MIN);
    // The quote and the statement after it would do damage if the value were pasted into the SQL
    // text; as a bound value they are plain characters. The final character needs four bytes in
    // UTF-8 and tests the conversion both ways.
    k.SetName(L"'); DROP TABLE Kindss; --\U0001F600");
    k.always = L"a";
    k.SetAttributeNull(&k.always, false);
    k.SetSecret(L"se'cr\"et");
    wxArrayString items;
    items.Add(L"x");
    items.Add(L"y z");
    k.SetItems(items);
}

} // namespace


TEST_F(SqlTest, StatementTexts)
{
    Kinds k;
    const std::string cols = Order(k, false);
    std::string marks;
    // One mark for each of the eleven columns, with a comma before all but the first.
    for (size_t i = 0; i < 11; ++i)
        marks += i ? ",?" : "?";
    EXPECT_EQ(Utf8(k.GetSQLInsertStatement()), "INSERT INTO [Kindss] (" + cols + ") VALUES (" + marks + ");");
    std::string sets;
    // The added comma gives the last name its "=?" as well: "a,b," becomes "a=?,b=?,". The
    // trailing comma is then removed.
    for (char c : Order(k, true) + ",")
        sets += c == ',' ? std::string("=?,") : std::string(1, c);
    sets.pop_back();
    EXPECT_EQ(Utf8(k.GetSQLUpdateStatement()), "UPDATE [Kindss] SET " + sets + " WHERE [id]=?;");
    EXPECT_EQ(Utf8(k.GetSQLDeleteStatement(L"aux")), "DELETE FROM [aux].[Kindss] WHERE id=?;");
    EXPECT_EQ(Utf8(k.GetSQLLoadStatement()), "SELECT * FROM [Kindss] WHERE id=?;");
    Worded w;
    EXPECT_NE(Utf8(w.GetSQLInsertStatement()).find("[order]"), std::string::npos);
    EXPECT_NE(Utf8(w.GetSQLUpdateStatement()).find("[order]=?"), std::string::npos);
}

TEST_F(SqlTest, WithoutPrimaryKey)
{
    db.ExecuteUpdate("CREATE TABLE Optionss (level INTEGER);");
    OptionsAccess o;
    // The level is assigned directly, so it has to be marked as not null before the insert can
    // store 4.
    o.level = 4;
    o.SetAttributeNull(&o.level, false);
    EXPECT_EQ(o.SQLInsert(db, nullptr), 1);
    EXPECT_EQ(db.ExecuteScalar("SELECT level FROM Optionss;"), 4);
    // Covers both the functions that only build a statement and those that run one; each has to
    // fail with the same message as its counterpart.
    struct {
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {[&] { o.GetSQLDeleteStatement(); }, "Deletes require a primary key"},
        {[&] { o.GetSQLUpdateStatement(); }, "Updates require a primary key"},
        {[&] { o.GetSQLLoadStatement(); }, "GetSQLLoadStatement() require a primary key"},
        {[&] { o.SQLUpdate(db, nullptr); }, "Updates require a primary key"},
        {[&] { o.SQLLoad(db, nullptr); }, "GetSQLLoadStatement() require a primary key"},
        {[&] { o.SQLDelete(db, nullptr); }, "Deletes require a primary key"},
    };
    for (auto& c : cases) {
        try {
            c.call();
            // Records the failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << "no exception for " << c.message;
        } catch (const wxSQLite3Exception& e) {
            // These refusals carry -1, which is not an SQLite result code, so an error reported by
            // SQLite itself would not pass here.
            EXPECT_EQ(e.GetExtendedErrorCode(), -1);
            EXPECT_NE(Utf8(e.GetMessage()).find(c.message), std::string::npos) << Utf8(e.GetMessage());
        }
    }
}

TEST_F(SqlTest, HostilePrefixesAndTableNamesAreRefused)
{
    db.ExecuteUpdate("ATTACH DATABASE ':memory:' AS aux;");
    db.ExecuteUpdate(wxString("CREATE TABLE aux.Kindss ") + kColumns + ";");
    Kinds k;
    k.SetID(1);
    // A plain identifier is accepted as prefix, and the row lands in the attached database only.
    EXPECT_EQ(k.SQLInsert(db, L"aux"), 1);
    EXPECT_EQ(Rows("aux.Kindss"), 1);
    EXPECT_EQ(Rows(), 0);
    // Refused are names that start with a digit or contain a space, dot, quote, bracket, semicolon
    // or non-ASCII letter. Leaving the prefix out is done with nullptr.
    const wchar_t* prefixes[] = {L"aux; DROP TABLE Kindss; --", L"aux]", L"1aux", L"", L"main.aux", L"a b",
                                 L"aux\"", L"[aux]", L"\u00e9"};
    for (const wchar_t* p : prefixes) {
        SCOPED_TRACE(Utf8(p));
        // Each operation has its own try block, so the exception from one does not skip the
        // others.
        for (int op = 0; op < 4; ++op) {
            try {
                switch (op) {
                case 0: k.SQLInsert(db, p); break;
                case 1: k.SQLUpdate(db, p); break;
                case 2: k.SQLDelete(db, p); break;
                case 3: k.SQLLoad(db, p); break;
                }
                ADD_FAILURE() << "accepted, op " << op;
            } catch (const wxSQLite3Exception& e) {
                EXPECT_EQ(e.GetExtendedErrorCode(), -1);
            }
        }
    }
    // A closing bracket would end the quoted name early: "x]" would become [x]s], leaving the rest
    // to be read as SQL.
    const wchar_t* tables[] = {L"Kinds]; DROP TABLE Kindss; --", L"x]"};
    for (const wchar_t* t : tables) {
        Hostile h(t);
        EXPECT_THROW(h.GetSQLInsertStatement(), wxSQLite3Exception);
        EXPECT_THROW(h.SQLInsert(db, nullptr), wxSQLite3Exception);
        EXPECT_THROW(h.SQLDelete(db, nullptr), wxSQLite3Exception);
    }
    // A name with a space is quoted, not refused.
    Hostile spaced(L"My Record");
    EXPECT_EQ(Utf8(spaced.GetSQLDeleteStatement()), "DELETE FROM [My Records] WHERE id=?;");
    // The record still has id 1, so a delete that had slipped through to aux would have removed
    // the row counted here.
    EXPECT_TRUE(db.TableExists("Kindss"));
    EXPECT_EQ(Rows("aux.Kindss"), 1);
}

TEST_F(SqlTest, InsertReadsRowIdAndLoadsEveryKind)
{
    KindsAccess k;
    Fill(k);
    // The return value is the number of rows written. The generated row id is stored in the
    // record, so the next insert into this table gives 2.
    EXPECT_EQ(k.SQLInsert(db, nullptr), 1);
    EXPECT_EQ(k.id, 1);
    KindsAccess second;
    second.SetName(L"second");
    EXPECT_EQ(second.SQLInsert(db, nullptr), 1);
    EXPECT_EQ(second.id, 2);
    // a key that was set is bound
    KindsAccess given;
    given.SetID(40);
    given.SQLInsert(db, nullptr);
    EXPECT_EQ(db.ExecuteScalar("SELECT count(*) FROM Kindss WHERE id=40;"), 1);

    Kinds loaded;
    // The key is all that a load needs beforehand; the other attributes are filled from the row it
    // finds.
    loaded.SetID(1);
    ASSERT_TRUE(loaded.SQLLoad(db, nullptr));
    EXPECT_EQ(Utf8(loaded.name), Utf8(k.name));
    EXPECT_EQ(Hex(loaded.blob), "0001ff");
    EXPECT_FALSE(loaded.flag);
    EXPECT_TRUE(loaded.HasFlag());
    EXPECT_TRUE(loaded.plainFlag);
    EXPECT_EQ(loaded.count, INT_MIN);
    EXPECT_EQ(loaded.plainInt, 7);
    EXPECT_EQ(loaded.big, LLONG_MIN);
    EXPECT_EQ(Utf8(loaded.always), "a");
    char* clear = nullptr;
    size_t len = 0;
    // Hands out an unprotected copy that the caller must release. The length excludes the
    // terminator, hence the len + 1 when freeing it.
    loaded.secret.getContentsUtf8(clear, len);
    EXPECT_EQ(std::string(clear ? clear : "", len), "se'cr\"et");
    wxSecureString::FreeContents(clear, len + 1);
    ASSERT_EQ(loaded.items.size(), 2u);
    EXPECT_EQ(Utf8(loaded.items[1]), " y z"); // the list text keeps the space after the separator
    EXPECT_TRUE(db.TableExists("Kindss"));
}

TEST_F(SqlTest, SqlcipherShellReadsTheRows)
{
    KindsAccess k;
    Fill(k);
    k.SQLInsert(db, nullptr);
    // Closes the connection first, so the shell reads what is in the file and not state held by
    // this process.
    db.Close();
    int status = 0;
    // The typeof() columns show that the numbers were bound as integers and not as text, which the
    // printed digits alone could not tell.
    const std::string out = Shell("sqlcipher -separator '|' '" + path +
                                      "' \"SELECT id, hex(blob), flag, plainFlag, count, plainInt, big, name, always, "
                                      "secret, items, typeof(count), typeof(big) FROM Kindss;\"",
                                  &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "1|0001FF|0|1|-2147483648|7|-9223372036854775808|'); DROP TABLE Kindss; --\xF0\x9F\x98\x80|a|"
                   "se'cr\"et|x, y z|integer|integer\n");
}

TEST_F(SqlTest, EmptyBufferAndSecretAreNull)
{
    KindsAccess k;
    // Both attributes are marked as having a value while their contents are empty. The insert goes
    // by the contents and writes NULL, so after loading the record reports neither as present.
    k.SetAttributeNull(&k.blob, false);
    k.SetAttributeNull(&k.secret, false);
    k.SQLInsert(db, nullptr);
    EXPECT_EQ(db.ExecuteScalar("SELECT count(*) FROM Kindss WHERE blob IS NULL AND secret IS NULL;"), 1);
    Kinds loaded;
    loaded.SetID(k.id);
    ASSERT_TRUE(loaded.SQLLoad(db, nullptr));
    EXPECT_EQ(loaded.blob.GetDataLen(), 0u);
    EXPECT_FALSE(loaded.HasBlob());
    EXPECT_FALSE(loaded.HasSecret());
    EXPECT_TRUE(loaded.HasID());
}

TEST_F(SqlTest, UpdateDeleteAndMissingRow)
{
    Kinds k;
    k.SetName(L"before");
    k.SQLInsert(db, nullptr);
    // The insert has filled in the id, so the same record can now address its row for the update
    // and the delete.
    k.SetName(L"after");
    k.SetCount(3);
    EXPECT_EQ(k.SQLUpdate(db, nullptr), 1);
    Kinds loaded;
    loaded.SetID(k.id);
    ASSERT_TRUE(loaded.SQLLoad(db, nullptr));
    EXPECT_EQ(Utf8(loaded.name), "after");
    EXPECT_EQ(loaded.count, 3);
    EXPECT_EQ(k.SQLDelete(db, nullptr), 1);
    EXPECT_EQ(Rows(), 0);
    // No row: false, and the record at its defaults (not a row of defaults taken as found).
    Kinds missing;
    // The deleted record keeps its id, which makes it a key known to have no row. The stale name
    // shows whether the failed load really resets the record.
    missing.SetID(k.id);
    missing.SetName(L"stale");
    EXPECT_FALSE(missing.SQLLoad(db, nullptr));
    EXPECT_TRUE(missing.name.empty());
    EXPECT_FALSE(missing.HasID());
    // Deleting a missing row is no error; it reports zero rows.
    EXPECT_EQ(k.SQLDelete(db, nullptr), 0);
}

TEST_F(SqlTest, NullsAndWrongColumnTypes)
{
    // All columns but the key are NULL. Loading gives those attributes their defaults, such as 16
    // for count and -1 for big, and HasCount() stays false.
    db.ExecuteUpdate("INSERT INTO Kindss (id) VALUES (5);");
    Kinds k;
    k.SetID(5);
    ASSERT_TRUE(k.SQLLoad(db, nullptr));
    EXPECT_EQ(k.count, 16);
    EXPECT_FALSE(k.HasCount());
    EXPECT_EQ(k.big, -1);
    EXPECT_TRUE(k.name.empty());
    EXPECT_TRUE(k.HasID());

    // SQLite keeps these values in their own type: 'abc' and 1.5 have no lossless integer form,
    // and blobs are not converted. 4294967296 is a proper integer but is 2^32, one more than 32
    // bits can hold, and would be cut to 0.
    struct Case {
        const char* set;
        const char* logged;
    } cases[] = {
        {"count='abc'", "column 'count' holds a text value"},
        {"big=1.5", "column 'big' holds a real value"},
        {"plainInt=4294967296", "column 'plainInt' holds a integer value"},
        {"flag=x'01'", "column 'flag' holds a blob value"},
        {"name=x'00ff'", "column 'name' holds a blob value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set);
        // Clears the previous case's row, since inserting id 5 again would break the primary key.
        db.ExecuteUpdate("DELETE FROM Kindss;");
        db.ExecuteUpdate(wxString::Format("INSERT INTO Kindss (id) VALUES (5); UPDATE Kindss SET %s;", c.set));
        db.ExecuteUpdate(wxString::Format("UPDATE Kindss SET %s;", c.set));
        CLogCapture log;
        Kinds bad;
        bad.SetID(5);
        // One unusable column fails the whole load, and the log names that column and the type
        // found.
        EXPECT_FALSE(bad.SQLLoad(db, nullptr));
        EXPECT_TRUE(Logged(log, c.logged)) << LogText(log);
    }
    // An integral real is an integer.
    db.ExecuteUpdate("DELETE FROM Kindss; INSERT INTO Kindss (id, big) VALUES (5, 2.0);");
    // The INTEGER column turns 2.0 into 2 on storing, whereas 1.5 above has to stay a real.
    Kinds real;
    real.SetID(5);
    EXPECT_TRUE(real.SQLLoad(db, nullptr));
    EXPECT_EQ(real.big, 2);
}

// A 32-bit key cannot hold a larger row id: it is not given a cut-off value.
TEST_F(SqlTest, RowIdBeyondIntKeyIsNotCut)
{
    // The key is 2^32 + 5, so SQLite generates 2^32 + 6 for the next row. Cut to 32 bits that
    // would be 6, the key of a different row; the record keeps 0, although the insert itself
    // succeeds.
    db.ExecuteUpdate("INSERT INTO Kindss (id) VALUES (4294967301);");
    Kinds k;
    CLogCapture log;
    EXPECT_EQ(k.SQLInsert(db, nullptr), 1);
    EXPECT_EQ(k.id, 0);
    EXPECT_TRUE(Logged(log, "row id 4294967302 does not fit the 32-bit key 'id'")) << LogText(log);
}

TEST_F(SqlTest, Lists)
{
    KindsList list;
    // An empty list touches no rows, and loading from an empty table counts as success.
    EXPECT_EQ(list.SQLInsert(db), 0);
    EXPECT_EQ(list.SQLUpdate(db), 0);
    EXPECT_EQ(list.SQLDelete(db), 0);
    EXPECT_TRUE(list.SQLLoad(db));
    EXPECT_TRUE(list.Children().empty());
    for (const wchar_t* n : {L"a", L"b", L"c"}) {
        Kinds* k = new Kinds;
        k->SetName(n);
        list.Children().Append(k);
    }
    // The list returns the total over its children, and each child receives its own generated id.
    EXPECT_EQ(list.SQLInsert(db), 3);
    EXPECT_EQ(static_cast<Kinds*>(list.Children()[2])->id, 3);
    static_cast<Kinds*>(list.Children()[1])->SetCount(9);
    // The update writes all three children, not just the changed one, so it returns 3.
    EXPECT_EQ(list.SQLUpdate(db), 3);
    KindsList loaded;
    ASSERT_TRUE(loaded.SQLLoad(db));
    ASSERT_EQ(loaded.Children().size(), 3u);
    EXPECT_EQ(Utf8(static_cast<Kinds*>(loaded.Children()[0])->name), "a");
    EXPECT_EQ(Utf8(static_cast<Kinds*>(loaded.Children()[2])->name), "c");
    EXPECT_EQ(static_cast<Kinds*>(loaded.Children()[1])->count, 9);
    // The table holds three rows, so a limit of two makes the load fail with a logged message
    // instead of quietly returning part of the table.
    loaded.SetChildLimit(2);
    CLogCapture log;
    EXPECT_FALSE(loaded.SQLLoad(db));
    EXPECT_TRUE(Logged(log, "XMLObjectList::SQLLoad() - Too many child elements encountered."));
    EXPECT_EQ(list.SQLDelete(db), 3);
    EXPECT_EQ(Rows(), 0);
}

// The table lacks the level column that Options declares. Unlike a NULL, which loads as the
// default, an absent column raises an exception that reaches the caller.
TEST_F(SqlTest, MissingColumnPropagates)
{
    db.ExecuteUpdate("CREATE TABLE Optionss (other INTEGER);");
    db.ExecuteUpdate("INSERT INTO Optionss VALUES (1);");
    wxSQLite3ResultSet rows = db.ExecuteQuery("SELECT * FROM Optionss;");
    Options o;
    EXPECT_THROW(o.SQLLoad(rows), wxSQLite3Exception);
}
