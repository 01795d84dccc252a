// Records as rows of SQLite tables: the table is the element name plus "s", a column per
// attribute, every value a bound parameter.
#include <climits>
#include <cmath>
#include <cstring>
#include <cwctype>

#include <wx/wxsqlite3.h>
#include <openssl/crypto.h>

#include "common/StringUtil.h"
#include "logging/Log.h"
#include "xml/XMLObject.h"
#include "xml/XMLWriter.h"

namespace VykCore {

namespace {

// Words SQLite reserves; a column of such a name is quoted.
const char* const kKeywords[] = {
    "ABORT", "ACTION", "ADD", "AFTER", "ALL", "ALTER", "ANALYZE", "AND", "AS", "ASC", "ATTACH", "AUTOINCREMENT",
    "BEFORE", "BEGIN", "BETWEEN", "BY", "CASCADE", "CASE", "CAST", "CHECK", "COLLATE", "COLUMN", "COMMIT",
    "CONFLICT", "CONSTRAINT", "CREATE", "CROSS", "CURRENT", "CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP",
    "DATABASE", "DEFAULT", "DEFERRABLE", "DEFERRED", "DELETE", "DESC", "DETACH", "DISTINCT", "DO", "DROP", "EACH",
    "ELSE", "END", "ESCAPE", "EXCEPT", "EXCLUDE", "EXCLUSIVE", "EXISTS", "EXPLAIN", "FAIL", "FILTER", "FIRST",
    "FOLLOWING", "FOR", "FOREIGN", "FROM", "FULL", "GENERATED", "GLOB", "GROUP", "GROUPS", "HAVING", "IF",
    "IGNORE", "IMMEDIATE", "IN", "INDEX", "INDEXED", "INITIALLY", "INNER", "INSERT", "INSTEAD", "INTERSECT",
    "INTO", "IS", "ISNULL", "JOIN", "KEY", "LAST", "LEFT", "LIKE", "LIMIT", "MATCH", "MATERIALIZED", "NATURAL",
    "NO", "NOT", "NOTHING", "NOTNULL", "NULL", "NULLS", "OF", "OFFSET", "ON", "OR", "ORDER", "OTHERS", "OUTER",
    "OVER", "PARTITION", "PLAN", "PRAGMA", "PRECEDING", "PRIMARY", "QUERY", "RAISE", "RANGE", "RECURSIVE",
    "REFERENCES", "REGEXP", "REINDEX", "RELEASE", "RENAME", "REPLACE", "RESTRICT", "RETURNING", "RIGHT",
    "ROLLBACK", "ROW", "ROWS", "SAVEPOINT", "SELECT", "SET", "TABLE", "TEMP", "TEMPORARY", "THEN", "TIES", "TO",
    "TRANSACTION", "TRIGGER", "UNBOUNDED", "UNION", "UNIQUE", "UPDATE", "USING", "VACUUM", "VALUES", "VIEW",
    "VIRTUAL", "WHEN", "WHERE", "WINDOW", "WITH", "WITHOUT",
};

// Keywords count in any case, so the name is upper-cased before an exact comparison: "Order"
// becomes "ORDER" and is found, "Orders" is not. New entries in the table must be in upper case to
// match.
bool IsKeyword(const wxString& name)
{
    const wxString upper = name.Upper();
    for (const char* k : kKeywords)
        if (upper == k)
            return true;
    return false;
}

// Letters, digits and "_", not starting with a digit (ASCII only).
bool IsIdentifier(const wxString& name)
{
    // An empty name has no first character to test and is refused, which also makes an empty
    // database prefix an error in QualifiedTable.
    if (name.empty())
        return false;
    for (size_t i = 0; i < name.length(); ++i) {
        const wxUniChar c = name[i];
        // The ranges are plain ASCII and do not depend on the locale, so a name with an accented
        // letter is not an identifier and Column puts it in brackets.
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        const bool digit = c >= '0' && c <= '9';
        // A digit counts from the second position on: "a1" passes, "1a" does not.
        if (!letter && !(digit && i > 0))
            return false;
    }
    return true;
}

// Problems found while building or binding a statement are raised as wxSQLite3Exception, so a
// caller handles them in the same place as errors from the database. Code -1 goes with each of
// them.
[[noreturn]] void Throw(const wxString& message)
{
    throw wxSQLite3Exception(-1, message);
}

// A name in square brackets; names that brackets cannot enclose are refused.
wxString Bracketed(const wxString& name, const char* what)
{
    // Square brackets have no escape for "]": a name holding one would end the quoting early and
    // its rest would be read as SQL. A NUL could cut the statement short. The message shows at
    // most 64 characters of the name.
    if (name.empty() || name.find(L']') != wxString::npos || name.find(L'\0') != wxString::npos)
        Throw(wxString::Format("Invalid %s name '%.64s'", what, name));
    return L"[" + name + L"]";
}

// A column as written in the statements: as it stands when it is a plain identifier that
// SQLite does not reserve, in brackets otherwise.
wxString Column(const wxString& name)
{
    // For example id stays id, while order becomes [order] and "my col" becomes [my col].
    if (IsIdentifier(name) && !IsKeyword(name))
        return name;
    return Bracketed(name, "column");
}

// "[prefix]." + "[table]" with the prefix checked.
wxString QualifiedTable(const wchar_t* prefix, const wxString& table)
{
    wxString text;
    // Null means no prefix, an empty string does not: null with "Cards" gives [Cards], "main"
    // gives [main].[Cards], and "" throws because it is not an identifier.
    if (prefix) {
        const wxString p(prefix);
        if (!IsIdentifier(p))
            Throw(wxString::Format("Invalid database prefix '%.64s'", p));
        text << L"[" << p << L"].";
    }
    text << Bracketed(table, "table");
    return text;
}

// A record of element "Card" belongs to the table [Cards]. XMLObjectList::SQLLoad uses the list's
// element name as the table without adding an "s", so a list that reads these rows has to be named
// "Cards".
wxString TableOf(const XMLObject& o, const wchar_t* prefix)
{
    return QualifiedTable(prefix, wxString(o.GetElementName()) + L"s");
}

// The first (or last) primary-key attribute; false when there is none.
bool FindKey(const XMLObject& o, bool last, wxString& name, XMLAttribute& key)
{
    // The visitor returns true to go on and false to stop, so returning `last` either ends the
    // walk at the first key or lets each later key overwrite the one before. key is a copy, but
    // its m_member still points into the object, so it must not outlive o. name and key stay
    // untouched when there is no key.
    bool found = false;
    o.VisitAttributes([&](const wxString& n, const XMLAttribute& a) {
        if (!a.Has(XMLAttribute::PrimaryKey))
            return true;
        name = n;
        key = a;
        found = true;
        return last;
    });
    return found;
}

// Binds text from its UTF-8 bytes (SQLite copies them); scratch is reused between binds.
void BindText(wxSQLite3Statement& st, int pos, const wxString& text, std::string& scratch)
{
    scratch.clear();
    AppendUtf8(scratch, text);
    st.Bind(pos, scratch.c_str());
}

// Binds a value attribute; false for an unknown kind (left unbound, so NULL).
bool BindValue(wxSQLite3Statement& st, int pos, const XMLAttribute& a, std::string& scratch)
{
    // The Null flag wins over whatever the member holds. SQLInsert relies on this to leave the
    // choice of a key to SQLite.
    if (a.Has(XMLAttribute::Null)) {
        st.BindNull(pos);
        return true;
    }
    switch (a.m_type) {
    case PT_MemoryBuffer: {
        const wxMemoryBuffer& b = *static_cast<const wxMemoryBuffer*>(a.m_member);
        // An empty buffer is stored as NULL, and SQLLoad leaves the attribute of a NULL column at
        // its default.
        if (b.GetDataLen() == 0)
            st.BindNull(pos);
        else
            st.Bind(pos, b);
        return true;
    }
    case PT_Bool: st.BindBool(pos, *static_cast<const bool*>(a.m_member)); return true;
    case PT_Int: st.Bind(pos, *static_cast<const int*>(a.m_member)); return true;
    case PT_Int64: st.Bind(pos, wxLongLong(*static_cast<const long long*>(a.m_member))); return true;
    case PT_String: BindText(st, pos, *static_cast<const wxString*>(a.m_member), scratch); return true;
    case PT_SecureString: {
        const wxSecureString& s = *static_cast<const wxSecureString*>(a.m_member);
        char* clear = nullptr;
        size_t len = 0;
        if (!s.IsEmpty())
            s.getContentsUtf8(clear, len);
        // An empty secret leaves clear null and is stored as NULL, unlike an empty PT_String,
        // which is bound as empty text.
        if (!clear) {
            st.BindNull(pos);
            return true;
        }
        // Bound from the clear bytes themselves (SQLite takes its own copy), then wiped.
        try {
            st.Bind(pos, static_cast<const char*>(clear));
        } catch (...) {
            // Bind may throw, so the clear bytes are wiped and released on this path too before
            // the exception travels on.
            OPENSSL_cleanse(clear, len);
            wxSecureString::FreeContents(clear, len + 1);
            throw;
        }
        OPENSSL_cleanse(clear, len);
        wxSecureString::FreeContents(clear, len + 1);
        return true;
    }
    case PT_StringArray: {
        // The text of Print: the items joined by the separator and a space.
        const wxArrayString& items = *static_cast<const wxArrayString*>(a.m_member);
        scratch.clear();
        for (size_t i = 0; i < items.size(); ++i) {
            // The test looks at the text so far and not at the index. With ";" the items "a", "",
            // "b" give "a; ; b", but an empty first item leaves no separator: "", "a" gives "a".
            if (!scratch.empty()) {
                // An ASCII separator is its own UTF-8 byte; a wider one has to be encoded.
                if (static_cast<uint32_t>(a.m_default.separator) < 0x80)
                    scratch += static_cast<char>(a.m_default.separator);
                else
                    AppendUtf8(scratch, wxString(a.m_default.separator));
                scratch += ' ';
            }
            AppendUtf8(scratch, items[i]);
        }
        st.Bind(pos, scratch.c_str());
        return true;
    }
    default:
        return false;
    }
}

// Names the stored type for the error message in SQLLoad.
const char* TypeName(int type)
{
    switch (type) {
    case WXSQLITE_INTEGER: return "integer";
    case WXSQLITE_FLOAT: return "real";
    case WXSQLITE_TEXT: return "text";
    case WXSQLITE_BLOB: return "blob";
    default: return "null";
    }
}

// Reads an integral column; false when the column holds no integer in range.
bool ReadInteger(wxSQLite3ResultSet& row, int col, long long lo, long long hi, long long& out)
{
    // SQLite gives a type to each value, not just to the column, so a whole number may arrive as a
    // float: 5.0 is read as 5, while 5.5 is refused. Text is refused even when it spells a number.
    const int type = row.GetColumnType(col);
    if (type == WXSQLITE_INTEGER) {
        out = row.GetInt64(col).GetValue();
    } else if (type == WXSQLITE_FLOAT) {
        const double d = row.GetDouble(col);
        // The upper bound is exclusive because 2^63 does not fit in a long long. Written as a
        // negated range test, the condition also refuses NaN. It has to come before the cast,
        // which is undefined for a value out of range.
        if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || std::floor(d) != d)
            return false;
        out = static_cast<long long>(d);
    } else {
        return false;
    }
    // out may already be set when the caller's range fails, so it counts only when the result is
    // true.
    return out >= lo && out <= hi;
}

} // namespace

// ---------------------------------------------------------------------------------
// Statement texts

wxString XMLObject::GetSQLInsertStatement(const wchar_t* prefix) const
{
    // Attributes id, name and order of element "Card" give INSERT INTO [Cards] (id,name,[order])
    // VALUES (?,?,?); The marks follow the order of VisitAttributes, and SQLInsert binds by
    // walking the attributes in that same order.
    wxString columns, marks;
    VisitAttributes([&](const wxString& name, const XMLAttribute&) {
        if (!columns.empty()) {
            columns += L',';
            marks += L',';
        }
        columns += Column(name);
        marks += L'?';
        return true;
    });
    return L"INSERT INTO " + TableOf(*this, prefix) + L" (" + columns + L") VALUES (" + marks + L");";
}

// With id as the key this gives UPDATE [Cards] SET name=?,[order]=? WHERE [id]=?; The last key
// attribute is the one in the WHERE clause. SQLUpdate must pick the same one, since it binds the
// SET values first and the key after them.
wxString XMLObject::GetSQLUpdateStatement(const wchar_t* prefix) const
{
    wxString keyName;
    XMLAttribute key;
    if (!FindKey(*this, true, keyName, key))
        Throw(L"Updates require a primary key");
    wxString sets;
    VisitAttributes([&](const wxString& name, const XMLAttribute& a) {
        if (a.Has(XMLAttribute::PrimaryKey) && name == keyName)
            return true;
        if (!sets.empty())
            sets += L',';
        sets << Column(name) << L"=?";
        return true;
    });
    return L"UPDATE " + TableOf(*this, prefix) + L" SET " + sets + L" WHERE " + Bracketed(keyName, "column") +
           L"=?;";
}

// The first key attribute selects the row, and SQLDelete binds the value of that same attribute at
// position 1.
wxString XMLObject::GetSQLDeleteStatement(const wchar_t* prefix) const
{
    wxString keyName;
    XMLAttribute key;
    if (!FindKey(*this, false, keyName, key))
        Throw(L"Deletes require a primary key");
    return L"DELETE FROM " + TableOf(*this, prefix) + L" WHERE " + Column(keyName) + L"=?;";
}

// SELECT * is enough because SQLLoad finds each column by name, so the order of the table's
// columns does not matter.
wxString XMLObject::GetSQLLoadStatement(const wchar_t* prefix) const
{
    wxString keyName;
    XMLAttribute key;
    if (!FindKey(*this, false, keyName, key))
        Throw(L"GetSQLLoadStatement() require a primary key");
    return L"SELECT * FROM " + TableOf(*this, prefix) + L" WHERE " + Column(keyName) + L"=?;";
}

// ---------------------------------------------------------------------------------
// One record

int XMLObject::SQLInsert(wxSQLite3Database& db, const wchar_t* prefix)
{
    // Prepares a statement for this one record. For many records, prepare once and use the other
    // overload, as XMLObjectList does.
    wxSQLite3Statement st = db.PrepareStatement(GetSQLInsertStatement(prefix));
    return SQLInsert(db, st);
}

// st must come from GetSQLInsertStatement of an object with the same attributes in the same order,
// since values are bound by position alone. It must also be prepared on db, or the row id read
// afterwards is that of another connection.
int XMLObject::SQLInsert(wxSQLite3Database& db, wxSQLite3Statement& st)
{
    // A reused statement keeps its old values; without this, an attribute of unknown kind would
    // store the value of the record before it.
    st.ClearBindings();
    int pos = 1;
    bool readKey = false;
    std::string scratch;
    VisitAttributes([&](const wxString& name, const XMLAttribute& a) {
        // A key bound as NULL makes SQLite choose the id of an INTEGER PRIMARY KEY column itself,
        // and readKey remembers to fetch it after the insert.
        if (a.Has(XMLAttribute::Null) && a.Has(XMLAttribute::PrimaryKey))
            readKey = true;
        if (!BindValue(st, pos, a, scratch))
            VYK_LOG(wxLOG_Error, "SQLInsert() - unknown type '%d' for attribute '%.64s'", static_cast<int>(a.m_type),
                    name);
        // The position moves on even after an unknown kind, or the values that follow would land
        // one column too early.
        ++pos;
        return true;
    });
    if (TracesSQL())
        VYK_TRACE(L"SQL", "Executing: %s", st.GetSQL());
    const int count = st.ExecuteUpdate();
    if (readKey) {
        // The connection remembers just its latest row id, so it is read before any other insert
        // can run on db.
        const long long rowid = db.GetLastRowId().GetValue();
        if (TracesSQL())
            VYK_TRACE(L"SQL", "Rowid: %lld", rowid);
        VisitAttributes([&](const wxString& name, XMLAttribute& a) {
            if (!a.Has(XMLAttribute::PrimaryKey))
                return true;
            if (a.m_type == PT_Int64) {
                *static_cast<long long*>(a.m_member) = rowid;
            } else if (a.m_type == PT_Int) {
                // A row id of 2147483648 is one above INT_MAX: the row stays inserted, but the
                // member keeps its old value.
                if (rowid < INT_MIN || rowid > INT_MAX)
                    VYK_LOG(wxLOG_Error, "SQLInsert() - row id %lld does not fit the 32-bit key '%.64s'", rowid,
                            name);
                else
                    *static_cast<int*>(a.m_member) = static_cast<int>(rowid);
            } else {
                VYK_LOG(wxLOG_Error, "SQLInsert() - unsupported primary key type '%d' for attribute '%.64s'",
                        static_cast<int>(a.m_type), name);
            }
            // Stops at the first key attribute; a further one does not receive the row id.
            return false;
        });
    }
    return count;
}

int XMLObject::SQLUpdate(wxSQLite3Database& db, const wchar_t* prefix) const
{
    wxSQLite3Statement st = db.PrepareStatement(GetSQLUpdateStatement(prefix));
    return SQLUpdate(st);
}

// With attributes id, name and order, where id is the key, name is bound at 1, order at 2 and id
// at 3, matching the text of GetSQLUpdateStatement.
int XMLObject::SQLUpdate(wxSQLite3Statement& st) const
{
    st.ClearBindings();
    wxString keyName;
    XMLAttribute key;
    const bool hasKey = FindKey(*this, true, keyName, key);
    int pos = 1;
    std::string scratch;
    VisitAttributes([&](const wxString& name, const XMLAttribute& a) {
        if (hasKey && a.Has(XMLAttribute::PrimaryKey) && name == keyName)
            return true;
        if (!BindValue(st, pos, a, scratch))
            VYK_LOG(wxLOG_Error, "SQLUpdate() - unknown type '%d' for attribute '%.64s'", static_cast<int>(a.m_type),
                    name);
        ++pos;
        return true;
    });
    if (!hasKey)
        Throw(L"Updates require a primary key");
    // pos now stands on the placeholder of the WHERE clause. A key of another kind leaves it NULL,
    // and since a comparison with NULL matches no row, the statement then updates nothing.
    if (key.m_type == PT_Int)
        st.Bind(pos, *static_cast<const int*>(key.m_member));
    else if (key.m_type == PT_Int64)
        st.Bind(pos, wxLongLong(*static_cast<const long long*>(key.m_member)));
    else
        VYK_LOG(wxLOG_Error, "SQLUpdate() - unsupported primary key type '%d'", static_cast<int>(key.m_type));
    if (TracesSQL())
        VYK_TRACE(L"SQL", "Executing: %s", st.GetSQL());
    // A count of 0 means that no row has this key; it is returned as it is, not raised as an
    // error.
    const int count = st.ExecuteUpdate();
    if (TracesSQL())
        VYK_TRACE(L"SQL", "Updated %d rows", count);
    return count;
}

int XMLObject::SQLDelete(wxSQLite3Database& db, const wchar_t* prefix) const
{
    wxSQLite3Statement st = db.PrepareStatement(GetSQLDeleteStatement(prefix));
    return SQLDelete(st);
}

int XMLObject::SQLDelete(wxSQLite3Statement& st) const
{
    st.ClearBindings();
    wxString keyName;
    XMLAttribute key;
    if (!FindKey(*this, false, keyName, key))
        Throw(L"Deletes require a primary key");
    if (key.m_type == PT_Int) {
        st.Bind(1, *static_cast<const int*>(key.m_member));
    } else if (key.m_type == PT_Int64) {
        st.Bind(1, wxLongLong(*static_cast<const long long*>(key.m_member)));
    } else {
        VYK_LOG(wxLOG_Error, "SQLDelete() - unsupported primary key type '%d'", static_cast<int>(key.m_type));
        // Leaves before the statement runs, so the result looks the same as for a key that matches
        // no row.
        return 0;
    }
    if (TracesSQL())
        VYK_TRACE(L"SQL", "Executing: %s", st.GetSQL());
    return st.ExecuteUpdate();
}

bool XMLObject::SQLLoad(wxSQLite3Database& db, const wchar_t* prefix)
{
    wxSQLite3Statement st = db.PrepareStatement(GetSQLLoadStatement(prefix));
    wxString keyName;
    XMLAttribute key;
    // The key has to be bound from its member before SQLLoad(rows) runs, because that begins by
    // setting the attributes to their defaults.
    if (!FindKey(*this, false, keyName, key))
        Throw(L"SQLLoad() require a primary key");
    if (key.m_type == PT_Int) {
        st.Bind(1, *static_cast<const int*>(key.m_member));
    } else if (key.m_type == PT_Int64) {
        st.Bind(1, wxLongLong(*static_cast<const long long*>(key.m_member)));
    } else {
        VYK_LOG(wxLOG_Error, "SQLLoad() - unsupported primary key type '%d'", static_cast<int>(key.m_type));
        // Thrown and not returned as false, which the caller would take for a missing row.
        Throw(L"SQLLoad() unsupported primary key type");
    }
    // ExecuteQuery already steps to the first row, so Eof answers at once and the row can be read
    // without NextRow.
    wxSQLite3ResultSet rows = st.ExecuteQuery();
    if (rows.Eof()) {
        // No such row: reported, not taken for a row of defaults.
        SetToDefaults();
        return false;
    }
    return SQLLoad(rows);
}

// Reads the current row without moving the result set. Columns are matched by attribute name and
// extra columns are ignored. The walk stops at the first value that does not fit, leaving the
// attributes before it loaded and those after it at their defaults.
bool XMLObject::SQLLoad(wxSQLite3ResultSet& row)
{
    SetToDefaults();
    if (TracesSQL())
        VYK_TRACE(L"SQL", "Loading from: %s", row.GetSQL());
    bool ok = true;
    VisitAttributes([&](const wxString& name, XMLAttribute& a) {
        const int col = row.FindColumnIndex(name); // throws for a missing column
        // NULL keeps the default and does not mark the attribute as Parsed.
        if (row.IsNull(col))
            return true;
        // The type is taken before the value is read, since reading it as text can convert it
        // inside SQLite and make a later answer unreliable.
        const int type = row.GetColumnType(col);
        bool fits = true;
        switch (a.m_type) {
        case PT_MemoryBuffer: {
            fits = type == WXSQLITE_BLOB || type == WXSQLITE_TEXT;
            if (fits) {
                wxMemoryBuffer& b = *static_cast<wxMemoryBuffer*>(a.m_member);
                // GetBlob appends to the buffer, so the old content has to go first.
                b.SetDataLen(0);
                row.GetBlob(col, b);
            }
            break;
        }
        case PT_Bool: {
            long long v = 0;
            // Any non-zero number is true, 2 as well as 1; the text "true" does not fit.
            fits = ReadInteger(row, col, LLONG_MIN, LLONG_MAX, v);
            if (fits)
                *static_cast<bool*>(a.m_member) = v != 0;
            break;
        }
        case PT_Int: {
            long long v = 0;
            // A column holding 3000000000 fails here instead of being cut to 32 bits.
            fits = ReadInteger(row, col, INT_MIN, INT_MAX, v);
            if (fits)
                *static_cast<int*>(a.m_member) = static_cast<int>(v);
            break;
        }
        case PT_Int64: {
            long long v = 0;
            fits = ReadInteger(row, col, LLONG_MIN, LLONG_MAX, v);
            if (fits)
                *static_cast<long long*>(a.m_member) = v;
            break;
        }
        case PT_String:
            // Numbers are accepted and read as SQLite's text for them, so the integer 42 gives
            // "42".
            fits = type != WXSQLITE_BLOB;
            if (fits)
                *static_cast<wxString*>(a.m_member) = row.GetString(col);
            break;
        case PT_SecureString: {
            fits = type != WXSQLITE_BLOB;
            if (fits) {
                // GetString leaves the secret in an ordinary string, which is scrubbed as soon as
                // the secure string has been assigned.
                wxString clear = row.GetString(col);
                static_cast<wxSecureString*>(a.m_member)->assign(clear);
                Scrub(clear);
            }
            break;
        }
        case PT_StringArray:
            fits = type != WXSQLITE_BLOB;
            if (fits)
                Parse(row.GetString(col), *static_cast<wxArrayString*>(a.m_member), a.m_default.separator);
            break;
        default:
            VYK_LOG(wxLOG_Error, "FromSQL() - unknown type '%d' for attribute '%.64s'", static_cast<int>(a.m_type),
                    name);
            // Reached for a column that holds a value; a NULL one has returned above and does not
            // make the load fail.
            ok = false;
            return false;
        }
        if (!fits) {
            // A value of another type would be read as something it is not (text as 0...).
            VYK_LOG(wxLOG_Error, "FromSQL() - column '%.64s' holds a %s value that does not fit attribute kind '%d'",
                    name, TypeName(type), static_cast<int>(a.m_type));
            a.SetToDefault();
            ok = false;
            return false;
        }
        // With Null still set, BindValue would write NULL on the next insert or update in place of
        // the loaded value.
        a.m_flags &= ~XMLAttribute::Null;
        a.m_flags |= XMLAttribute::Parsed;
        return true;
    });
    if (!ok)
        return false;
    // Both run only after a complete walk, and EndElement is not called when EndAttributes returns
    // false.
    return EndAttributes() && EndElement();
}

// ---------------------------------------------------------------------------------
// Lists

int XMLObjectList::SQLInsert(wxSQLite3Database& db)
{
    // The statement text comes from the first child, so an empty list has nothing to prepare.
    if (m_children.empty())
        return 0;
    wxSQLite3Statement st = db.PrepareStatement(m_children.front()->GetSQLInsertStatement(nullptr));
    return SQLInsert(db, st);
}

// One statement serves all children, so each must have the attributes of the child the text was
// made from, in the same order. No transaction is opened here: if a child throws, the rows before
// it stay written unless the caller has one open.
int XMLObjectList::SQLInsert(wxSQLite3Database& db, wxSQLite3Statement& st)
{
    int count = 0;
    for (XMLObjectPtrList::iterator it = m_children.begin(); it != m_children.end(); ++it)
        count += (*it)->SQLInsert(db, st);
    return count;
}

int XMLObjectList::SQLUpdate(wxSQLite3Database& db) const
{
    if (m_children.empty())
        return 0;
    wxSQLite3Statement st = db.PrepareStatement(m_children.front()->GetSQLUpdateStatement(nullptr));
    return SQLUpdate(st);
}

// Adds up the changed rows, so a sum below the number of children shows that some keys matched
// nothing.
int XMLObjectList::SQLUpdate(wxSQLite3Statement& st) const
{
    int count = 0;
    for (XMLObjectPtrList::const_iterator it = m_children.begin(); it != m_children.end(); ++it)
        count += (*it)->SQLUpdate(st);
    return count;
}

int XMLObjectList::SQLDelete(wxSQLite3Database& db) const
{
    if (m_children.empty())
        return 0;
    wxSQLite3Statement st = db.PrepareStatement(m_children.front()->GetSQLDeleteStatement(nullptr));
    return SQLDelete(st);
}

// The children stay in the list; only their rows are removed.
int XMLObjectList::SQLDelete(wxSQLite3Statement& st) const
{
    int count = 0;
    for (XMLObjectPtrList::const_iterator it = m_children.begin(); it != m_children.end(); ++it)
        count += (*it)->SQLDelete(st);
    return count;
}

bool XMLObjectList::SQLLoad(wxSQLite3Database& db)
{
    SetToDefaults();
    // The list's element name is the table name as it stands, and it goes through Bracketed like
    // the other table names.
    wxSQLite3ResultSet rows = db.ExecuteQuery(L"select * from " + QualifiedTable(nullptr, GetElementName()) + L";");
    return SQLLoad(rows);
}

bool XMLObjectList::SQLLoad(wxSQLite3ResultSet& rows)
{
    // The first NextRow yields the row the query already stands on, so no row is skipped. Children
    // are added to those already in the list.
    while (rows.NextRow()) {
        // A limit of 0 means none. With a limit of 100, the row after the hundredth child ends the
        // load with false and the hundred stay in the list.
        if (m_childLimit != 0 && static_cast<long long>(m_children.size()) >= m_childLimit) {
            VYK_LOG(wxLOG_Error, "XMLObjectList::SQLLoad() - Too many child elements encountered.");
            return false;
        }
        XMLObject* child = CreateListElement();
        if (!child)
            return false;
        // Appended before it is loaded, so a child whose row does not fit stays as the last one in
        // the list.
        m_children.Append(child);
        if (!child->SQLLoad(rows))
            return false;
    }
    return true;
}

} // namespace VykCore
