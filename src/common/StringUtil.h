#pragma once
// Text helpers used across the library: number and boolean texts, hex, Base64, URL
// percent-encoding, cleaning of text for XML, wiping of strings that held secrets and a
// few replacements. All functions are free functions, keep no state and never throw.
//
// Decoders report bad input: the forms that return only the value keep their documented
// behaviour (and log where they always did); the forms with a `bool* ok` (or a bool
// result) tell whether the whole input was valid.
#include <wx/string.h>
#include <wx/buffer.h>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include <wx/arrstr.h>
#include "platform/Export.h"
#include "common/HashContainers.h"

namespace VykCore {

// ---- number and boolean texts ----
VYK_EXPORT wxString toString(bool value);                 // "true" / "false"
VYK_EXPORT wxString toString(int value);                  // "%d"
VYK_EXPORT wxString toString(unsigned int value);
VYK_EXPORT wxString toString(long value);                 // signed 64-bit on this platform
VYK_EXPORT wxString toString(unsigned long value);        // printed unsigned, also above 2^63
VYK_EXPORT wxString toString(long long value);
VYK_EXPORT wxString toString(unsigned long long value);
// The set's strings joined in iteration order; the separator goes before a string only
// when the text built so far is not empty.
VYK_EXPORT wxString toString(const WxStringSet& set, wxChar separator);

// ---- hex ----
// Two upper-case digits per byte, ":" between bytes unless noSeparator.
VYK_EXPORT wxString toHexString(const std::string& bytes, bool noSeparator = false);
VYK_EXPORT wxString toHexString(const wxMemoryBuffer& bytes, bool noSeparator = false);
// Over the UTF-8 form of the text, up to its first NUL.
VYK_EXPORT wxString toHexString(const wxString& text, bool noSeparator = false);

// "-" and ":" are ignored; each pair of hex digits gives one byte. An odd length logs
// "fromHexString() - bad hex format: ..." and gives an empty result; a pair that is not
// two hex digits is skipped, and the first such pair logs the same (once per text). *ok (when given) is false unless every
// pair was valid; an empty text is valid and gives an empty result.
VYK_EXPORT std::string fromHexString(const wxString& text);
VYK_EXPORT std::string fromHexString(const wxString& text, bool* ok);
// Decodes into dest. The decoded length is always stored; true only when the text is
// valid hex and the bytes fit into destSize (then they are copied).
VYK_EXPORT bool ParseHex(const wxString& text, void* dest, size_t destSize, size_t* decodedLength);
// True when the text without "-" and ":" is non-empty, even and all hex digits.
VYK_EXPORT bool isHexString(const wxString& text);

// ---- Base64 ----
// Standard Base64. With lines the output is cut into lines of 64 characters, each
// (the last one too) ending in "\n"; without them it is one line.
VYK_EXPORT std::string toBase64StringASCII(const std::string& bytes, bool lines = false);
VYK_EXPORT wxString toBase64String(const std::string& bytes, bool lines = false);
// Over the UTF-8 bytes of the text up to its first NUL.
VYK_EXPORT wxString toBase64String(const wxString& text, bool lines = false);
// One line into out, which must have room for (count + 2) / 3 * 4 characters; returns
// the number written (no terminating zero). For secrets: the text is written nowhere else.
VYK_EXPORT size_t toBase64Into(const void* bytes, size_t count, char* out);
// Leading white space is skipped; white space between groups is ignored; "=" padding
// only at the end. On bad input the bytes of the groups before the fault are returned
// and *ok (when given) is false. A null text gives an empty result (valid).
VYK_EXPORT std::string FromBase64(const char* text);
VYK_EXPORT std::string FromBase64(const char* text, bool* ok);
VYK_EXPORT std::string FromBase64(const char* text, size_t length, bool* ok);
// The same decoding into out, which must have room for length / 4 * 3 bytes; returns
// the number of bytes written. For secrets: the bytes are written nowhere else.
VYK_EXPORT size_t FromBase64Into(const char* text, size_t length, unsigned char* out, bool* ok);
VYK_EXPORT std::string fromBase64String(const wxString& text);
VYK_EXPORT std::string fromBase64String(const wxString& text, bool* ok);

// ---- URL ----
// ASCII letters, digits and "-_.~" stay; every other character becomes "%XX" for each
// byte of its UTF-8 form (upper-case hex).
VYK_EXPORT wxString URLEncode(const wxString& text);
// Percent escapes become bytes and the result is read as UTF-8. A malformed escape or
// bytes that are not UTF-8 leave the text unchanged and give false.
VYK_EXPORT bool URLDecode(wxString& text);

// ---- other text functions ----
// Every character that XML does not allow (C0 controls other than TAB/LF/CR, DEL,
// U+0080-U+0084, U+FDD0-U+FDEF, U+FFFE, U+FFFF, lone surrogates) becomes U+FFFD.
// Characters above U+FFFF pass through whole.
VYK_EXPORT wxString XMLSanitize(const wxString& text);
// A copy with the first (or every) occurrence of find replaced; an empty find changes nothing.
VYK_EXPORT wxString Replace(const wxString& text, const wchar_t* find, const wchar_t* replacement, bool all);
// A copy with every "|" replaced by U+00A6 (broken bar).
VYK_EXPORT wxString ReplaceBars(const wxString& text);
// ROT13 of the ASCII letters; everything else is copied.
VYK_EXPORT wxString R(const wxString& text);
VYK_EXPORT wxChar RChar(wxChar c);
// Overwrites the contents in place with spaces, then empties the string.
VYK_EXPORT void Scrub(std::string& bytes);
VYK_EXPORT void Scrub(wxString& text);
// Every character by Unicode's simple case mapping, whatever the process locale is
// (services run under the C locale, where the runtime would change only ASCII).
VYK_EXPORT wxString LowerCase(const wxString& text);
VYK_EXPORT wxString UpperCase(const wxString& text);
// The text itself; with escapeAmpersands every "&" is doubled.
VYK_EXPORT wxString UTF8ToNative(const wxString& text, bool escapeAmpersands = false);
// The runtime's message for the errno value (at most 511 characters); "Error %d" when
// the runtime has none.
VYK_EXPORT wxString ErrnoToString(int errnoValue);
// Whether the bytes are legal UTF-8 (at most 4-byte sequences, no overlong forms, no
// surrogates, nothing above U+10FFFF). The first illegal sequence logs
// "Illegal utf8 char found: %u" with its first byte.
VYK_EXPORT bool isLegalUTF8String(const char* bytes, size_t length);
VYK_EXPORT bool isLegalUTF8String(const std::string& bytes);
// Over the text's UTF-8 form; a text that has no UTF-8 form is illegal.
VYK_EXPORT bool isLegalUTF8String(const wxString& text);
// Bytes as text for logs and error texts, losing nothing: legal UTF-8 is decoded as it
// stands; otherwise the legal sequences are decoded, every byte of an illegal one becomes
// an octal escape "\ooo" and every backslash is doubled, so that an escape can be told
// from text that looked like one. The text always has a UTF-8 form.
VYK_EXPORT wxString BytesToWxStringKeepingBytes(const char* bytes, size_t length);
// Adds value to the set stored under key (creating an empty set for a new key).
VYK_EXPORT void AddToMapSet(MapStringToInt64Set& map, const wxString& key, int64_t value);

// The bytes for a log line: every control character (below 0x20, and 0x7F) is shown as
// "\xNN", never written raw; everything else stays.
VYK_EXPORT std::string EscapeControlChars(const std::string& text);
// The same for a text, character by character.
VYK_EXPORT wxString EscapeControlChars(const wxString& text);

// Splits at any of the separator characters, dropping empty pieces; nothing is trimmed.
// Bytes, or text (the pieces appended to out).
VYK_EXPORT std::vector<std::string> SplitString(const std::string& text, const char* separators);
VYK_EXPORT void SplitString(const wxString& text, const wxString& separators, wxArrayString& out);
// The pieces joined with ",".
VYK_EXPORT std::string JoinStrings(const std::vector<std::string>& pieces);
// Whether two texts are equal ignoring the case of ASCII letters (bytes beyond ASCII compare
// as they are, whatever the locale).
VYK_EXPORT bool AsciiEqualNoCase(const char* a, const char* b);
// The same over at most the first n bytes of each.
VYK_EXPORT bool AsciiEqualNoCaseN(const char* a, const char* b, size_t n);

} // namespace VykCore
