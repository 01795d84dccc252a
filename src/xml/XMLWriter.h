#pragma once
// Streams of the XML writer: a growing byte block in cleansing memory, an output stream
// over it, and the text stream that every record is written through (UTF-8, CR LF).
#include <cstddef>
#include <string>
#include <wx/stream.h>
#include <wx/txtstrm.h>

#include "common/SecureString.h"
#include "platform/Export.h"

namespace VykCore {

// Appends the text as UTF-8 (lone surrogates as U+FFFD), line feeds as they are.
void AppendUtf8(std::string& out, const wxString& text);

// Bytes in memory that is wiped whenever it is moved or freed.
class VYK_EXPORT XMLSecureBytes {
public:
    XMLSecureBytes() = default;
    XMLSecureBytes(const XMLSecureBytes&) = delete;
    XMLSecureBytes& operator=(const XMLSecureBytes&) = delete;
    ~XMLSecureBytes() { Release(); }

    // False (and nothing changed) when there is no room for the bytes.
    bool Append(const char* bytes, size_t n);
    bool Reserve(size_t n);
    // Counts n more bytes written in place after Size() (within the reserved room).
    void Commit(size_t n) { m_size += n; }
    // Wipes the contents and keeps the block.
    void Clear();
    void Release();
    const char* Data() const { return m_data; }
    char* Data() { return m_data; }
    size_t Size() const { return m_size; }
    // Set once an append did not fit.
    bool Failed() const { return m_failed; }

private:
    char* m_data = nullptr;
    size_t m_size = 0;
    size_t m_capacity = 0;
    bool m_failed = false;
};

// An output stream into an XMLSecureBytes.
class VYK_EXPORT XMLSecureOutputStream : public wxOutputStream {
public:
    explicit XMLSecureOutputStream(XMLSecureBytes& bytes) : m_bytes(bytes) {}

protected:
    size_t OnSysWrite(const void* buffer, size_t size) override;
    wxFileOffset OnSysTell() const override { return static_cast<wxFileOffset>(m_bytes.Size()); }

private:
    XMLSecureBytes& m_bytes;
};

// The text stream of the writer: every text is turned into UTF-8 with each line feed
// written as CR LF (the line-end mode given), characters that UTF-8 cannot carry (lone
// surrogates) as U+FFFD. The bytes are gathered in wiped memory and reach the stream in
// large writes; Flush (and the destructor) hand over what is pending.
class VYK_EXPORT XMLTextOutputStream : public wxSecureTextOutputStream {
public:
    explicit XMLTextOutputStream(wxOutputStream& out, wxEOL mode = wxEOL_DOS);
    ~XMLTextOutputStream() override;

    void WriteString(const wxString& text) override;
    void FlushPending();

private:
    XMLSecureBytes m_pending;
    bool m_crlf;
};

} // namespace VykCore
