/*
 * Moves bytes between wxWidgets streams, works out how much of an input stream is left, and writes
 * indentation. The copy runs an outer loop for reads and an inner one for writes, so that a chunk
 * is fully out before the next is read. Read, write and seek errors are logged here as well as
 * shown in the return value.
 */
#include "common/StreamUtil.h"
#include "common/SysErrString.h"
#include "logging/Log.h"

namespace VykCore {

bool CopyStream(wxInputStream& in, wxOutputStream& out, bool sync, CopyStreamCallback callback, void* user)
{
    bool result = true;
    if (!in.Eof()) {
        char buffer[2048];
        bool done = false;
        while (!done && in.IsOk()) {
            // Zero bytes ends the loop without a verdict; the check after the loop tells a plain
            // end from a read error.
            size_t left = in.Read(buffer, sizeof buffer).LastRead();
            if (!left) break;
            const char* p = buffer;
            while (left) {
                const size_t written = out.Write(p, left).LastWrite();
                if (written && callback && !callback(user, p, written)) {
                    result = false;
                    done = true;
                    break;
                }
                // A write may take less than offered: of 2048 bytes with 1500 taken, the remaining
                // 548 go out in the next round.
                p += written;
                left -= written;
                // An output that takes nothing without reporting an error would never
                // finish: treat it as a failed write.
                if (!out.IsOk() || !written) {
                    LogString(wxLOG_Error, __FILE__, __LINE__, "VykCore::CopyStream", "VykCore::CopyStream() - write to output stream failed");
                    result = false;
                    done = true;
                    break;
                }
            }
            if (in.Eof()) break;
        }
        // A read error also counts when it came with the last bytes that were read.
        if (!done && in.GetLastError() == wxSTREAM_READ_ERROR) {
            LogString(wxLOG_Error, __FILE__, __LINE__, "VykCore::CopyStream", "VykCore::CopyStream() - read from input stream failed");
            result = false;
        }
    }
    if (sync) out.Sync();
    return result;
}

uint64_t StreamSize(wxInputStream& in)
{
    const wxFileOffset pos = in.TellI();
    if (pos == wxInvalidOffset || !in.IsOk()) return 0;
    in.Reset();
    const wxFileOffset end = in.SeekI(0, wxFromEnd);
    in.Reset();
    const bool back = end != wxInvalidOffset && in.SeekI(pos, wxFromStart) == pos;
    // Clears the state left by seeking, so the caller gets the stream back ready for reading.
    in.Reset();
    if (!back) {
        LogString(wxLOG_Error, __FILE__, __LINE__, "VykCore::StreamSize",
                  DoSysErrString(0, L"StreamSize() - error from SeekI() on input stream"));
        return 0;
    }
    return end > pos ? uint64_t(end - pos) : 0;
}

void Indent(wxTextOutputStream& out, unsigned count, wxChar c)
{
    for (unsigned i = 0; i < count; ++i) out.PutChar(c);
}

} // namespace VykCore
