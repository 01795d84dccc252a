/*
 * Lists login sessions and delivers messages to their terminals, with an in-memory substitute for
 * both. ListSessions returns the fixture when one is set and otherwise parses the login records.
 * SendSessionMessage takes one such session, either simulates delivery or writes to its device,
 * and then appends the outcome to the sink. One mutex guards the fixture and the sink, but it is
 * not held while files or terminals are accessed, so a slow device doesn't block other callers.
 */
#include "platform/Sessions.h"
#include "platform/File.h"
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmpx.h>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

namespace VykPlatform {

namespace {
// Guards Fixture() and Sink(), whose references must be used only while this is held. As
// function-local statics, all three are built on first use and so work during static
// initialisation elsewhere.
std::mutex& Lock()
{
    static std::mutex lock;
    return lock;
}
std::unique_ptr<std::vector<SessionInfo>>& Fixture()
{
    static std::unique_ptr<std::vector<SessionInfo>> fixture;
    return fixture;
}
std::deque<SessionMessage>& Sink()
{
    static std::deque<SessionMessage> sink;
    return sink;
}

// Signal 0 delivers nothing and only tests for existence. EPERM still means alive: the process
// exists but belongs to another user. The pid > 0 test matters because kill treats 0 and negative
// values as process groups.
bool Alive(pid_t pid)
{
    return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

// Reads the login records straight from the file (the utmpx functions keep global state).
bool ReadUtmp(std::vector<SessionInfo>& out)
{
    int error = 0;
    std::string data;
    // A missing file counts as success with no sessions; other read errors make the list fail.
    if (!ReadWholeFile(_PATH_UTMPX, data, 16u << 20, Links::Follow, &error)) return error == ENOENT;
    // Steps by whole records, so a partly written record at the end is ignored. The memcpy avoids
    // reading a struct from a possibly misaligned address.
    for (size_t at = 0; at + sizeof(struct utmpx) <= data.size(); at += sizeof(struct utmpx)) {
        struct utmpx rec;
        memcpy(&rec, data.data() + at, sizeof rec);
        if (rec.ut_type != USER_PROCESS || !Alive(rec.ut_pid)) continue;
        SessionInfo s;
        // A record without a session id falls back to its pid, so the id is never 0.
        s.id = uint32_t(rec.ut_session ? rec.ut_session : rec.ut_pid);
        s.station.assign(rec.ut_line, strnlen(rec.ut_line, sizeof rec.ut_line));
        s.active = true;
        out.push_back(s);
    }
    return true;
}

// Writes the message to the session's terminal (a character device below /dev, never a link).
bool WriteToTerminal(const std::string& station, const std::string& caption, const std::string& text, int& error)
{
    if (station.empty() || station.find("..") != std::string::npos) {
        error = EINVAL;
        return false;
    }
    const std::string path = "/dev/" + station;
    // O_NOCTTY keeps the terminal from becoming this process's controlling terminal, and
    // O_NONBLOCK keeps a stalled one from hanging the caller.
    const int fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return false;
    }
    struct stat st;
    // Checks the opened descriptor, not the path, so the file tested is the one written to.
    bool ok = fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
    if (!ok) error = ENOTTY;
    if (ok) {
        const std::string msg = "\r\n\a" + TerminalText(caption) + "\r\n" + TerminalText(text) + "\r\n";
        ok = WriteAll(fd, msg.data(), msg.size(), &error);
    }
    close(fd);
    return ok;
}
} // namespace

// Works bytewise: "a\nb" followed by ESC and "[2J" becomes "a\r\nb?[2J". Tabs pass, and so do
// multibyte letters such as C3 A9, while the pair C2 9B collapses into a single "?".
std::string TerminalText(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = (unsigned char)text[i];
        if (c == '\n') {
            out += "\r\n";
        } else if (c == '\t') {
            out += c;
        } else if (c < 0x20 || c == 0x7F) {
            out += '?';
        } else if (c == 0xC2 && i + 1 < text.size() && (unsigned char)text[i + 1] >= 0x80 &&
                   (unsigned char)text[i + 1] <= 0x9F) {
            out += '?';   // a C1 control (CSI and friends) in UTF-8
            ++i;
        } else {
            out += char(c);
        }
    }
    return out;
}

bool ListSessions(std::vector<SessionInfo>& out)
{
    out.clear();
    {
        std::lock_guard<std::mutex> lock(Lock());
        if (Fixture()) {
            out = *Fixture();
            return true;
        }
    }
    return ReadUtmp(out);
}

void SetSessionFixture(const std::vector<SessionInfo>* sessions)
{
    std::lock_guard<std::mutex> lock(Lock());
    if (sessions)
        Fixture() = std::make_unique<std::vector<SessionInfo>>(*sessions);
    else
        Fixture().reset();
}

bool SendSessionMessage(const SessionInfo& session, const std::string& caption, const std::string& text,
                        uint32_t captionBytes, uint32_t textBytes, uint32_t style, int* error)
{
    bool fixture;
    {
        std::lock_guard<std::mutex> lock(Lock());
        fixture = Fixture() != nullptr;
    }
    int err = 0;
    bool delivered;
    if (fixture) {
        delivered = session.accepts;
        if (!delivered) err = EACCES;
    } else {
        delivered = WriteToTerminal(session.station, caption, text, err);
    }
    SessionMessage m;
    m.sessionId = session.id;
    m.station = session.station;
    m.caption = caption;
    m.text = text;
    m.captionBytes = captionBytes;
    m.textBytes = textBytes;
    m.style = style;
    m.delivered = delivered;
    {
        std::lock_guard<std::mutex> lock(Lock());
        // Drops the oldest entries, so the sink's memory stays bounded.
        Sink().push_back(std::move(m));
        while (Sink().size() > 256) Sink().pop_front();
    }
    if (!delivered && error) *error = err;
    return delivered;
}

std::vector<SessionMessage> SessionMessages()
{
    std::lock_guard<std::mutex> lock(Lock());
    return std::vector<SessionMessage>(Sink().begin(), Sink().end());
}

void ClearSessionMessages()
{
    std::lock_guard<std::mutex> lock(Lock());
    Sink().clear();
}

bool ShowTrayBalloon(const std::string&, const std::string&, uint32_t)
{
    return false;
}

} // namespace VykPlatform
