#pragma once
// A scripted peer on a local pipe for the MQTT tests: it accepts one connection and runs
// the test's script (read what the client sent, send chosen bytes, close) on its own thread.
#include <functional>
#include <string>
#include <thread>

#include "platform/LocalPipe.h"

namespace VykTest {

class FakeBroker {
public:
    FakeBroker(const std::string& pipeName, std::function<void(FakeBroker&)> script)
    {
        VykPlatform::PipeError err;
        m_listener = VykPlatform::LocalPipeListen(pipeName, 4, err);
        m_thread = std::thread([this, script] {
            if (Accept()) script(*this);
            Close();
        });
    }
    ~FakeBroker()
    {
        m_thread.join();
        VykPlatform::LocalPipeClose(m_listener);
    }
    bool Listening() const { return m_listener >= 0; }

    // Reads exactly n bytes (fewer when the client closes or stays silent for 10 s).
    std::string Read(size_t n)
    {
        std::string out;
        VykPlatform::PipeError err;
        while (out.size() < n) {
            if (VykPlatform::LocalPipeWait(m_peer, false, nullptr, 10000, err) != VykPlatform::PipeWaitResult::Ready)
                break;
            char buf[4096];
            const size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
            const long got = VykPlatform::LocalPipeRead(m_peer, buf, want, err);
            if (got < 0) break;
            out.append(buf, size_t(got));
        }
        return out;
    }
    // Reads one whole MQTT packet (fixed header, remaining length, body).
    std::string ReadPacket()
    {
        std::string p = Read(2);
        if (p.size() < 2) return p;
        uint64_t length = 0, mult = 1;
        size_t i = 1;
        for (;;) {
            const unsigned char b = static_cast<unsigned char>(p[i]);
            length += (b & 0x7f) * mult;
            mult *= 128;
            if (!(b & 0x80) || i == 4) break;
            p += Read(1);
            if (p.size() <= ++i) return p;
        }
        return p + Read(size_t(length));
    }
    void Send(const std::string& bytes)
    {
        VykPlatform::PipeError err;
        size_t done = 0;
        while (done < bytes.size()) {
            const long n = VykPlatform::LocalPipeWrite(m_peer, bytes.data() + done, bytes.size() - done, err);
            if (n < 0) return;
            if (n == 0) {
                VykPlatform::LocalPipeWait(m_peer, true, nullptr, 10000, err);
                continue;
            }
            done += size_t(n);
        }
    }
    // Waits until the client closes its end (or 10 s of silence).
    void WaitForClose()
    {
        for (;;) {
            const std::string b = Read(1);
            if (b.empty()) return;
        }
    }
    void Close()
    {
        VykPlatform::LocalPipeClose(m_peer);
        m_peer = -1;
    }

private:
    bool Accept()
    {
        if (m_listener < 0) return false;
        VykPlatform::PipeError err;
        if (VykPlatform::LocalPipeWait(m_listener, false, nullptr, 10000, err) != VykPlatform::PipeWaitResult::Ready)
            return false;
        m_peer = VykPlatform::LocalPipeAccept(m_listener, err);
        return m_peer >= 0;
    }

    int m_listener = -1;
    int m_peer = -1;
    std::thread m_thread;
};

} // namespace VykTest
