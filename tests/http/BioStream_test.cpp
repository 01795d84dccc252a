/*
 * Drives the BIO streams, the BIO wait, the trace-log BIO and the BIO dump callback against real
 * objects: non-blocking socket pairs, memory BIOs and one TLS connection. A test puts bytes into
 * one end, reads or writes through the stream at the other, then checks the data, the stream's
 * last error and the OpenSSL error queue. That queue is shared by all code on a thread, so tests
 * that look into it clear it first, and those that provoke a timeout clear it afterwards. The log
 * tests write through the trace BIO instead and look at captured records or, in the last test, at
 * a log file on disk.
 */
#include <gtest/gtest.h>
#include "LogCapture.h"
#include "TestSupport.h"
#include "common/domain/Domain.h"
#include "logging/sinks/Log2Disk.h"
#include "http/BioStream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include "platform/SocketWait.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

using namespace VykCore;

namespace {

// A non-blocking socket pair; [0] is ours (under a BIO), [1] the peer.
struct SocketPair {
    int fd[2] = {-1, -1};
    BIO* bio = nullptr;
    // On failure bio stays null, which is why the tests assert it first. A minFd above zero moves
    // our end to a descriptor of at least that number.
    explicit SocketPair(int minFd = 0)
    {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0) return;
        if (minFd > 0) {
            // F_DUPFD_CLOEXEC takes the lowest free descriptor not below minFd. If it fails, fd[0]
            // becomes -1, which the caller's check of the number catches.
            int high = fcntl(fd[0], F_DUPFD_CLOEXEC, minFd);
            close(fd[0]);
            fd[0] = high;
        }
        fcntl(fd[0], F_SETFL, fcntl(fd[0], F_GETFL) | O_NONBLOCK);
        // BIO_NOCLOSE leaves the descriptor with this struct, so the destructor frees the BIO and
        // closes the socket separately.
        bio = BIO_new_socket(fd[0], BIO_NOCLOSE);
    }
    ~SocketPair()
    {
        BIO_free(bio);
        for (int f : fd)
            if (f >= 0) close(f);
    }
    void PeerWrite(const std::string& s) { ASSERT_EQ(ssize_t(s.size()), write(fd[1], s.data(), s.size())); }
    void PeerClose()
    {
        close(fd[1]);
        // The -1 keeps the destructor from closing the number a second time, when it might already
        // belong to another descriptor.
        fd[1] = -1;
    }
};

// Reads until the stream fails, ends or delivers nothing. Bytes are appended before the state is
// looked at, so what came in ahead of an error is still returned. With 7 bytes of buffer, a
// ten-byte body needs at least two Reads.
std::string ReadAll(wxInputStream& in)
{
    std::string out;
    char buf[7];
    while (in.IsOk()) {
        in.Read(buf, sizeof buf);
        out.append(buf, in.LastRead());
        if (in.LastRead() == 0) break;
    }
    return out;
}

} // namespace

TEST(BioWait, MemoryBioHasNoSocket)
{
    BIO* mem = BIO_new(BIO_s_mem());
    // The 7 is a marker: it shows afterwards whether the call stored something or left the
    // variable alone.
    unsigned long err = 7;
    EXPECT_FALSE(BioWaitWithTimeout(mem, true, false, 1, &err));
    EXPECT_EQ((unsigned long)-1, err);
    BIO_free(mem);
}

TEST(BioWait, PollAndTimeout)
{
    SocketPair sp;
    ASSERT_TRUE(sp.bio);
    // ERR_peek_error gives the oldest entry, so one left by earlier code would be taken for the
    // result of this wait.
    ERR_clear_error();
    unsigned long err = 7;
    // A poll: nothing ready, 0 stored, nothing queued.
    EXPECT_FALSE(BioWaitWithTimeout(sp.bio, true, false, 0, &err));
    EXPECT_EQ(0ul, err);
    EXPECT_EQ(0ul, ERR_peek_error());
    // A real timeout queues the timeout error.
    err = 7;
    EXPECT_FALSE(BioWaitWithTimeout(sp.bio, true, false, 1, &err));
    EXPECT_EQ(0ul, err);
    unsigned long e = ERR_peek_error();
    EXPECT_EQ(ERR_LIB_SYS, ERR_GET_LIB(e));
    EXPECT_EQ(138, ERR_GET_REASON(e));
    ERR_clear_error();
    sp.PeerWrite("x");
    EXPECT_TRUE(BioWaitWithTimeout(sp.bio, true, false, 1, &err));
}

TEST(BioWait, NetSocketWaitWithoutFlags)
{
    int code = 0;
    wxString text;
    EXPECT_EQ(-1, NetSocketWait(0, false, false, 1, code, text));
    EXPECT_EQ(-1, code);
    EXPECT_EQ(wxS("Socket wait without read or write flag set"), text);
}

TEST(BioInputStream, ContentLengthEndsTheStream)
{
    SocketPair sp;
    ASSERT_TRUE(sp.bio);
    sp.PeerWrite("0123456789abcde"); // 15 bytes, 10 wanted
    // The length wins over what the socket holds: ten bytes are delivered and five stay unread.
    // The peer is still open, so the end of the stream comes from the count alone.
    CBioInputStream in(sp.bio, 10, 2);
    EXPECT_EQ("0123456789", ReadAll(in));
    EXPECT_EQ(wxSTREAM_EOF, in.GetLastError());
    EXPECT_EQ(10, in.TellI());
}

TEST(BioInputStream, PeerCloseIsEndOfStream)
{
    SocketPair sp;
    ASSERT_TRUE(sp.bio);
    sp.PeerWrite("hello");
    sp.PeerClose();
    // The length is an upper bound here: a close after 5 of 1000 bytes counts as a normal end and
    // not as a read error.
    CBioInputStream in(sp.bio, 1000, 2);
    EXPECT_EQ("hello", ReadAll(in));
    EXPECT_EQ(wxSTREAM_EOF, in.GetLastError());
}

TEST(BioInputStream, StalledPeerEndsWithTheTimeout)
{
    SocketPair sp;
    ASSERT_TRUE(sp.bio);
    sp.PeerWrite("par");
    // The peer stays open and silent after three bytes, so neither the length nor a close can end
    // the stream. Only the timeout does, and it must show as a read error.
    CBioInputStream in(sp.bio, 100, 1);
    ERR_clear_error();
    EXPECT_EQ("par", ReadAll(in)); // then the wait runs out
    EXPECT_EQ(wxSTREAM_READ_ERROR, in.GetLastError());
    EXPECT_EQ(138, ERR_GET_REASON(ERR_peek_error()));
    ERR_clear_error();
}

TEST(BioInputStream, MemoryBio)
{
    BIO* mem = BIO_new(BIO_s_mem());
    BIO_write(mem, "from memory", 11);
    // An empty memory BIO by default returns -1 and asks for a retry. With 0 it reports end of
    // file, which the stream can take as its end.
    BIO_set_mem_eof_return(mem, 0);
    CBioInputStream in(mem, 100, 1);
    EXPECT_EQ("from memory", ReadAll(in));
    EXPECT_EQ(wxSTREAM_EOF, in.GetLastError());
    BIO_free(mem);
}

TEST(BioInputStream, DescriptorAbove1023)
{
    struct rlimit rl;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &rl));
    if (rl.rlim_max < 2100) GTEST_SKIP() << "descriptor limit too low";
    // Raises only the soft limit, which a process may do up to the hard one. It stays raised for
    // the rest of the test process.
    if (rl.rlim_cur < 2100) {
        rl.rlim_cur = 2100;
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &rl));
    }
    // 1500 lies beyond the 1024 descriptors an fd_set usually holds, so a wait built on select
    // could not handle it.
    SocketPair sp(1500);
    ASSERT_GE(sp.fd[0], 1500);
    ASSERT_TRUE(sp.bio);
    // Six is "hi" plus "four": the last read reaches the length exactly, and the stream ends
    // without a close by the peer.
    CBioInputStream in(sp.bio, 6, 2);
    EXPECT_FALSE(in.CanRead());
    sp.PeerWrite("hi");
    EXPECT_TRUE(in.CanRead());
    char buf[2];
    in.Read(buf, 2);
    EXPECT_EQ(2u, in.LastRead());
    // The rest arrives later; the waits run on the high descriptor.
    sp.PeerWrite("four");
    EXPECT_EQ("four", ReadAll(in));
    EXPECT_EQ(wxSTREAM_EOF, in.GetLastError());
}

TEST(BioOutputStream, SocketAndStalledPeer)
{
    SocketPair sp;
    ASSERT_TRUE(sp.bio);
    CBioOutputStream out(sp.bio, 1);
    out.Write("payload", 7);
    EXPECT_EQ(7u, out.LastWrite());
    EXPECT_TRUE(out.Close());
    EXPECT_EQ(7, out.GetLength());
    char buf[16];
    EXPECT_EQ(7, read(sp.fd[1], buf, sizeof buf));
    EXPECT_EQ(0, memcmp(buf, "payload", 7));
    // A peer that never reads: once the buffers are full the bounded wait ends the write.
    std::string block(1 << 16, 'z');
    // The loop is capped at 1000 blocks of 64 KiB, about 65 MB, so the test ends even if no write
    // ever fails.
    for (int i = 0; i < 1000 && out.IsOk(); ++i) out.Write(block.data(), block.size());
    EXPECT_EQ(wxSTREAM_WRITE_ERROR, out.GetLastError());
    ERR_clear_error();
}

TEST(BioOutputStream, MemoryBio)
{
    BIO* mem = BIO_new(BIO_s_mem());
    CBioOutputStream out(mem, 1);
    out.Write("abc", 3);
    out.Write("def", 3);
    out.Sync();
    EXPECT_TRUE(out.IsOk());
    EXPECT_EQ(6, out.TellO());
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, which has no closing zero. The string is
    // therefore built with the length, and before the BIO is freed.
    long n = BIO_get_mem_data(mem, &data);
    EXPECT_EQ("abcdef", std::string(data, size_t(n)));
    BIO_free(mem);
}

TEST(LogTraceBio, WritesTraceLinesOnlyUnderActiveMask)
{
    CLogCapture log;
    // With false the result is a single unbuffered BIO: each write is a record of its own, and
    // BIO_free is enough.
    BIO* sink = BIO_new_LogTrace(L"SocketData", false);
    ASSERT_TRUE(sink);
    {
        CTraceMasks masks({"SocketData"});
        // The count returned includes the newline, though the record drops it. The single byte
        // after it returns 0 and leaves no record, hence two records from three calls.
        EXPECT_EQ(4, BIO_write(sink, "abc\n", 4));
        EXPECT_EQ(0, BIO_write(sink, "x", 1));
        EXPECT_EQ(6, BIO_puts(sink, "puts!\n"));
    }
    ASSERT_EQ(2u, log.records.size());
    EXPECT_EQ(wxS("abc"), log.records[0].msg);
    EXPECT_TRUE(log.records[0].hasMask);
    EXPECT_EQ(wxS("SocketData"), log.records[0].mask);
    EXPECT_EQ("VykCore::lt_write", log.records[0].func);
    EXPECT_EQ(wxS("puts!"), log.records[1].msg);
    // Mask not active: consumed, not logged.
    {
        CTraceMasks masks({"Other"});
        // The full count comes back although nothing is logged, so a writer sees no error when
        // tracing is off.
        EXPECT_EQ(5, BIO_write(sink, "quiet", 5));
    }
    EXPECT_EQ(2u, log.records.size());
    BIO_free(sink);
}

TEST(LogTraceBio, BufferedChainLogsOnFlush)
{
    CLogCapture log;
    CTraceMasks masks({"HTTPData"});
    // With true a buffer sits in front of the log BIO. Writes collect there until the flush and
    // come out as one record, and the whole chain needs BIO_free_all.
    BIO* chain = BIO_new_LogTrace(L"HTTPData", true);
    ASSERT_TRUE(chain);
    BIO_write(chain, "part one, ", 10);
    BIO_write(chain, "part two", 8);
    EXPECT_EQ(0u, log.Count("part"));
    BIO_flush(chain);
    EXPECT_TRUE(log.Has(wxS("part one, part two")));
    BIO_free_all(chain);
}

TEST(LogTraceBio, RecordEndsAtAZeroByte)
{
    CLogCapture log;
    CTraceMasks masks({"HTTPData"});
    BIO* chain = BIO_new_LogTrace(L"HTTPData", true);
    ASSERT_TRUE(chain);
    BIO_write(chain, "one record", 10);
    // Eleven bytes are buffered in all, but the record has length 10: the zero byte ends the text
    // and does not become part of it.
    BIO_write(chain, "\0", 1);
    BIO_flush(chain);
    ASSERT_EQ(1u, log.records.size());
    EXPECT_EQ(wxS("one record"), log.records[0].msg);
    EXPECT_EQ(10u, log.records[0].msg.length());
    BIO_free_all(chain);
}

TEST(BioDump, DumpsReturningReadsAndWrites)
{
    BIO* target = BIO_new(BIO_s_mem());
    BIO* watched = BIO_new(BIO_s_mem());
    // The callback finds its output BIO through the callback argument of the watched BIO. Nothing
    // is really read or written; the test calls the callback by hand.
    BIO_set_callback_arg(watched, reinterpret_cast<char*>(target));
    const char data[] = "Hello";
    // The last argument is the result of the operation, and the callback must hand it back
    // unchanged, since OpenSSL passes a returning callback's value on to the caller.
    EXPECT_EQ(5, BioDumpCB(watched, BIO_CB_WRITE | BIO_CB_RETURN, data, 5, 0, 5));
    EXPECT_EQ(-1, BioDumpCB(watched, BIO_CB_READ | BIO_CB_RETURN, data, 5, 0, -1));
    EXPECT_EQ(3, BioDumpCB(watched, BIO_CB_READ, data, 5, 0, 3)); // not a returning call
    char* out = nullptr;
    const long n = BIO_get_mem_data(target, &out);
    const std::string text(out, size_t(n));
    EXPECT_NE(std::string::npos, text.find("write to "));
    EXPECT_NE(std::string::npos, text.find("(5 bytes => 5 (0x5))"));
    EXPECT_NE(std::string::npos, text.find("48 65 6c 6c 6f"));
    EXPECT_NE(std::string::npos, text.find("Hello"));
    EXPECT_NE(std::string::npos, text.find("read from "));
    // The hexadecimal form shows the result as an unsigned 64-bit number, so -1 appears as sixteen
    // F digits.
    EXPECT_NE(std::string::npos, text.find("(5 bytes => -1 (0xFFFFFFFFFFFFFFFF))"));
    BIO_free(watched);
    BIO_free(target);
    // Without a target nothing happens.
    BIO* plain = BIO_new(BIO_s_mem());
    EXPECT_EQ(2, BioDumpCB(plain, BIO_CB_WRITE | BIO_CB_RETURN, data, 2, 0, 2));
    BIO_free(plain);
}

namespace {

// A TLS server context with a throwaway self-signed key, sending no session tickets.
SSL_CTX* ServerContext()
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    // Signing comes last because the signature covers the fields set above. Issuer and subject are
    // equal, which makes the certificate self-signed.
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    // Without tickets, the ten-byte record is the first thing the client meets after the
    // handshake.
    SSL_CTX_set_num_tickets(ctx, 0);
    // The context holds its own references to the certificate and key, so these can be released.
    X509_free(cert);
    EVP_PKEY_free(key);
    return ctx;
}

} // namespace

TEST(BioWait, TlsChainWithPendingBytesNeedsNoSocketWait)
{
    SSL_CTX* server = ServerContext();
    SSL_CTX* client = SSL_CTX_new(TLS_client_method());
    int fd[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fd));
    // Both sides of a handshake must run at once, so the server gets its own thread. It uses
    // server and fd by reference, so both must outlive the join.
    std::thread peer([&] {
        SSL* s = SSL_new(server);
        SSL_set_fd(s, fd[1]);
        char c;
        if (SSL_accept(s) == 1 && SSL_write(s, "0123456789", 10) == 10)
            SSL_read(s, &c, 1); // until the client closes
        SSL_free(s);
    });
    SSL* ssl = SSL_new(client);
    SSL_set_fd(ssl, fd[0]);
    ASSERT_EQ(1, SSL_connect(ssl));
    // The handshake ran on a blocking socket; from here on a read without data must return, so
    // that the stream does the waiting.
    fcntl(fd[0], F_SETFL, fcntl(fd[0], F_GETFL) | O_NONBLOCK);
    BIO* chain = BIO_new(BIO_f_ssl());
    BIO_set_ssl(chain, ssl, BIO_NOCLOSE);
    CBioInputStream in(chain, 10, 2);
    char c = 0;
    // Asking for one byte makes OpenSSL decrypt the whole record: one byte is delivered, nine
    // remain inside the SSL object.
    in.Read(&c, 1);
    ASSERT_EQ(1u, in.LastRead());
    EXPECT_EQ('0', c);
    // The record is decrypted: nothing is left on the socket, nine bytes in the chain.
    EXPECT_EQ(0, VykPlatform::WaitSocket(fd[0], true, false, 0).result);
    unsigned long err = 7;
    EXPECT_TRUE(BioWaitWithTimeout(chain, true, false, 0, &err));
    // Still 7: with pending bytes the wait succeeds without storing a code, unlike the empty poll
    // on a plain socket, which stores 0.
    EXPECT_EQ(7ul, err);
    EXPECT_TRUE(in.CanRead());
    EXPECT_EQ("123456789", ReadAll(in));
    EXPECT_EQ(wxSTREAM_EOF, in.GetLastError());
    BIO_free_all(chain); // the filter also holds a reference on the socket BIO
    fcntl(fd[0], F_SETFL, fcntl(fd[0], F_GETFL) & ~O_NONBLOCK);
    // Ends the server's last SSL_read, so the join can return. The descriptors are closed only
    // after that, as the thread still uses fd[1].
    SSL_shutdown(ssl);
    shutdown(fd[0], SHUT_RDWR);
    peer.join();
    SSL_free(ssl);
    close(fd[0]);
    close(fd[1]);
    SSL_CTX_free(client);
    SSL_CTX_free(server);
}

TEST(LogTraceBio, DecryptedDataIsMaskedInTheLogFile)
{
    VykTest::TempFolder tmp("vyk_biotrace");
    ASSERT_FALSE(tmp.Path().empty());
    CDom* dom;
    {
        CLogCapture quiet;
        dom = CDom::New("biotrace.test");
    }
    ASSERT_NE(dom, nullptr);
    // These settings decide where the log goes: the work path, then diag, then the log name,
    // giving work/diag/agent.log, which is read back below.
    dom->Set("app.path.work", tmp.Path() + "/work");
    dom->Set("app.background", true);
    dom->Set("app.log.name", "agent");
    dom->Set("vyk.log.format", "%4$s");
    CDom* previous = CDom::SetThreadDom(dom);
    {
        // The block ends the disk target before its file is read. The old target goes back first,
        // so wxLog never points to a destroyed object.
        CLog2Disk target;
        wxLog* old = wxLog::SetActiveTarget(&target);
        BIO* sink = BIO_new_LogTrace(L"HTTPData", false);
        {
            CTraceMasks masks({"HTTPData"});
            BIO_puts(sink, "POST /login user=a password=hunter2\n");
        }
        BIO_puts(sink, "not traced: mask off\n");
        BIO_free(sink);
        wxLog::SetActiveTarget(old);
    }
    const std::string text = VykTest::ReadFile(tmp.Path() + "/work/diag/agent.log");
    EXPECT_NE(std::string::npos, text.find("POST /login user=a password=*****")) << text;
    EXPECT_EQ(std::string::npos, text.find("hunter2")) << text;
    EXPECT_EQ(std::string::npos, text.find("not traced")) << text;
    // The thread must leave the domain before it is deleted.
    CDom::SetThreadDom(previous);
    CLogCapture quiet;
    CDom::Delete("biotrace.test");
}
