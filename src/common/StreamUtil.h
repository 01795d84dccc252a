#pragma once
// Copying one framework stream into another, measuring what is left of a seekable
// input stream, and indenting a text stream.
#include <wx/stream.h>
#include <wx/txtstrm.h>
#include <cstddef>
#include <cstdint>
#include "platform/Export.h"

namespace VykCore {

// Called after each write with the bytes just written; false stops the copy.
typedef bool (*CopyStreamCallback)(void* user, const void* data, size_t count);

// Copies everything that is left of in into out through one 2048-byte buffer. False
// after a read error, a write error (also an output that takes nothing), or a callback
// that said false. With sync the output is synced at the end, also after a failure.
VYK_EXPORT bool CopyStream(wxInputStream& in, wxOutputStream& out, bool sync = false,
                           CopyStreamCallback callback = nullptr, void* user = nullptr);
// The number of bytes from the current position to the end; the position is left
// where it was. 0 when the position cannot be told, the stream is not in a good state
// or seeking fails (the last logs an error).
VYK_EXPORT uint64_t StreamSize(wxInputStream& in);
// Writes the character count times.
VYK_EXPORT void Indent(wxTextOutputStream& out, unsigned count, wxChar c = wxT('\t'));

} // namespace VykCore
