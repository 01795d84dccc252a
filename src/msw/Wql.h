#pragma once
// WQL, the query language of WMI, in the subset the library asks: SELECT of a property list
// or "*" FROM one class, with an optional WHERE condition of comparisons (=, <>, !=, <, >,
// <=, >=) between properties and literals (strings in single or double quotes with "\"
// escapes, numbers, TRUE, FALSE, NULL), LIKE patterns (%, _, [set], [^set]), IS [NOT] NULL,
// AND, OR, NOT and parentheses. Keywords, class and property names and string comparisons
// ignore case. A comparison with a null or missing property is unknown (three-valued logic);
// an object is selected only when the condition is true.
#include <memory>
#include <string>
#include <vector>
#include "platform/Export.h"
#include "platform/Wmi.h"

namespace VykCore {

class VYK_EXPORT CWqlQuery {
public:
    CWqlQuery();
    ~CWqlQuery();
    CWqlQuery(const CWqlQuery&) = delete;
    CWqlQuery& operator=(const CWqlQuery&) = delete;

    // Parses the text; false with a message naming the position of the fault.
    bool Parse(const std::string& text, std::string& error);

    const std::string& ClassName() const { return m_class; }
    bool SelectsAll() const { return m_all; }
    // Whether the property is in the select list (ignoring case; always with "*").
    bool Selects(const std::string& property) const;
    // Whether the object satisfies the WHERE condition (always without one).
    bool Matches(const VykPlatform::WmiObject& object) const;

    struct Node;

private:
    void Clear();   // frees the condition without deep recursion
    std::string m_class;
    bool m_all = false;
    std::vector<std::string> m_select;
    std::unique_ptr<Node> m_where;
};

// WQL's LIKE: % any run, _ one character, [abc] / [a-z] / [^...] one of a set, ignoring ASCII case.
VYK_EXPORT bool WqlLike(const std::string& text, const std::string& pattern);

} // namespace VykCore
