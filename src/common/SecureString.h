#pragma once
// Secrets in memory: wxSecureString keeps its UTF-8 contents masked and wipes every
// buffer that held them; wxSecureTextOutputStream wipes its conversion buffers after
// every write. Both live outside the library's namespace.
#include <cstddef>
#include <cstdint>
#include <wx/string.h>
#include <wx/txtstrm.h>
#include "platform/Export.h"

class VYK_EXPORT wxSecureString {
public:
    wxSecureString() = default;
    wxSecureString(const wxSecureString& other);
    ~wxSecureString() { Scrub(); }

    // The sides exchange their buffers; the one that came from the left is wiped.
    wxSecureString& operator=(wxSecureString other);

    // Wipes and frees the buffer; the string is empty afterwards.
    void Scrub();
    bool IsEmpty() const { return m_size == 0; }
    size_t Len() const { return static_cast<size_t>(m_size); }

    // New contents. Null or empty text leaves the string empty. When memory runs out
    // the string is empty.
    void assign(const char* utf8);
    void assign(const wchar_t* text);
    void assign(const wxString& text);

    // A clear copy of the contents, ended by a zero byte; null when empty (len is the
    // size even then). The caller owns the copy: release it with FreeContents.
    void getContentsUtf8(char*& out, size_t& len, bool unused = false) const;
    // Reads the contents as Base64 text and hands back the decoded bytes (release
    // with FreeContents). False, with out null and len 0, when empty or out of memory.
    bool getContentsBase64(unsigned char*& out, size_t& len) const;

    // Wipes len bytes at p and frees them (p may be null).
    static void FreeContents(void* p, size_t len);

    // Wipes a clear copy obtained from this class or elsewhere without freeing it.
    static void Cleanse(void* p, size_t len);

    // The masked bytes as they are stored (for inspection by tests).
    const unsigned char* StoredBytes() const { return m_data; }

private:
    void Take(const char* utf8, size_t len);

    unsigned char* m_data = nullptr;
    uint64_t m_size = 0;
};

// A text output stream for secrets: converts through the stream's converter and
// wipes every intermediate buffer before it is released.
class VYK_EXPORT wxSecureTextOutputStream : public wxTextOutputStream {
public:
    wxSecureTextOutputStream(wxOutputStream& s, wxEOL mode = wxEOL_NATIVE, const wxMBConv& conv = wxConvAuto());
    ~wxSecureTextOutputStream() override;

    using wxTextOutputStream::Write;
    // Raw bytes to the underlying stream, unchanged.
    void Write(const void* bytes, size_t count);
    void WriteString(const wxString& text) override;
};
