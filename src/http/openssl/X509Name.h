#pragma once
// The text of a certificate name: OpenSSL's one-line form ("/type=value"), but with the values as
// their UTF-8 text (the one-line function escapes every byte above 126, which breaks names in
// UTF-8).
#include <cstddef>
#include <string>

#include "platform/Export.h"

struct X509_name_st;
struct asn1_string_st;

namespace VykCore {

// Longest one-line name or common name handed out, in bytes of UTF-8.
constexpr size_t kX509NameLimit = 2047;

// The entry's value as UTF-8 bytes; false when it has no text form.
VYK_EXPORT bool X509EntryText(const asn1_string_st* value, std::string& out);

// "/CN=name/O=maker..." in the order of the entries, a NUL byte of a value as "\x00", cut to
// kX509NameLimit bytes at a character boundary. False (out empty) when an entry has no text
// form.
VYK_EXPORT bool X509NameText(const X509_name_st* name, std::string& out);

} // namespace VykCore
