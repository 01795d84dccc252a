#pragma once
// Helpers of the data-record tests: parsing a document into a record, the null flag of
// an attribute, and a check of JSON texts by python3's json module.
#include <cstdio>
#include <string>

#include "TestSupport.h"
#include "xml/XMLObject.h"

namespace RecordTest {

using namespace VykCore;

inline int ParseInto(XMLObject& record, const std::string& utf8, const char* separator = nullptr)
{
    return record.FromXML(wxString::FromUTF8(utf8.data(), utf8.size()), separator);
}

inline bool IsNull(const XMLObject& record, const wxString& name)
{
    XMLAttributeMap::const_iterator it = record.GetAttributes().find(name);
    return it != record.GetAttributes().end() && it->second.Has(XMLAttribute::Null);
}

inline std::string U8(const wxString& s)
{
    const wxScopedCharBuffer b = s.utf8_str();
    return std::string(b.data(), b.length());
}

// Runs python3 on the script with the JSON text and the expected "data" member as two
// files; the script prints "ok" when every check holds. Gives what it printed.
inline std::string CheckJsonWithPython(const std::string& json, const std::string& expectedData,
                                       const std::string& script)
{
    VykTest::TempFolder dir("vyk_json");
    if (dir.Path().empty()) return "no temp folder";
    const std::string js = dir.Path() + "/event.json", data = dir.Path() + "/data.bin",
                      py = dir.Path() + "/check.py", out = dir.Path() + "/out.txt";
    if (!VykTest::WriteFile(js, json) || !VykTest::WriteFile(data, expectedData) || !VykTest::WriteFile(py, script))
        return "cannot write files";
    const std::string cmd = "python3 '" + py + "' '" + js + "' '" + data + "' > '" + out + "' 2>&1";
    const int rc = std::system(cmd.c_str());
    return VykTest::ReadFile(out) + (rc == 0 ? "" : " (exit status " + std::to_string(rc) + ")");
}

} // namespace RecordTest
