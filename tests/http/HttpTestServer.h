#pragma once
// A small HTTP server built on CHTTPServer for the tests and the benchmark: a loopback
// listener, one thread per accepted connection, optional TLS, keep-alive until the peer
// asks to close. Answers: "/size/N" N zero bytes; "/compress" a text body compressed when
// the peer accepts it; "/fixed" the fixed body given; anything else "METHOD URL|BODY".
#include "http/NetTestSupport.h"
#include "http/HTTPServer.h"
#include "http/SSLCert.h"

#include <wx/mstream.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

namespace VykTest {

class HttpTestServer {
public:
    struct Options {
        VykCore::CSSLContext* context = nullptr;   // TLS when set
        VykCore::CSSLCert* clientCA = nullptr;
        std::string fixedBody = "hello";
        int timeout = 10;
    };

    explicit HttpTestServer(const Options& options) : m_options(options)
    {
        m_listener = Listen(false, m_port, 64);
        m_acceptor = std::thread([this] { AcceptLoop(); });
    }
    ~HttpTestServer()
    {
        m_stop = true;
        if (m_acceptor.joinable()) m_acceptor.join();
        close(m_listener);
        std::vector<std::thread> workers;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            workers.swap(m_workers);
        }
        for (std::thread& t : workers) t.join();
    }
    int Port() const { return m_port; }
    int Connections() const { return m_connections; }
    int Requests() const { return m_requests; }
    int Closes() const { return m_closeAsked; }
    int HandshakeFailures() const { return m_handshakeFailures; }
    std::string PeerCommonName()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_peerCN;
    }

private:
    void AcceptLoop()
    {
        while (!m_stop) {
            pollfd p{m_listener, POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            const int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++m_connections;
            std::lock_guard<std::mutex> lock(m_lock);
            m_workers.emplace_back([this, fd] { Serve(fd); });
        }
    }

    void Serve(int fd)
    {
        VykCore::CHTTPServer server(m_options.context);
        server.SetSocketTimeoutWithoutLimit(m_options.timeout);
        if (!server.Accept(uint64_t(fd))) return;
        if (m_options.context) {
            bool timedOut = false;
            if (!server.AcceptSSL(wxString(), nullptr, nullptr, m_options.clientCA, &timedOut)) {
                ++m_handshakeFailures;
                return;
            }
            std::unique_ptr<VykCore::CSSLCert> peer(server.GetPeerCertificate());
            if (peer) {
                std::lock_guard<std::mutex> lock(m_lock);
                m_peerCN = std::string(peer->GetSubjectCommonName().utf8_str());
            }
        }
        while (!m_stop && server.ReadCommand()) {
            if (!server.ReadHeaders()) break;
            wxMemoryOutputStream received;
            int status = 0;
            wxString text;
            if (!server.ReadContent(received, status, text)) break;
            ++m_requests;
            const std::string url(server.GetReceivedCommandURL().utf8_str());
            std::string answer;
            bool compress = false;
            if (url.rfind("/size/", 0) == 0) {
                answer.assign(size_t(std::atoll(url.c_str() + 6)), '\0');
            } else if (url == "/fixed") {
                answer = m_options.fixedBody;
            } else if (url == "/compress") {
                for (int i = 0; i < 200; ++i) answer += "compressible line of text " + std::to_string(i) + "\n";
                compress = true;
            } else {
                std::string body(received.GetSize(), '\0');
                if (!body.empty()) received.CopyTo(&body[0], body.size());
                answer = std::string(server.GetReceivedCommand().utf8_str()) + " " + url + "|" + body;
            }
            bool ok;
            if (compress) {
                wxMemoryOutputStream packed;
                wxOutputStream* z = server.AttachResponseContentFilters(packed);
                if (z) {
                    z->Write(answer.data(), answer.size());
                    delete z;
                    wxMemoryInputStream in(packed);
                    ok = server.Respond(200, wxS("OK"), in);
                    server.RemoveHTTPHeader(wxS("Content-Encoding"));
                } else {
                    wxMemoryInputStream in(answer.data(), answer.size());
                    ok = server.Respond(200, wxS("OK"), in);
                }
            } else {
                wxMemoryInputStream in(answer.data(), answer.size());
                ok = server.Respond(200, wxS("OK"), in);
            }
            if (!ok) break;
            if (server.ShouldCloseConnection()) {
                ++m_closeAsked;
                break;
            }
        }
        server.Disconnect();
    }

    Options m_options;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_acceptor;
    std::mutex m_lock;
    std::vector<std::thread> m_workers;
    std::atomic<int> m_connections{0};
    std::atomic<int> m_requests{0};
    std::atomic<int> m_closeAsked{0};
    std::atomic<int> m_handshakeFailures{0};
    std::string m_peerCN;
};

} // namespace VykTest
