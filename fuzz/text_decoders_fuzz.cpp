// Hostile input for the text decoders: no crash, no overrun, and every round trip holds.
#include <wx/init.h>
#include <wx/log.h>
#include <cstdint>
#include <cstdlib>
#include <string>
#include "common/StringUtil.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    VykFuzz::QuietFramework();
    using namespace VykCore;
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    bool ok = false;
    FromBase64(bytes.data(), bytes.size(), &ok);
    if (FromBase64(toBase64StringASCII(bytes, size % 2).c_str(), &ok) != bytes || !ok) abort();

    const wxString text = wxString::FromUTF8(bytes.data(), bytes.size());
    fromHexString(text, &ok);
    if (fromHexString(toHexString(bytes, size % 2), &ok) != bytes || !ok) abort();

    wxString decoded = text;
    URLDecode(decoded);
    isLegalUTF8String(bytes);
    XMLSanitize(text);
    if (isLegalUTF8String(bytes)) {
        wxString back = URLEncode(text);
        if (!URLDecode(back) || back != text) abort();
    }

    // Bytes kept as text: always a text with a UTF-8 form; legal UTF-8 stays as it is, and
    // nothing is dropped (each byte shows as itself or as four characters).
    const wxString kept = BytesToWxStringKeepingBytes(bytes.data(), bytes.size());
    if (!bytes.empty() && kept.utf8_str().length() == 0) abort();
    if (isLegalUTF8String(bytes) ? kept != text : kept.length() < bytes.size() / 4) abort();
    return 0;
}
