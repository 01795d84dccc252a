/*
 * Checks stream copying, size measuring and indenting against streams that misbehave on purpose.
 * Pattern bytes go through a memory or failing input into an output that may take them in small
 * pieces, and what arrives is compared with the pattern. A callback notes the byte count of each
 * call and can refuse to go on. The error cases keep a log capture alive around the copy, because
 * the message tells a read failure from a write failure.
 */
#include <gtest/gtest.h>
#include <wx/mstream.h>
#include <wx/sstream.h>
#include <string>
#include <vector>
#include "LogCapture.h"
#include "common/StreamUtil.h"

using namespace VykCore;

namespace {

// The i / 256 term shifts each 256-byte block by one, since i * 7 alone repeats after 256 bytes.
// Byte 0 is 0 and byte 2048 is 8, so a repeated or swapped 2048-byte chunk shows up in a
// comparison.
std::string Pattern(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(char(i * 7 + i / 256));
    return s;
}

// An output that takes at most `limit` bytes per call and fails after `failAfter` bytes.
class ShortWriteStream : public wxOutputStream {
public:
    ShortWriteStream(size_t limit, size_t failAfter = size_t(-1)) : m_limit(limit), m_failAfter(failAfter) {}
    std::string data;

protected:
    size_t OnSysWrite(const void* buffer, size_t size) override
    {
        // Tested before the write, so data can grow past m_failAfter: with 1000 bytes per call and
        // a mark of 2500, the call at 2048 still takes bytes and the one at 3048 fails.
        if (data.size() >= m_failAfter) {
            m_lasterror = wxSTREAM_WRITE_ERROR;
            return 0;
        }
        const size_t n = std::min(size, m_limit);
        data.append(static_cast<const char*>(buffer), n);
        return n;
    }

private:
    size_t m_limit, m_failAfter;
};

// An input that delivers its data, then reports a read error.
class FailingInputStream : public wxInputStream {
public:
    explicit FailingInputStream(std::string data) : m_data(std::move(data)) {}

protected:
    size_t OnSysRead(void* buffer, size_t size) override
    {
        // The error comes only once the data is used up, where an ordinary stream would report end
        // of file.
        if (m_pos == m_data.size()) {
            m_lasterror = wxSTREAM_READ_ERROR;
            return 0;
        }
        const size_t n = std::min(size, m_data.size() - m_pos);
        memcpy(buffer, m_data.data() + m_pos, n);
        m_pos += n;
        return n;
    }

private:
    std::string m_data;
    size_t m_pos = 0;
};

struct Calls {
    std::vector<size_t> counts;
    size_t refuseAt = size_t(-1);
};

bool Record(void* user, const void*, size_t count)
{
    Calls* calls = static_cast<Calls*>(user);
    calls->counts.push_back(count);
    // The count is stored before the test, so refuseAt = 1 refuses the very first call.
    return calls->counts.size() < calls->refuseAt;
}

} // namespace

TEST(StreamUtil, CopyStreamTable)
{
    struct Case {
        size_t size, writeLimit;
    } cases[] = {{0, 4096}, {1, 4096}, {2048, 4096}, {2049, 4096}, {10000, 4096}, {10000, 3}, {5000, 1000}};
    for (const Case& c : cases) {
        const std::string data = Pattern(c.size);
        wxMemoryInputStream in(data.data(), data.size());
        ShortWriteStream out(c.writeLimit);
        Calls calls;
        EXPECT_TRUE(CopyStream(in, out, true, Record, &calls)) << c.size;
        EXPECT_TRUE(data == out.data) << c.size;
        size_t total = 0;
        for (size_t n : calls.counts) {
            // Bounds a count by one write, not just by one chunk: with a limit of 3, no call may
            // report more than 3 bytes.
            EXPECT_LE(n, std::min<size_t>(c.writeLimit, 2048));
            total += n;
        }
        EXPECT_EQ(c.size, total);
    }
}

TEST(StreamUtil, CopyStreamStopsWhenCallbackRefuses)
{
    const std::string data = Pattern(10000);
    wxMemoryInputStream in(data.data(), data.size());
    wxStringOutputStream out;
    Calls calls;
    calls.refuseAt = 1;
    EXPECT_FALSE(CopyStream(in, out, false, Record, &calls));
    ASSERT_EQ(1u, calls.counts.size());
    EXPECT_EQ(2048u, calls.counts[0]);
    // The input stands at 2048 of 10000, so nothing more was read after the refusal.
    EXPECT_EQ(2048u, in.TellI());
}

TEST(StreamUtil, CopyStreamReportsReadAndWriteErrors)
{
    {
        CLogCapture log;
        FailingInputStream in(Pattern(3000));
        ShortWriteStream out(4096);
        EXPECT_FALSE(CopyStream(in, out));
        // Bytes read before the error still reach the output, including the 952 that follow the
        // first 2048.
        EXPECT_TRUE(Pattern(3000) == out.data);
        ASSERT_EQ(1u, log.records.size());
        EXPECT_EQ("VykCore::CopyStream() - read from input stream failed", log.records[0].msg);
    }
    {
        CLogCapture log;
        const std::string data = Pattern(5000);
        wxMemoryInputStream in(data.data(), data.size());
        ShortWriteStream out(1000, 2500);
        EXPECT_FALSE(CopyStream(in, out));
        // Chunk one goes out in three writes, chunk two fails after its first write.
        EXPECT_EQ(3048u, out.data.size());
        EXPECT_TRUE(out.data == data.substr(0, 3048));
        ASSERT_EQ(1u, log.records.size());
        EXPECT_EQ("VykCore::CopyStream() - write to output stream failed", log.records[0].msg);
    }
    {
        // An output that takes nothing but claims to be fine ends the copy instead of spinning.
        CLogCapture log;
        const std::string data = Pattern(100);
        wxMemoryInputStream in(data.data(), data.size());
        ShortWriteStream out(0);
        EXPECT_FALSE(CopyStream(in, out));
        EXPECT_EQ(1u, log.records.size());
    }
}

TEST(StreamUtil, StreamSizeKeepsPosition)
{
    const std::string data = Pattern(100);
    wxMemoryInputStream in(data.data(), data.size());
    EXPECT_EQ(100u, StreamSize(in));
    in.SeekI(40);
    // The size counts from the current position: 100 - 40 leaves 60.
    EXPECT_EQ(60u, StreamSize(in));
    EXPECT_EQ(40, in.TellI());
    char c;
    in.Read(&c, 1);
    EXPECT_EQ(data[40], c);
    // A stream that cannot tell its position.
    FailingInputStream unseekable(data);
    EXPECT_EQ(0u, StreamSize(unseekable));
}

TEST(StreamUtil, Indent)
{
    wxStringOutputStream sink;
    {
        wxTextOutputStream text(sink);
        Indent(text, 3);
        Indent(text, 2, wxT('-'));
        Indent(text, 0, wxT('x'));
        // Pushes the text through to the sink before its string is read below.
        text.Flush();
    }
    EXPECT_EQ("\t\t\t--", sink.GetString());
}
