/*
 * Parses a WQL SELECT text into a class name, a select list and a condition tree, then tests
 * objects against that tree. CWqlQuery::Parse hands the text to a Parser, which first splits all
 * of it into tokens and then descends through Or, And and Primary to build Nodes. Matches walks
 * the tree with Eval: Resolve turns an operand into a Scalar for the object at hand, and Compare
 * or WqlLike judges it. Results stay three-valued up to Matches, which accepts True alone. A new
 * Parse replaces the state of the former one.
 */
#include "msw/Wql.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace VykCore {

using VykPlatform::WmiObject;
using VykPlatform::WmiProperty;
using VykPlatform::WmiValue;

namespace {

// Folds ASCII letters whatever the locale is, so the bytes of multi-byte UTF-8 characters pass
// unchanged.
char Lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

bool SameIgnoringCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

// Orders by the folded bytes, and a text that is a prefix of the other comes first: "AB" against
// "abc" gives -1, "AB" against "ab" gives 0.
int CompareIgnoringCase(const std::string& a, const std::string& b)
{
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        // Unsigned, because char may be signed and bytes from 0x80 up would then sort before the
        // ASCII letters.
        const unsigned char x = static_cast<unsigned char>(Lower(a[i]));
        const unsigned char y = static_cast<unsigned char>(Lower(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

enum class Tri { False, True, Unknown };

// Unknown stays Unknown: for an object whose Size is null, neither "Size = 1" nor "NOT Size = 1"
// holds.
Tri Not(Tri t)
{
    return t == Tri::Unknown ? t : (t == Tri::True ? Tri::False : Tri::True);
}

// A literal or a property value reduced to what comparisons need.
struct Scalar {
    // kind tells which field below counts. A DateTime made by ScalarOf fills two: number for
    // comparisons and text for LIKE.
    enum Kind { Null, Text, Number, Boolean, DateTime } kind = Null;   // DateTime: number = microseconds
    std::string text;
    double number = 0;
    bool boolean = false;
};

// The whole text has to be one finite number: "12" and "1e3" pass, "12kB", "inf" and "1e999" fail.
// On failure out keeps its value.
bool ParseNumber(const std::string& s, double& out)
{
    if (s.empty()) return false;
    const char* p = s.c_str();
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an older ERANGE
    // would reject a good number.
    errno = 0;
    const double v = std::strtod(p, &end);
    if (end == p || *end || errno == ERANGE || !std::isfinite(v)) return false;
    out = v;
    return true;
}

// The instant (microseconds since 1970 UTC) of a DMTF date-time text
// "yyyymmddHHMMSS.mmmmmmsUUU"; false for any other text.
bool DmtfInstant(const std::string& s, double& out)
{
    // The exact length makes the fixed indexes below valid. An interval, which has ":" in place of
    // the sign, fails here and stays plain text.
    if (s.size() != 25 || s[14] != '.' || (s[21] != '+' && s[21] != '-')) return false;
    int f[9];
    // Start and length of the digit fields that fill f[0] to f[7]: year, month, day, hour, minute,
    // second, microseconds and UTC offset in minutes.
    const size_t at[] = {0, 4, 6, 8, 10, 12, 15, 22};
    const size_t len[] = {4, 2, 2, 2, 2, 2, 6, 3};
    for (int i = 0; i < 8; ++i) {
        f[i] = 0;
        for (size_t j = at[i]; j < at[i] + len[i]; ++j) {
            if (s[j] < '0' || s[j] > '9') return false;
            f[i] = f[i] * 10 + (s[j] - '0');
        }
    }
    if (f[1] < 1 || f[1] > 12 || f[2] < 1 || f[2] > 31 || f[3] > 23 || f[4] > 59 || f[5] > 60) return false;
    // days since 1970 of the civil date (proleptic Gregorian)
    const int y = f[1] <= 2 ? f[0] - 1 : f[0];
    // January and February count to the year before, so a leap day is the last day of its year and
    // needs no case of its own. For 1 January 1970: y = 1969, era = 4, yoe = 369, mp = 10, doy =
    // 306, doe = 135080, and 4 * 146097 + 135080 - 719468 = 0.
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    const int mp = (f[1] + 9) % 12;
    const int doy = (153 * mp + 2) / 5 + f[2] - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const long long days = static_cast<long long>(era) * 146097 + doe - 719468;
    // The offset says how far local time is ahead of UTC, so it is subtracted below: 12:00 with
    // "+060" is 11:00 UTC, with "-300" it is 17:00 UTC.
    const int offset = s[21] == '-' ? -f[7] : f[7];
    const long long secs = days * 86400 + f[3] * 3600 + f[4] * 60 + f[5] - offset * 60;
    // Present-day values are near 1.7e15, below 2^53, so the double still tells single
    // microseconds apart.
    out = static_cast<double>(secs) * 1e6 + f[6];
    return true;
}

// The variant type picks the kind. Text becomes a DateTime only if the property is declared as one
// and the text has the DMTF form; otherwise it stays Text and compares as a string.
Scalar ScalarOf(const WmiValue& v, uint16_t cimType)
{
    Scalar s;
    if (cimType == VykPlatform::kCimDatetime && v.vt == VykPlatform::kVtBstr && DmtfInstant(v.text, s.number)) {
        s.kind = Scalar::DateTime;
        s.text = v.text;   // LIKE matches the text
        return s;
    }
    switch (v.vt) {
    case VykPlatform::kVtBstr:
        s.kind = Scalar::Text;
        s.text = v.text;
        break;
    case VykPlatform::kVtBool:
        s.kind = Scalar::Boolean;
        s.boolean = v.integer != 0;
        break;
    case VykPlatform::kVtR4:
    case VykPlatform::kVtR8:
        s.kind = Scalar::Number;
        s.number = v.real;
        break;
    case VykPlatform::kVtI1:
    case VykPlatform::kVtI2:
    case VykPlatform::kVtI4:
    case VykPlatform::kVtI8:
    case VykPlatform::kVtUi1:
    case VykPlatform::kVtUi2:
    case VykPlatform::kVtUi4:
    case VykPlatform::kVtUi8:
    case VykPlatform::kVtInt:
    case VykPlatform::kVtUint:
        s.kind = Scalar::Number;
        s.number = static_cast<double>(v.integer);
        break;
    default:
        break; // null, arrays, objects: nothing to compare
    }
    return s;
}

enum class Op { Eq, Ne, Lt, Gt, Le, Ge };

// Tests the kinds in a fixed order: null, date-time, two texts, boolean, then numbers. A text that
// cannot be converted to the other side's kind gives False for each operator, "<>" included, and
// not Unknown; under a NOT that becomes True.
Tri Compare(const Scalar& a, Op op, const Scalar& b)
{
    if (a.kind == Scalar::Null || b.kind == Scalar::Null) return Tri::Unknown;
    int c = 0;
    if (a.kind == Scalar::DateTime || b.kind == Scalar::DateTime) {
        // date-times compare as instants, with a literal in the DMTF form
        double x = a.number, y = b.number;
        // A DateTime already has its instant in number; a Text gets it here, and the comparison is
        // False if it has another form.
        if (a.kind == Scalar::Text && !DmtfInstant(a.text, x)) return Tri::False;
        if (b.kind == Scalar::Text && !DmtfInstant(b.text, y)) return Tri::False;
        if ((a.kind != Scalar::DateTime && a.kind != Scalar::Text) || (b.kind != Scalar::DateTime && b.kind != Scalar::Text))
            return Tri::False;
        c = x < y ? -1 : (x > y ? 1 : 0);
    } else if (a.kind == Scalar::Text && b.kind == Scalar::Text) {
        // Two texts compare as strings even when both look like numbers, so '10' sorts before '9'.
        c = CompareIgnoringCase(a.text, b.text);
    } else if (a.kind == Scalar::Boolean || b.kind == Scalar::Boolean) {
        bool x, y;
        // Numbers count as true unless zero, while a text must read "true" or "false"; the text
        // "1" is refused. In the ordering false comes before true.
        auto asBool = [](const Scalar& s, bool& out) {
            if (s.kind == Scalar::Boolean) {
                out = s.boolean;
                return true;
            }
            if (s.kind == Scalar::Number) {
                out = s.number != 0;
                return true;
            }
            if (SameIgnoringCase(s.text, "true")) {
                out = true;
                return true;
            }
            if (SameIgnoringCase(s.text, "false")) {
                out = false;
                return true;
            }
            return false;
        };
        if (!asBool(a, x) || !asBool(b, y)) return Tri::False;
        c = x == y ? 0 : (x ? 1 : -1);
    } else {
        // At least one side is a Number here, so a text on the other side is read as one: 10 > '9'
        // holds, unlike the comparison of two texts.
        double x = a.number, y = b.number;
        if (a.kind == Scalar::Text && !ParseNumber(a.text, x)) return Tri::False;
        if (b.kind == Scalar::Text && !ParseNumber(b.text, y)) return Tri::False;
        c = x < y ? -1 : (x > y ? 1 : 0);
    }
    bool r = false;
    switch (op) {
    case Op::Eq: r = c == 0; break;
    case Op::Ne: r = c != 0; break;
    case Op::Lt: r = c < 0; break;
    case Op::Gt: r = c > 0; break;
    case Op::Le: r = c <= 0; break;
    case Op::Ge: r = c >= 0; break;
    }
    return r ? Tri::True : Tri::False;
}

// The byte count of the character that starts with this lead byte. A stray continuation byte
// counts as 1, so WqlLike moves forward on malformed text too.
size_t Utf8Length(unsigned char lead)
{
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}

// Matches one character of text at t against the set starting after "[" at p; sets p past "]".
// False when the pattern's set is not closed (then it matches nothing).
bool MatchSet(const std::string& text, size_t t, const std::string& pat, size_t& p, bool& hit)
{
    // Works on a copy of the position: p changes only once the closing "]" is found.
    size_t i = p;
    bool negate = false;
    if (i < pat.size() && pat[i] == '^') {
        negate = true;
        ++i;
    }
    const char c = Lower(text[t]);
    bool in = false;
    bool first = true;
    // A "]" right after "[" or "[^" is a member and does not close the set: "[]x]" holds "]" and
    // "x".
    while (i < pat.size() && (pat[i] != ']' || first)) {
        first = false;
        char lo = Lower(pat[i]);
        // A "-" makes a range only if a character other than "]" follows it: "[a-f]" is a range,
        // "[a-]" holds "a" and "-".
        if (i + 2 < pat.size() && pat[i + 1] == '-' && pat[i + 2] != ']') {
            const char hi = Lower(pat[i + 2]);
            if (c >= lo && c <= hi) in = true;
            i += 3;
        } else {
            if (c == lo) in = true;
            ++i;
        }
    }
    if (i >= pat.size()) return false;
    p = i + 1;
    // For "[^ab]" and the character "c", in is false and negate true, so it is a hit; for "a" both
    // are true and it is none.
    hit = in != negate;
    return true;
}

// One side of a condition: a property looked up in each object, or a literal fixed by the parser.
// Left at its defaults it is the NULL literal.
struct Value {
    bool isProperty = false;
    std::string property;       // a property or system property name
    Scalar literal;
    mutable size_t hint = 0;    // where the property was found in the last object
};

} // namespace

// kind decides which fields count: left for NotOp, terms for And and Or, a with op and b for Cmp,
// a alone for IsNull. Like takes the property from a and the pattern from b.literal.text.
struct CWqlQuery::Node {
    enum Kind { And, Or, NotOp, Cmp, Like, IsNull } kind = Cmp;
    std::unique_ptr<Node> left;                // NOT
    std::vector<std::unique_ptr<Node>> terms;  // AND, OR: a flat chain
    Value a, b;
    Op op = Op::Eq;
    bool negate = false;   // NOT LIKE, IS NOT NULL
};

namespace {

// The value of an operand for one object.
Scalar Resolve(const Value& v, const WmiObject& o)
{
    if (!v.isProperty) return v.literal;
    const std::vector<WmiProperty>& props = o.properties;
    // The name is checked again, so a hint left by an object with another layout does no harm;
    // objects with the same property order skip the scan.
    if (v.hint < props.size() && SameIgnoringCase(props[v.hint].name, v.property))
        return ScalarOf(props[v.hint].value, props[v.hint].cimType);
    for (size_t i = 0; i < props.size(); ++i) {
        if (SameIgnoringCase(props[i].name, v.property)) {
            v.hint = i;
            return ScalarOf(props[i].value, props[i].cimType);
        }
    }
    // Reached only if no listed property has the name, so a listed "__Path" or "__Class" wins over
    // the object's own fields. A name found nowhere stays Null.
    Scalar s;
    if (SameIgnoringCase(v.property, "__Path") && !o.path.empty()) {
        s.kind = Scalar::Text;
        s.text = o.path;
    } else if (SameIgnoringCase(v.property, "__Class")) {
        s.kind = Scalar::Text;
        s.text = o.className;
    }
    return s;
}

// Recurses once per tree level; the depth limit in Parser::Primary keeps that bounded, since long
// AND and OR chains are flat lists.
Tri Eval(const CWqlQuery::Node& n, const WmiObject& o)
{
    switch (n.kind) {
    case CWqlQuery::Node::And: {
        // Unknown does not end the loop, because a later False still decides: Unknown AND False is
        // False, Unknown AND True is Unknown.
        Tri all = Tri::True;
        for (const auto& t : n.terms) {
            const Tri r = Eval(*t, o);
            if (r == Tri::False) return r;
            if (r == Tri::Unknown) all = r;
        }
        return all;
    }
    case CWqlQuery::Node::Or: {
        // The mirror of AND: only True ends the loop early, so Unknown OR True is True and Unknown
        // OR False is Unknown.
        Tri any = Tri::False;
        for (const auto& t : n.terms) {
            const Tri r = Eval(*t, o);
            if (r == Tri::True) return r;
            if (r == Tri::Unknown) any = r;
        }
        return any;
    }
    case CWqlQuery::Node::NotOp:
        return Not(Eval(*n.left, o));
    case CWqlQuery::Node::IsNull: {
        // Yields True or False and not Unknown, which makes it the test that can select objects
        // lacking a property.
        const bool isNull = Resolve(n.a, o).kind == Scalar::Null;
        return (isNull != n.negate) ? Tri::True : Tri::False;
    }
    case CWqlQuery::Node::Like: {
        const Scalar s = Resolve(n.a, o);
        // Comes before negate is looked at, so NOT LIKE does not select an object with a null
        // property either.
        if (s.kind == Scalar::Null) return Tri::Unknown;
        // Numbers and booleans fail both LIKE and NOT LIKE. Date-times match by their text, so
        // '2024%' finds a year.
        if (s.kind != Scalar::Text && s.kind != Scalar::DateTime) return Tri::False;
        const bool m = WqlLike(s.text, n.b.literal.text);
        return (m != n.negate) ? Tri::True : Tri::False;
    }
    case CWqlQuery::Node::Cmp:
        return Compare(Resolve(n.a, o), n.op, Resolve(n.b, o));
    }
    return Tri::Unknown;
}

// ----- the parser -----

struct Token {
    enum Kind { End, Ident, String, Number, Symbol } kind = End;
    std::string text;
    size_t pos = 0;
};

// A recursive descent parser with one method per level: Or calls And, And calls Primary, so AND
// binds tighter than OR. Lex has to run before the methods that read tokens. A method that returns
// false has left its message through Fail.
class Parser {
public:
    explicit Parser(const std::string& s) : m_s(s) {}

    bool Fail(const std::string& what, size_t pos)
    {
        // The first message stays, so callers further up cannot replace it. pos counts from 0, the
        // message from 1.
        if (m_error.empty()) m_error = what + " at position " + std::to_string(pos + 1);
        return false;
    }
    const std::string& Error() const { return m_error; }

    // Splits the whole text before parsing starts, so a bad character near the end is reported
    // ahead of a grammar error near the start.
    bool Lex()
    {
        while (m_i < m_s.size()) {
            const char c = m_s[m_i];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                ++m_i;
                continue;
            }
            Token t;
            t.pos = m_i;
            if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
                size_t j = m_i;
                while (j < m_s.size() && (std::isalnum(static_cast<unsigned char>(m_s[j])) || m_s[j] == '_')) ++j;
                t.kind = Token::Ident;
                t.text = m_s.substr(m_i, j - m_i);
                m_i = j;
            } else if (std::isdigit(static_cast<unsigned char>(c)) ||
                       ((c == '-' || c == '+' || c == '.') && m_i + 1 < m_s.size() &&
                        (std::isdigit(static_cast<unsigned char>(m_s[m_i + 1])) || m_s[m_i + 1] == '.'))) {
                // Letters are taken in too, so "12ab" is one token that Operand rejects as a bad
                // number, not 12 followed by a name. A sign inside is kept only after "e" or "E",
                // as in "1e-5".
                size_t j = m_i + 1;
                while (j < m_s.size() && (std::isalnum(static_cast<unsigned char>(m_s[j])) || m_s[j] == '.' ||
                                          ((m_s[j] == '-' || m_s[j] == '+') && (m_s[j - 1] == 'e' || m_s[j - 1] == 'E'))))
                    ++j;
                t.kind = Token::Number;
                t.text = m_s.substr(m_i, j - m_i);
                m_i = j;
            } else if (c == '\'' || c == '"') {
                size_t j = m_i + 1;
                bool closed = false;
                while (j < m_s.size()) {
                    // The backslash is dropped and the next character kept as it is, so an escaped
                    // quote does not close the string and a double backslash gives a single one.
                    if (m_s[j] == '\\' && j + 1 < m_s.size()) {
                        t.text += m_s[j + 1];
                        j += 2;
                        continue;
                    }
                    if (m_s[j] == c) {
                        closed = true;
                        ++j;
                        break;
                    }
                    t.text += m_s[j++];
                }
                // m_i still stands on the opening quote, so that is the position reported.
                if (!closed) return Fail("unterminated string", m_i);
                t.kind = Token::String;
                m_i = j;
            } else {
                static const char* const twos[] = {"<>", "!=", "<=", ">="};
                t.kind = Token::Symbol;
                // Two-character operators are tried first; otherwise "<=" would become "<" and
                // "=".
                for (const char* two : twos)
                    if (m_s.compare(m_i, 2, two) == 0) t.text = two;
                if (t.text.empty()) {
                    if (!std::strchr("=<>(),*", c)) return Fail(std::string("unexpected character '") + c + "'", m_i);
                    t.text = std::string(1, c);
                }
                m_i += t.text.size();
            }
            m_tokens.push_back(t);
        }
        // The closing End token is what lets Peek be called at the end of the text.
        Token end;
        end.pos = m_s.size();
        m_tokens.push_back(end);
        return true;
    }

    // The token list does not change after Lex, so a reference from Peek stays valid across Take.
    const Token& Peek() const { return m_tokens[m_next]; }
    // Does not step past the End token, so repeated calls keep m_next in range.
    const Token& Take() { return m_tokens[m_next < m_tokens.size() - 1 ? m_next++ : m_next]; }
    bool IsKeyword(const char* word) const { return Peek().kind == Token::Ident && SameIgnoringCase(Peek().text, word); }
    bool IsSymbol(const char* sym) const { return Peek().kind == Token::Symbol && Peek().text == sym; }
    bool Expect(const char* word)
    {
        if (!IsKeyword(word)) return Fail(std::string("expected ") + word, Peek().pos);
        Take();
        return true;
    }
    static bool Reserved(const std::string& w)
    {
        static const char* const words[] = {"select", "from", "where", "and", "or", "not", "like", "is", "null", "true", "false"};
        for (const char* r : words)
            if (SameIgnoringCase(w, r)) return true;
        return false;
    }

    // Reads one side of a condition into v, which must be fresh: the NULL case sets nothing and
    // relies on the default kind.
    bool Operand(Value& v)
    {
        const Token& t = Peek();
        if (t.kind == Token::String) {
            v.literal.kind = Scalar::Text;
            v.literal.text = Take().text;
            return true;
        }
        if (t.kind == Token::Number) {
            double d;
            if (!ParseNumber(t.text, d)) return Fail("bad number", t.pos);
            Take();
            v.literal.kind = Scalar::Number;
            v.literal.number = d;
            return true;
        }
        if (t.kind == Token::Ident) {
            if (SameIgnoringCase(t.text, "true") || SameIgnoringCase(t.text, "false")) {
                v.literal.kind = Scalar::Boolean;
                v.literal.boolean = SameIgnoringCase(Take().text, "true");
                return true;
            }
            if (SameIgnoringCase(t.text, "null")) {
                Take();
                return true; // a null literal: every comparison with it is unknown
            }
            if (Reserved(t.text)) return Fail("unexpected keyword " + t.text, t.pos);
            v.isProperty = true;
            v.property = Take().text;
            return true;
        }
        return Fail("expected a property or a value", t.pos);
    }

    bool Primary(std::unique_ptr<CWqlQuery::Node>& out, int depth)
    {
        // depth grows with each NOT and each "(", which bounds the recursion here and in Eval.
        if (depth > 200) return Fail("condition nested too deeply", Peek().pos);
        if (IsKeyword("not")) {
            Take();
            out.reset(new CWqlQuery::Node);
            out->kind = CWqlQuery::Node::NotOp;
            // NOT takes only the next primary: "NOT a = 1 AND b = 2" means (NOT a = 1) AND b = 2.
            return Primary(out->left, depth + 1);
        }
        if (IsSymbol("(")) {
            Take();
            if (!Or(out, depth + 1)) return false;
            if (!IsSymbol(")")) return Fail("expected )", Peek().pos);
            Take();
            return true;
        }
        out.reset(new CWqlQuery::Node);
        CWqlQuery::Node& n = *out;
        if (!Operand(n.a)) return false;
        if (IsKeyword("is")) {
            if (!n.a.isProperty) return Fail("IS needs a property", Peek().pos);
            Take();
            n.kind = CWqlQuery::Node::IsNull;
            if (IsKeyword("not")) {
                Take();
                n.negate = true;
            }
            return Expect("null");
        }
        // After an operand, NOT can only begin NOT LIKE; the NOT of IS NOT NULL is handled above.
        if (IsKeyword("not") || IsKeyword("like")) {
            if (IsKeyword("not")) {
                Take();
                n.negate = true;
                if (!IsKeyword("like")) return Fail("expected LIKE", Peek().pos);
            }
            Take();
            if (!n.a.isProperty) return Fail("LIKE needs a property", Peek().pos);
            if (Peek().kind != Token::String) return Fail("LIKE needs a string pattern", Peek().pos);
            n.kind = CWqlQuery::Node::Like;
            n.b.literal.kind = Scalar::Text;
            n.b.literal.text = Take().text;
            return true;
        }
        static const struct {
            const char* text;
            Op op;
        } ops[] = {{"=", Op::Eq}, {"<>", Op::Ne}, {"!=", Op::Ne}, {"<", Op::Lt}, {">", Op::Gt}, {"<=", Op::Le}, {">=", Op::Ge}};
        bool found = false;
        for (const auto& o : ops) {
            // Compares the whole symbol, so "<" does not also match "<=" and no more than one
            // entry applies.
            if (IsSymbol(o.text)) {
                n.op = o.op;
                found = true;
            }
        }
        if (!found) return Fail("expected a comparison", Peek().pos);
        Take();
        n.kind = CWqlQuery::Node::Cmp;
        if (!Operand(n.b)) return false;
        // Refuses conditions such as "1 = 1" that do not depend on the object.
        if (!n.a.isProperty && !n.b.isProperty) return Fail("a comparison needs a property", Peek().pos);
        return true;
    }

    // A lone condition is passed up as it is. Further ones join a single node, so "a = 1 AND b = 2
    // AND c = 3" gives one And with three terms and adds no depth per term.
    bool And(std::unique_ptr<CWqlQuery::Node>& out, int depth)
    {
        if (!Primary(out, depth)) return false;
        if (!IsKeyword("and")) return true;
        std::unique_ptr<CWqlQuery::Node> n(new CWqlQuery::Node);
        n->kind = CWqlQuery::Node::And;
        n->terms.push_back(std::move(out));
        while (IsKeyword("and")) {
            Take();
            // The new slot is filled in place. Nested calls append to other nodes' lists, so the
            // reference to it stays valid.
            n->terms.emplace_back();
            if (!Primary(n->terms.back(), depth)) return false;
        }
        out = std::move(n);
        return true;
    }

    // Built like And, with And results as terms: "a = 1 OR b = 2 AND c = 3" becomes an Or of a
    // comparison and an And node.
    bool Or(std::unique_ptr<CWqlQuery::Node>& out, int depth)
    {
        if (!And(out, depth)) return false;
        if (!IsKeyword("or")) return true;
        std::unique_ptr<CWqlQuery::Node> n(new CWqlQuery::Node);
        n->kind = CWqlQuery::Node::Or;
        n->terms.push_back(std::move(out));
        while (IsKeyword("or")) {
            Take();
            n->terms.emplace_back();
            if (!And(n->terms.back(), depth)) return false;
        }
        out = std::move(n);
        return true;
    }

    // Fills the caller's variables as it reads, so after a failure they can hold part of the
    // query. Without a WHERE, where stays null.
    bool Query(std::string& cls, bool& all, std::vector<std::string>& select, std::unique_ptr<CWqlQuery::Node>& where)
    {
        if (!Lex()) return false;
        if (!Expect("select")) return false;
        if (IsSymbol("*")) {
            Take();
            all = true;
        } else {
            for (;;) {
                const Token& t = Peek();
                if (t.kind != Token::Ident || Reserved(t.text)) return Fail("expected a property name", t.pos);
                select.push_back(Take().text);
                if (!IsSymbol(",")) break;
                Take();
            }
        }
        if (!Expect("from")) return false;
        const Token& c = Peek();
        if (c.kind != Token::Ident || Reserved(c.text)) return Fail("expected a class name", c.pos);
        cls = Take().text;
        if (IsKeyword("where")) {
            Take();
            if (!Or(where, 0)) return false;
        }
        // Catches leftovers such as a surplus ")" that the grammar above simply stops at.
        if (Peek().kind != Token::End) return Fail("unexpected text after the query", Peek().pos);
        return true;
    }

private:
    // A reference, not a copy: the text has to outlive the parser.
    const std::string& m_s;
    size_t m_i = 0;
    std::vector<Token> m_tokens;
    size_t m_next = 0;
    std::string m_error;
};

} // namespace

// Constructor and destructor stand here because unique_ptr needs the complete Node to delete it,
// and the header only declares that type.
CWqlQuery::CWqlQuery() = default;
CWqlQuery::~CWqlQuery()
{
    Clear();
}

void CWqlQuery::Clear()
{
    // Conditions can be long chains: free them without deep recursion.
    std::vector<std::unique_ptr<Node>> stack;
    if (m_where) stack.push_back(std::move(m_where));
    while (!stack.empty()) {
        // The children move to the stack before n is destroyed at the end of the round, so each
        // node dies without any below it.
        std::unique_ptr<Node> n = std::move(stack.back());
        stack.pop_back();
        if (n->left) stack.push_back(std::move(n->left));
        for (auto& t : n->terms)
            if (t) stack.push_back(std::move(t));
    }
}

// Drops the former query first, so a failed call does not leave the old one in force. error is
// written only on failure.
bool CWqlQuery::Parse(const std::string& text, std::string& error)
{
    m_class.clear();
    m_all = false;
    m_select.clear();
    Clear();
    Parser p(text);
    if (!p.Query(m_class, m_all, m_select, m_where)) {
        error = p.Error();
        Clear();
        return false;
    }
    return true;
}

bool CWqlQuery::Selects(const std::string& property) const
{
    if (m_all) return true;
    for (const std::string& s : m_select)
        if (SameIgnoringCase(s, property)) return true;
    return false;
}

// Unknown is turned down just like False; a query without a condition accepts each object.
bool CWqlQuery::Matches(const WmiObject& object) const
{
    return !m_where || Eval(*m_where, object) == Tri::True;
}

// For "aab" and "%ab", "%" first takes nothing: "a" matches, then "a" against "b" fails. It then
// takes one character, and "ab" matches to the end.
bool WqlLike(const std::string& text, const std::string& pat)
{
    // Greedy matching with one back-tracking point: the last "%".
    size_t t = 0, p = 0;
    size_t starP = std::string::npos, starT = 0;
    while (t < text.size()) {
        if (p < pat.size() && pat[p] == '%') {
            // Only the latest "%" is remembered: whatever an earlier one could give up, the later
            // one can take in as well.
            starP = ++p;
            starT = t;
            continue;
        }
        if (p < pat.size()) {
            // "_" takes a whole UTF-8 character, which can be up to four bytes; plain characters
            // are compared byte by byte.
            const size_t len = Utf8Length(static_cast<unsigned char>(text[t]));
            if (pat[p] == '_') {
                t += len;
                ++p;
                continue;
            }
            if (pat[p] == '[') {
                size_t q = p + 1;
                bool hit = false;
                if (MatchSet(text, t, pat, q, hit) && hit) {
                    t += len;
                    p = q;
                    continue;
                }
            } else if (Lower(pat[p]) == Lower(text[t])) {
                ++t;
                ++p;
                continue;
            }
        }
        // Without a "%" a mismatch is final. Otherwise "%" takes one more character and the rest
        // of the pattern starts again behind it.
        if (starP == std::string::npos) return false;
        starT += Utf8Length(static_cast<unsigned char>(text[starT]));
        t = starT;
        p = starP;
    }
    while (p < pat.size() && pat[p] == '%') ++p;
    // Trailing "%" signs match nothing at all, but any other leftover needs text: "ab" fits "ab%"
    // and not "ab_".
    return p == pat.size();
}

} // namespace VykCore
