// Runs arbitrary bytes as a WQL query over a small fixture namespace (objects with every kind
// of value, null ones and arrays included), and as a LIKE pattern over a fixed text.
#include "FuzzSupport.h"
#include <cstddef>
#include <cstdint>
#include <string>

#include "msw/WmiQuery.h"
#include "msw/Wql.h"

using namespace VykCore;
using namespace VykPlatform;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    VykFuzz::QuietFramework();
    // Built once and shared by all inputs: the provider holds the objects, the namespace holds the
    // provider, and the registered name is the one the queries below use.
    auto provider = std::make_shared<WmiFixedProvider>();
    for (int i = 0; i < 4; ++i) {
        WmiObject o;
        // Objects 0 to 2 share one class and object 3 has another, so the class in a FROM clause
        // changes which objects can match.
        o.className = i < 3 ? "Fix_Item" : "Win32_NTLogEvent";
        o.path = "\\\\H\\root\\fuzz:Fix_Item.Id=" + std::to_string(i);
        o.Add("Id", kCimUint32, WmiValue::Long(i));
        // Only object 1 has a null Name; the others hold a non-ASCII letter before their number.
        o.Add("Name", kCimString, i == 1 ? WmiValue::Null() : WmiValue::Text("item\xc3\xa9" + std::to_string(i)));
        o.Add("Ratio", kCimReal64, WmiValue::Real(i / 3.0));
        o.Add("On", kCimBoolean, WmiValue::Bool(i & 1));
        // The largest unsigned 64-bit number, which a signed 64-bit integer cannot hold.
        o.Add("Big", kCimUint64, WmiValue::Text("18446744073709551615"));
        o.Add("When", kCimDatetime, WmiValue::Text("20240229134501.123600+060"));
        o.Add("Tags", kCimString | kCimFlagArray, WmiValue::TextArray({"a", "b"}));
        o.Add("Bytes", kCimUint8 | kCimFlagArray, WmiValue::Bytes({1, 2, 3}));
        o.Add("Letter", kCimChar16, WmiValue::Of(kVtI2, 'x'));
        provider->AddObject(o);
    }
    auto ns = std::make_shared<WmiNamespace>();
    ns->AddProvider(provider);
    RegisterWmiNamespace("root\\fuzz", ns);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    CWqlQuery q;
    std::string error;
    // The parser gets the raw bytes first, as the conversion to wxString below yields an empty
    // text for invalid UTF-8.
    q.Parse(text, error);

    wxString err;
    wxStringToWxVariantListPtrMap results;
    bool timedOut = false;
    // The input's length sets both varying arguments: size 5 gives true and 2, and sizes 0 to 5
    // cover all six pairs.
    QueryWMI("root\\fuzz", wxString::FromUTF8(text.data(), text.size()), 1000, false, (size & 1) != 0, err, results,
             timedOut, static_cast<unsigned>(size % 3));
    // Turns every returned value into text, arrays and nulls included; this must come before the
    // lists are freed.
    for (auto& e : results)
        for (const wxVariant& v : *e.second) (void)v.MakeString();
    FreeWmiResults(results);

    // Here the input is the pattern; the fixed text itself contains the LIKE wildcards and
    // brackets.
    WqlLike("Alpha\xc3\xa9 [x]%_beta", text);
    return 0;
}
