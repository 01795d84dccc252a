// The archive file that remembers its failures.
#include "zip/ZipFileSink.h"

namespace VykCore {

CZipFileSink::CZipFileSink(int fd) : m_file(fd)
{
    // Both flags are set here, so the sink is not IsOk() from the start; a write that fails later
    // sets m_failed alone.
    if (fd < 0) {
        m_failed = true;
        m_lasterror = wxSTREAM_WRITE_ERROR;
    }
}

CZipFileSink::CZipFileSink(const wxString& path)
{
    if (!m_file.Create(path, true)) {
        m_failed = true;
        m_lasterror = wxSTREAM_WRITE_ERROR;
    }
}

CZipFileSink::~CZipFileSink() { Close(); }

bool CZipFileSink::Close()
{
    // A second call finds the file closed and only repeats the result, so the destructor may
    // follow an explicit Close.
    if (m_file.IsOpened() && !m_file.Close()) m_failed = true;
    return !m_failed;
}

size_t CZipFileSink::OnSysWrite(const void* buffer, size_t size)
{
    if (!m_failed && m_file.IsOpened()) {
        if (m_file.Write(buffer, size) != size) m_failed = true;
    }
    // Discarded bytes count too, so the offsets stay right: 20 bytes at 90 move an m_end of 100 to
    // 110.
    m_position += wxFileOffset(size);
    if (m_position > m_end) m_end = m_position;
    return size;
}

wxFileOffset CZipFileSink::OnSysSeek(wxFileOffset pos, wxSeekMode mode)
{
    wxFileOffset target = pos;
    if (mode == wxFromCurrent) target = m_position + pos;
    else if (mode == wxFromEnd) target = m_end + pos;
    if (target < 0) return wxInvalidOffset;
    if (!m_failed && m_file.IsOpened() && m_file.Seek(target) != target) m_failed = true;
    m_position = target;
    return target;
}

} // namespace VykCore
