#pragma once
// Peers of the cloud-environment tests: WMI fixtures of the host facts, a fake VMware Tools
// program, Python servers playing the instance metadata service and the Azure wire server on
// their link-local addresses, and running one test inside a network namespace of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "common/cloud/CloudEnv.h"
#include "http/NetTestSupport.h"
#include "platform/Wmi.h"

namespace CloudTest {

using namespace VykPlatform;

// ROOT\CIMV2 with the objects the detection reads. An empty text leaves that object out.
inline void InstallCimv2(const std::string& uuid, const std::string& identifyingNumber,
                         const std::string& manufacturer, const std::vector<std::string>& profiles = {})
{
    auto provider = std::make_shared<WmiFixedProvider>();
    if (!uuid.empty()) {
        WmiObject product;
        product.className = "Win32_ComputerSystemProduct";
        product.path = "Win32_ComputerSystemProduct=@";
        product.Add("UUID", kCimString, WmiValue::Text(uuid));
        if (!identifyingNumber.empty())
            product.Add("IdentifyingNumber", kCimString, WmiValue::Text(identifyingNumber));
        provider->AddObject(product);
    }
    if (!manufacturer.empty()) {
        WmiObject system;
        system.className = "Win32_ComputerSystem";
        system.path = "Win32_ComputerSystem=@";
        system.Add("Manufacturer", kCimString, WmiValue::Text(manufacturer));
        provider->AddObject(system);
    }
    int n = 0;
    for (const std::string& p : profiles) {
        WmiObject profile;
        profile.className = "Win32_UserProfile";
        profile.path = "Win32_UserProfile.SID=\"S-1-5-21-" + std::to_string(++n) + "\"";
        profile.Add("LocalPath", kCimString, WmiValue::Text(p));
        provider->AddObject(profile);
    }
    auto ns = std::make_shared<WmiNamespace>();
    ns->AddProvider(provider);
    RegisterWmiNamespace("ROOT\\CIMV2", ns);
}

// What QueryEnvInfo answers for the category (cached values allowed), as UTF-8 texts.
inline std::map<std::string, std::string> Values(const char* category)
{
    MapStringToString m;
    VykCore::QueryEnvInfo(category, false, m);
    std::map<std::string, std::string> out;
    for (const auto& e : m) out[std::string(e.first.utf8_str())] = std::string(e.second.utf8_str());
    return out;
}

inline void RestoreCimv2()
{
    RegisterWmiNamespace("ROOT\\CIMV2", MakeLinuxCimv2());
}

// An EC2 instance's product record (its UUID and identifying number agree).
constexpr const char* kEc2Uuid = "EC2A1B2C-3D4E-5F60-7182-93A4B5C6D7E8";

// A fake vmtoolsd at folder/vmtoolsd: with exactly the arguments the detection passes it
// prints the document and exits with code; other arguments exit with 64.
inline std::string WriteFakeTools(const std::string& folder, const std::string& document, int code = 0)
{
    const std::string path = folder + "/vmtoolsd";
    VykTest::WriteFile(folder + "/ovfenv.txt", document);
    VykTest::WriteFile(path,
                       "#!/bin/sh\n"
                       "[ \"$#\" = 2 ] && [ \"$1\" = \"--cmd\" ] && [ \"$2\" = \"info-get guestinfo.ovfenv\" ] || exit 64\n"
                       "cat '" + folder + "/ovfenv.txt'\n"
                       "exit " + std::to_string(code) + "\n",
                       0700);
    return path;
}

// An OVF environment with two adapters and the vCloud computer name (key in upper case).
inline std::string OvfDocument()
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<Environment xmlns=\"http://schemas.dmtf.org/ovf/environment/1\"\n"
           "     xmlns:oe=\"http://schemas.dmtf.org/ovf/environment/1\"\n"
           "     xmlns:ve=\"http://www.vmware.com/schema/ovfenv\"\n"
           "     oe:id=\"\" ve:vCenterId=\"vm-4711\">\n"
           "  <PlatformSection><Kind>VMware ESXi</Kind></PlatformSection>\n"
           "  <PropertySection>\n"
           "    <Property oe:key=\"guestinfo.other\" oe:value=\"x\"/>\n"
           "    <Property oe:key=\"VCLOUD_COMPUTERNAME\" oe:value=\"web-07\"/>\n"
           "    <Property oe:key=\"vCloud_computerName\" oe:value=\"second\"/>\n"
           "  </PropertySection>\n"
           "  <ve:EthernetAdapterSection>\n"
           "    <ve:Adapter ve:mac=\"00:50:56:01:02:03\" ve:network=\"VM Network\"/>\n"
           "    <ve:Adapter ve:mac=\"00:50:56:0a:0b:0c\" ve:network=\"Backup\"/>\n"
           "  </ve:EthernetAdapterSection>\n"
           "</Environment>\n";
}

// ---- the metadata services ----

// Serves address:80. Each request re-reads the scenario (JSON):
//   {"token": "T",                        reads without field "X-aws-ec2-metadata-token" = T get 401
//    "routes": {"METHOD /path": {"status": 200, "body": "text", "headers": {...},
//                                "auth": false,        no token needed (the token request)
//                                "kind": "stall" (sleep "seconds") | "garbage" | "huge" ("size")
//                                        | "drip" (the body a byte per "delay" seconds)}}}
// A path without a route gets 404. Every request is appended to the log as one line:
// method, path, then the fields ttl, token, agent name and version, tab-separated ("-" absent).
inline const char* MetadataServerScript()
{
    return R"PY(
import http.server, json, socketserver, sys, time

scenario_path, log_path, address = sys.argv[1], sys.argv[2], sys.argv[3]

class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def send(self, code, data, extra=None):
        self.send_response(code)
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def handle_request(self):
        with open(scenario_path, encoding="utf-8") as f:
            sc = json.load(f)
        n = int(self.headers.get("Content-Length") or 0)
        if n:
            self.rfile.read(n)
        fields = [self.headers.get(h, "-") for h in ("X-aws-ec2-metadata-token-ttl-seconds",
                  "X-aws-ec2-metadata-token", "x-ms-guest-agent-name", "x-ms-version")]
        with open(log_path, "a", encoding="utf-8") as f:
            f.write("\t".join([self.command, self.path] + fields) + "\n")
        route = sc.get("routes", {}).get(self.command + " " + self.path)
        if route is None:
            return self.send(404, b"no such path")
        token = sc.get("token")
        if token is not None and route.get("auth", True) and self.headers.get("X-aws-ec2-metadata-token") != token:
            return self.send(401, b"unauthorized")
        kind = route.get("kind", "body")
        body = route.get("body", "").encode()
        try:
            if kind == "stall":
                time.sleep(route.get("seconds", 30))
            elif kind == "garbage":
                self.wfile.write(b"\x00\xff\xfeNOT HTTP\r\n\r\n" * 4)
                self.wfile.flush()
                self.close_connection = True
            elif kind == "huge":
                size = route["size"]
                self.send_response(200)
                self.send_header("Content-Length", str(size))
                self.end_headers()
                chunk = b"A" * 65536
                while size > 0:
                    k = min(size, len(chunk))
                    self.wfile.write(chunk[:k])
                    size -= k
            elif kind == "drip":
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.flush()
                for i in range(len(body)):
                    self.wfile.write(body[i:i + 1])
                    self.wfile.flush()
                    time.sleep(route.get("delay", 1))
            else:
                self.send(route.get("status", 200), body, route.get("headers"))
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
    do_GET = handle_request
    do_PUT = handle_request

class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

S((address, 80), H).serve_forever()
)PY";
}

constexpr const char* kAwsAddress = "169.254.169.254";
constexpr const char* kAzureAddress = "168.63.129.16";

// Set inside the namespace that RunInNamespace makes.
inline bool InNamespace()
{
    const char* v = std::getenv("VYK_CLOUD_NETNS");
    return v && std::string(v) == "1";
}

inline bool NamespacesWork()
{
    static const int ok = std::system("unshare -rn true >/dev/null 2>&1") == 0 ? 1 : 0;
    return ok == 1;
}

// Runs the current test again, alone, in a fresh user and network namespace, and checks that
// it passed there.
inline void RunInNamespace()
{
    if (!VykTest::HaveProgram("unshare") || !VykTest::HaveProgram("ip") || !VykTest::HaveProgram("python3"))
        GTEST_SKIP() << "unshare, ip or python3 is missing: the metadata services cannot be played";
    if (!NamespacesWork()) GTEST_SKIP() << "network namespaces are not allowed here (unshare -rn failed)";
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    int rc = -1;
    const std::string out = VykTest::Run("VYK_CLOUD_NETNS=1 unshare -rn '" + std::string(exe) + "' --gtest_filter='" +
                                             filter + "' 2>&1",
                                         &rc);
    EXPECT_EQ(0, rc) << out;
    EXPECT_NE(std::string::npos, out.find("[  PASSED  ] 1 test")) << out;
}

// Inside the namespace: the test body runs; outside: the test runs itself in one.
#define CLOUD_IN_NAMESPACE()                                                                               \
    do {                                                                                                   \
        if (!::CloudTest::InNamespace()) {                                                                 \
            ::CloudTest::RunInNamespace();                                                                 \
            return;                                                                                        \
        }                                                                                                  \
    } while (0)

// The loopback of the namespace carrying both service addresses, and a server on each that
// is asked for.
class MetadataServices {
public:
    MetadataServices() : m_dir("vyk_cloud_peer")
    {
        m_ok = !m_dir.Path().empty() &&
               std::system("ip link set lo up && ip addr add 169.254.169.254/32 dev lo && "
                           "ip addr add 168.63.129.16/32 dev lo") == 0;
        VykTest::WriteFile(m_dir.Path() + "/server.py", MetadataServerScript());
        SetScenario("{}");
    }
    bool Ok() const { return m_ok; }
    // Starts the server on the address; false when it does not accept.
    bool Start(const char* address)
    {
        const std::string d = m_dir.Path();
        m_servers.emplace_back(new VykTest::Background("exec python3 '" + d + "/server.py' '" + d + "/scenario.json' '" +
                                                       d + "/requests.log' " + address));
        return VykTest::WaitForPort(80, address);
    }
    void SetScenario(const std::string& json) { VykTest::WriteFile(m_dir.Path() + "/scenario.json", json); }
    // The requests served so far (the connection probes of the start excluded).
    std::vector<std::vector<std::string>> Requests() const
    {
        std::vector<std::vector<std::string>> out;
        const std::string log = VykTest::ReadFile(m_dir.Path() + "/requests.log");
        size_t start = 0;
        while (start < log.size()) {
            size_t end = log.find('\n', start);
            if (end == std::string::npos) end = log.size();
            std::vector<std::string> fields;
            size_t f = start;
            while (f <= end) {
                size_t tab = log.find('\t', f);
                if (tab == std::string::npos || tab > end) tab = end;
                fields.push_back(log.substr(f, tab - f));
                f = tab + 1;
            }
            out.push_back(fields);
            start = end + 1;
        }
        return out;
    }
    void ClearRequests() { VykTest::WriteFile(m_dir.Path() + "/requests.log", ""); }
    const std::string& Folder() const { return m_dir.Path(); }

private:
    VykTest::TempFolder m_dir;
    bool m_ok = false;
    std::vector<std::unique_ptr<VykTest::Background>> m_servers;
};

} // namespace CloudTest
