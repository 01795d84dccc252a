#pragma once
// Peers of the HTTP tests: a folder with a test CA, a server certificate for localhost and
// 127.0.0.1 and a client certificate (made with the openssl command); a Python http.server
// with the handlers the client tests need; a tinyproxy with Basic authentication.
#include "TestSupport.h"
#include "http/NetTestSupport.h"

#include <memory>
#include <string>

namespace VykTest {

// Certificates made once per test program.
class TestPki {
public:
    static TestPki& Get()
    {
        static TestPki pki;
        return pki;
    }
    bool Ok() const { return m_ok; }
    std::string Dir() const { return m_dir.Path(); }
    std::string File(const std::string& name) const { return m_dir.Path() + "/" + name; }

private:
    TestPki() : m_dir("vyk_http_pki")
    {
        const std::string d = m_dir.Path();
        const std::string q = " >/dev/null 2>&1";
        WriteFile(d + "/server.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n");
        WriteFile(d + "/client.ext", "extendedKeyUsage=clientAuth\n");
        const std::string cmds[] = {
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 -subj '/CN=Vyk Test CA'",
            "openssl req -new -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj '/CN=localhost'",
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 30 "
            "-extfile server.ext",
            "openssl req -new -newkey rsa:2048 -nodes -keyout client.key -out client.csr -subj '/CN=vyk client'",
            "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out client.pem -days 30 "
            "-extfile client.ext",
        };
        m_ok = !d.empty();
        for (const std::string& c : cmds)
            m_ok = m_ok && std::system(("cd '" + d + "' && " + c + q).c_str()) == 0;
    }
    TempFolder m_dir;
    bool m_ok = false;
};

// The handlers of the Python peer, by path.
inline const char* PythonServerScript()
{
    return R"PY(
import gzip, http.server, socketserver, sys, time, zlib

class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def body(self, code, data, extra=()):
        self.send_response(code)
        for k, v in extra:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def raw(self, data, close=False):
        self.wfile.write(data)
        self.wfile.flush()
        if close:
            self.close_connection = True
    def do_GET(self):
        p = self.path
        if p == "/fixed":
            self.body(200, b"fixed body")
        elif p == "/gzip":
            self.body(200, gzip.compress(b"gzip body"), [("Content-Encoding", "gzip")])
        elif p == "/deflate":
            self.body(200, zlib.compress(b"deflate body"), [("Content-Encoding", "deflate")])
        elif p == "/404":
            self.body(404, b"not here")
        elif p == "/split":
            for piece in (b"HTT", b"P/1.1 200 Split OK\r\nContent-", b"Length: 5\r\n\r\nsplit"):
                self.raw(piece)
                time.sleep(0.2)
        elif p == "/stall":
            self.raw(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789")
            time.sleep(30)
        elif p == "/short":
            self.raw(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", True)
        elif p == "/long":
            self.raw(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcdefghij")
        elif p == "/noreason":
            self.raw(b"HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n")
        elif p == "/lowerversion":
            self.raw(b"http/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok")
        elif p == "/chunked":
            self.raw(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")
        elif p == "/badgzip":
            self.body(200, b"this is not gzip data", [("Content-Encoding", "gzip")])
        elif p == "/whoami":
            self.body(200, str(self.client_address[1]).encode())
        elif p == "/headers":
            self.body(200, (self.requestline + "\n" + str(self.headers)).encode())
        elif p.startswith("/big/"):
            n = int(p[5:])
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            chunk = b"\0" * 65536
            while n > 0:
                k = min(n, len(chunk))
                self.wfile.write(chunk[:k])
                n -= k
        else:
            self.body(404, b"unknown")
    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        data = self.rfile.read(n)
        self.body(200, self.command.encode() + b":" + data)
    do_PUT = do_POST

class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

S(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
)PY";
}

// The Python peer on a free port, stopped at the end.
class PythonPeer {
public:
    PythonPeer() : m_dir("vyk_http_py")
    {
        if (!HaveProgram("python3")) return;
        WriteFile(m_dir.Path() + "/server.py", PythonServerScript());
        m_port = FreePort();
        m_proc.reset(new Background("exec python3 '" + m_dir.Path() + "/server.py' " + std::to_string(m_port)));
        if (!WaitForPort(m_port)) m_port = 0;
    }
    int Port() const { return m_port; }
    std::string Url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }

private:
    TempFolder m_dir;
    int m_port = 0;
    std::unique_ptr<Background> m_proc;
};

// tinyproxy on a free port with one Basic user, stopped at the end.
class TinyProxy {
public:
    TinyProxy(const std::string& user, const std::string& password) : m_dir("vyk_http_proxy")
    {
        if (!HaveProgram("tinyproxy")) return;
        m_port = FreePort();
        const std::string d = m_dir.Path();
        WriteFile(d + "/tinyproxy.conf", "Port " + std::to_string(m_port) +
                                             "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
                                             "BasicAuth " + user + " " + password + "\nLogLevel Info\nLogFile \"" + d +
                                             "/tinyproxy.log\"\nPidFile \"" + d + "/tinyproxy.pid\"\n");
        m_proc.reset(new Background("exec tinyproxy -d -c '" + d + "/tinyproxy.conf' >'" + d + "/out.log' 2>&1"));
        if (!WaitForPort(m_port)) m_port = 0;
    }
    int Port() const { return m_port; }

private:
    TempFolder m_dir;
    int m_port = 0;
    std::unique_ptr<Background> m_proc;
};

} // namespace VykTest
