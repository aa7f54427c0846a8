// TLS channels: the clear-text negotiation against a hand-made peer on the other end of a
// loopback pair, and whole channels between two of our own ends, over a certificate store of the
// test's own.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include "common/CapturingDebugLog.h"
#include "crypto/Kwc.h"
#include "crypto/KwcKeySettings.h"
#include "foundation/FXErrorUtil.h"
#include "certs/CertTestUtil.h"
#include "certs/KwClntCertIO.h"
#include "certs/KwClntCertInit.h"
#include "certs/KwClntCertSPP.h"
#include "certs/KwClntCertStore.h"
#include "certs/KwdPeer.h"
#include "net/LoopbackPair.h"
#include "certs/TlsFixture.h"
#include "common/HighDescriptors.h"
#include "common/TempFolder.h"

namespace kw_clnt_cert_io_test {

using tlstest::Authority;

// Lets every user read everything below path and enter its folders, and no one but the owner
// write there (what "chmod -R go-w,a+rX" does), without starting a process.
bool OpenToEveryone(const std::string& path)
{
    namespace fs = std::filesystem;
    // All steps share this one error code: filesystem calls given an error_code report into it
    // instead of throwing, and the walk below stops once it is set, so the result is false at the
    // first entry that could not be read or changed.
    std::error_code error;
    // Symbolic links are skipped because fs::permissions follows them by default and would change
    // a target that may lie outside path; an entry whose status cannot be read is skipped too,
    // leaving error set.
    auto open = [&error](const fs::path& entry) {
        const fs::file_status status = fs::symlink_status(entry, error);
        if (error || fs::is_symlink(status))
            return;
        // Write for group and others is taken away before read is granted to all, each step
        // running only if the one before succeeded.
        fs::permissions(entry, fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove, error);
        if (!error)
            fs::permissions(entry, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                            fs::perm_options::add, error);
        // Execute, and so the right to enter, is added for everyone on folders and on files
        // someone can already execute: a 0700 folder becomes 0755, a 0700 script 0755, while a
        // 0600 file only becomes 0644.
        const fs::perms anyExec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
        if (!error && (fs::is_directory(status) || (status.permissions() & anyExec) != fs::perms::none))
            fs::permissions(entry, anyExec, fs::perm_options::add, error);
    };
    // The root comes first, since the recursive iterator yields only what lies below it.
    open(path);
    // The iterator is built and advanced with the error code so it never throws; by default it
    // does not descend into linked folders.
    for (fs::recursive_directory_iterator entry(path, error), end; !error && entry != end; entry.increment(error))
        open(entry->path());
    return !error;
}

// The authorities of the whole program: made once, they cost a key each.
const Authority& BuiltIn()
{
    // Every case reaches this same object by reference; a function-local static is initialised
    // once, even when two threads make the first call together.
    static Authority ca("Tarnwell Systems Built-in CA", "", 1, 0);
    return ca;
}
const Authority& G5()
{
    // The descriptors in the cases call this authority G/5 (Desc(3, 5, "G")), and PutAuthority
    // files it under CaDir(5).
    static Authority ca("Authority", "G", 5, 1);
    return ca;
}
const Authority& G9()
{
    // Called G/9 in the cases; it sorts ahead of G/5, so the usual store gives it no pairs and it
    // is picked only where a case adds one.
    static Authority ca("Authority", "G", 9, 2);
    return ca;
}

std::string Hex(const std::string& bytes)
{
    // Byte strings are compared in hex so a failing expectation prints readable text and embedded
    // zero bytes take part in the comparison.
    return Kwc::bin2hex(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
}

// The wire form of a descriptor.
std::string Desc(int32_t kind, int32_t serial, const std::string& name)
{
    // The result is 72 bytes: kind and serial as 4-byte big-endian numbers, then a 64-byte name
    // field; Desc(3, 9, "G") is 00000003 00000009, then "G" and 63 zero bytes.
    std::string out;
    for (int32_t value : {kind, serial}) {
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<char>((static_cast<uint32_t>(value) >> shift) & 0xFF));
    }
    // At most 63 name bytes are kept, so the field always ends in at least one zero byte.
    std::string field = name.substr(0, 63);
    field.resize(64, '\0');
    return out + field;
}

std::string ServerHello(const std::vector<std::string>& descs)
{
    // The magic is six letters plus a 0x01 byte, 7 bytes, followed by a one-byte count, so a hello
    // holds at most 255 descriptors; two descriptors make 8 + 2 * 72 = 152 bytes.
    std::string out = std::string("SSLsVc\x01", 7) + static_cast<char>(descs.size());
    for (const std::string& desc : descs)
        out += desc;
    return out;
}

std::string ClientHello(const std::string& wanted, const std::vector<std::string>& descs)
{
    // Eight bytes of magic, then the wanted name's length counting its terminating zero as a
    // 2-byte big-endian number, the name, the zero, a one-byte count and the descriptors;
    // ClientHello("c1", {one}) is 8 + 2 + 3 + 1 + 72 = 86 bytes.
    std::string out = std::string("SSLcLnT\x01", 8);
    const size_t n = wanted.size() + 1;
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
    out += wanted;
    out.push_back('\0');
    out.push_back(static_cast<char>(descs.size()));
    for (const std::string& desc : descs)
        out += desc;
    return out;
}

void SendAll(int fd, const std::string& bytes)
{
    // A short send counts as a failure; MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. A
    // failed ASSERT here ends only this helper, not the calling case.
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
}

// Exactly n bytes, or what came before the end of the stream.
std::string RecvBytes(int fd, size_t n)
{
    // A stream may deliver fewer bytes than asked, so recv is repeated; the end of the stream or
    // an error stops the loop and the string is cut to what arrived, which on a non-blocking
    // descriptor may be less than was sent.
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
        ssize_t r = recv(fd, &out[got], n - got, 0);
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
}

// Whatever is waiting on the socket now.
std::string Pending(int fd)
{
    char buffer[4096];
    // MSG_DONTWAIT makes this single read return at once even on a blocking descriptor; nothing
    // waiting, the end of the stream and an error all give the empty string, and at most 4096
    // bytes are taken.
    ssize_t r = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    return r > 0 ? std::string(buffer, static_cast<size_t>(r)) : std::string();
}

void SetNonBlocking(int fd)
{
    // Other status flags are kept. Cases that run a step with a bound of 0 set this first, and
    // there the call comes back with 100 when the peer has not answered yet instead of blocking.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Waits for the descriptor to become readable; the bound only keeps a broken peer from hanging
// the run.
void WaitReadable(int fd)
{
    pollfd entry{fd, POLLIN, 0};
    // The poll result is not checked: after a timeout the caller's read just finds nothing.
    poll(&entry, 1, 120 * 1000);
}

int IntCode(const CJyError& error)
{
    // Zero stands for success, so expecting 0 checks that no error was set; the cases below expect
    // 1, 100, 102, 103, 104 and 105, each alongside its root text.
    return error.IsError() ? FXErrorUtil::GetInt(error) : 0;
}

CJySocket Attach(KWSOCKET fd)
{
    CJySocket socket;
    // ResultsAndDestroyLeaveTheCallersSocketAlone checks that the descriptor wrapped here outlives
    // the channel built on it.
    socket.AttachConnectedSocket(fd);
    return socket;
}

// A store of the test's own, with the program's built-in authority as the instance's built-in
// set.
class ChannelTest : public certtest::FocusedRegistryTest {
protected:
    void SetUp() override
    {
        // The base set-up comes first so folder and setValue work; configDir lies in the case's
        // folder and store is its certificates subfolder.
        FocusedRegistryTest::SetUp();
        configDir = folder / "cfg";
        store = configDir + "/certificates";
        // The setting is written before the resets below, so nothing cached by an earlier case
        // outlives it.
        setValue("Base", "sConfigDir", configDir.c_str());
        SetBuiltIn(true);
        KwClntCertStoreTest::resetConfigDir();
        KwClntCertSPPSeam::resetForTest();
        cccClearCertCache();
    }
    void TearDown() override
    {
        // Every channel made through Channel is destroyed here; a case that destroys one itself
        // must take it out of channels first.
        for (CCCSocket* channel : channels)
            cccDestroySocket(channel);
        // Caches and seams are reset again on the way out, so the next case starts from the
        // settings it writes.
        cccClearCertCache();
        KwClntCertStoreTest::resetConfigDir();
        KwClntCertSPPSeam::resetForTest();
        KwcKeySettings::resetForTest();
        FocusedRegistryTest::TearDown();
    }

    // The built-in set; an unusable one (its certificate expired) leaves no built-in authority.
    void SetBuiltIn(bool usable)
    {
        // The certificate gets serial 2 on key 3; the not-after time for an unusable set is
        // already past, for a usable one still ahead.
        const std::string cert = BuiltIn().Issue("Tarnwell Systems Built-in Certificate", 2, 3,
                                                 usable ? "300101000000Z" : "200101000000Z");
        // The three parts go into the Crypto settings hex-encoded; the key-settings reset and the
        // cache clear make the next load read them.
        setValue("Crypto", KwcKeySettings::builtinCACertName, Hex(BuiltIn().Pem()).c_str());
        setValue("Crypto", KwcKeySettings::builtinCertName, Hex(cert).c_str());
        setValue("Crypto", KwcKeySettings::builtinKeyName, Hex(tlstest::KeyPem(3)).c_str());
        KwcKeySettings::resetForTest();
        cccClearCertCache();
    }

    // For example, CaDir(5) is the store's G/5, matching the descriptor Desc(3, 5, "G").
    std::string CaDir(long serial) { return store + "/G/" + std::to_string(serial); }

    void PutAuthority(const Authority& ca, long serial)
    {
        // The folder must not exist yet, so each authority is put at most once per case.
        ASSERT_FALSE(mkdir1(CaDir(serial)).IsError());
        tlstest::WriteFile(CaDir(serial) + "/cacert.pem", ca.Pem());
    }
    void PutPair(const Authority& ca, long caSerial, const std::string& client, long serial, int keyNumber = 3)
    {
        // A pair is the files <serial>_cert.pem and <serial>_key.pem in its authority's folder,
        // such as G/5/50_cert.pem; keyNumber picks the test key, 3 by default, the same key the
        // built-in certificate uses.
        const std::string stem = CaDir(caSerial) + "/" + std::to_string(serial);
        tlstest::WriteFile(stem + "_cert.pem", ca.Issue(client, serial, keyNumber));
        tlstest::WriteFile(stem + "_key.pem", tlstest::KeyPem(keyNumber));
    }

    CCCSocket* Channel(KWSOCKET fd, bool server, const std::string& local = "", const std::string& remote = "")
    {
        CCCSocket* channel = nullptr;
        // The channel is recorded even when its creation failed, so TearDown destroys whatever
        // pointer came back; names are set only when given, and server ends here mostly get none
        // and take the wanted name from the client's hello.
        CJyError error = cccInitSocket(Attach(fd), server, &channel);
        EXPECT_FALSE(error.IsError()) << error.AsString();
        channels.push_back(channel);
        if (!local.empty())
            cccSetLocalClientName(channel, local);
        if (!remote.empty())
            cccSetRemoteClientName(channel, remote);
        return channel;
    }

    // Both ends negotiate at once, the server on a thread of its own; each result into its out.
    void Negotiate(CCCSocket* client, CCCSocket* server, CJyError* clientResult, CJyError* serverResult)
    {
        // Generous bounds: both sides load and parse the store, which is slow under emulation.
        std::thread serverSide([&] { *serverResult = cccAuthSocket(server, nullptr, nullptr, 120); });
        *clientResult = cccAuthSocket(client, nullptr, nullptr, 120);
        // Both results are written before the join returns, so the caller may read them at once.
        serverSide.join();
    }

    // Completes the handshake: the client writes "ping", the server reads it.
    void Ping(CCCSocket* client, CCCSocket* server, CJyError* clientResult, CJyError* serverResult)
    {
        // Zero-filled so a failed read leaves no stale bytes; the content is compared only when
        // the server's read succeeded, the errors being left to the caller.
        char got[4] = {};
        std::thread serverSide([&] { cccRecv(server, got, 4, 20, serverResult); });
        cccSend(client, "ping", 4, 20, clientResult);
        serverSide.join();
        if (!serverResult->IsError()) {
            EXPECT_EQ(0, memcmp(got, "ping", 4));
        }
    }

    // size bytes sent from `from` on a thread of its own arrive whole at `to`, each side within
    // seconds.
    static void ExpectTransferArrivesWhole(CCCSocket* from, CCCSocket* to, int size, int seconds)
    {
        // Each byte follows its position (i * 7, cut to a char), a pattern with period 256, so a
        // chunk dropped or repeated by other than a multiple of 256 bytes shows as a mismatch.
        std::string data(static_cast<size_t>(size), '\0');
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<char>(i * 7);
        std::string got(data.size(), '\0');
        CJyError sendError, recvError;
        std::thread sender([&] { cccSend(from, data.data(), size, seconds, &sendError); });
        // The receive runs on the calling thread while the send runs on its own, so neither end
        // has to finish before the other starts.
        EXPECT_EQ(size, cccRecv(to, &got[0], size, seconds, &recvError));
        sender.join();
        EXPECT_FALSE(sendError.IsError()) << sendError.AsString();
        EXPECT_FALSE(recvError.IsError()) << recvError.AsString();
        // EXPECT_TRUE keeps a failure from printing megabytes of data.
        EXPECT_TRUE(data == got);
    }

    // The usual store: G/5 with pairs for c1 and s1, G/9 without pairs, and the built-in set.
    void PutUsualStore()
    {
        // G/5 holds c1 (serial 50) and s1 (serial 51); G/9 holds only its authority certificate.
        PutAuthority(G5(), 5);
        PutPair(G5(), 5, "c1", 50);
        PutPair(G5(), 5, "s1", 51);
        PutAuthority(G9(), 9);
    }

    std::string configDir;
    std::string store;
    std::vector<CCCSocket*> channels;
};

// ---- the clear-text negotiation, byte for byte ----

TEST_F(ChannelTest, ClientHelloIsSentOnceAndHoldsTheWantedNameAndEveryAuthority)
{
    // With no usable built-in set and G/9 alone, the client has exactly one authority to offer.
    SetBuiltIn(false);
    PutAuthority(G9(), 9);
    LoopbackPair pair;
    SetNonBlocking(pair.client);
    CCCSocket* client = Channel(pair.client, false, "me", "c1");

    // A bound of 0 on a non-blocking descriptor: the hello goes out and the call stops with 100,
    // as no server hello has come.
    CJyError error = cccAuthSocket(client, nullptr, nullptr, 0);
    EXPECT_EQ(100, IntCode(error));
    // 8 bytes of magic, the length 00 03 for "c1" and its zero, the name, a count of 1 and one
    // 72-byte descriptor: 14 + 72 = 86 bytes.
    const std::string expected = std::string("SSLcLnT\x01\x00\x03" "c1\x00\x01", 14) + Desc(3, 9, "G");
    ASSERT_EQ(86u, expected.size());
    EXPECT_EQ(Hex(expected), Hex(RecvBytes(pair.server, 86)));
    // The leading 24 bytes are pinned as a literal, so a change shared by the helpers and the code
    // under test still fails the case.
    EXPECT_EQ("53534c634c6e540100036331000100000003000000094700", Hex(expected).substr(0, 48));

    // The next run resumes where it stopped: nothing is sent again.
    EXPECT_EQ(100, IntCode(cccAuthSocket(client, nullptr, nullptr, 0)));
    // Empty means the second run wrote nothing more to the socket.
    EXPECT_EQ("", Pending(pair.server));
}

TEST_F(ChannelTest, ServerHoldsBackAllButOrdinaryAuthoritiesUnlessToldAndClientOffersAll)
{
    // Only G/5 is in the store, so each side has one ordinary authority; the built-in set comes
    // from SetUp.
    PutAuthority(G5(), 5);
    struct Case {
        bool server;
        bool acceptBuiltIn;
        std::vector<std::string> offered;
    };
    const std::string ordinary = Desc(3, 5, "G");
    const std::string builtIn = Desc(1, 1, "");
    // Rows: a server offers only the ordinary authority unless cccAcceptBuiltIn was called, then
    // the built-in one first; a client always offers both. Desc(1, 1, "") is the built-in
    // authority's descriptor.
    for (const Case& c : {Case{true, false, {ordinary}}, Case{true, true, {builtIn, ordinary}},
                          Case{false, false, {builtIn, ordinary}}}) {
        LoopbackPair pair;
        SetNonBlocking(pair.client);
        SetNonBlocking(pair.server);
        CCCSocket* channel = Channel(c.server ? pair.server : pair.client, c.server, "", "c1");
        if (c.acceptBuiltIn)
            cccAcceptBuiltIn(channel);
        // Both descriptors are non-blocking and nobody answers, so each run sends its hello and
        // stops with 100.
        EXPECT_EQ(100, IntCode(cccAuthSocket(channel, nullptr, nullptr, 0)));
        std::string hello = Pending(c.server ? pair.client : pair.server);
        std::string expected = c.server ? ServerHello(c.offered) : ClientHello("c1", c.offered);
        EXPECT_EQ(Hex(expected), Hex(hello)) << c.server << c.acceptBuiltIn;
        if (c.server) {
            // The server hello's 7-byte magic, pinned apart from ServerHello.
            EXPECT_EQ("53534c73566301", Hex(hello).substr(0, 14));
        }
    }
}

TEST_F(ChannelTest, NewestUsableAuthorityIsPickedAndBecomesThePeersOnlyAnchor)
{
    // Here both sides run in full with a bound of 20, each on its own thread, and must succeed
    // whether or not the server accepts the built-in authority.
    PutUsualStore();
    for (bool acceptBuiltIn : {false, true}) {
        LoopbackPair pair;
        CCCSocket* client = Channel(pair.client, false, "c1", "s1");
        CCCSocket* server = Channel(pair.server, true, "", "c1");
        if (acceptBuiltIn)
            cccAcceptBuiltIn(server);
        CJyError clientResult, serverResult;
        std::shared_ptr<CCC_Pair> clientPair;
        std::thread serverSide([&] { serverResult = cccAuthSocket(server, nullptr, nullptr, 20); });
        // The client's picked pair comes back through the out pointer; the server's is read
        // afterwards with cccGetAuthResults.
        clientResult = cccAuthSocket(client, &clientPair, nullptr, 20);
        serverSide.join();
        ASSERT_FALSE(clientResult.IsError()) << clientResult.AsString();
        ASSERT_FALSE(serverResult.IsError()) << serverResult.AsString();

        // 9 sorts first but holds no pair; the built-in one sorts last.
        ASSERT_TRUE(clientPair);
        EXPECT_EQ(50, clientPair->cert->serial);
        std::shared_ptr<CCC_Pair> serverPair;
        cccGetAuthResults(server, &serverPair, nullptr);
        ASSERT_TRUE(serverPair);
        EXPECT_EQ(51, serverPair->cert->serial);
        // The server was given no local name; it took the one the client wanted.
        EXPECT_EQ("s1", server->local_client_name);
        for (CCCSocket* channel : {client, server}) {
            // After negotiation each end's trust store holds a single object, the certificate of
            // the picked authority G/5.
            STACK_OF(X509_OBJECT)* anchors = X509_STORE_get0_objects(SSL_CTX_get_cert_store(channel->ssl_ctx));
            ASSERT_EQ(1, sk_X509_OBJECT_num(anchors));
            X509* anchor = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(anchors, 0));
            EXPECT_EQ(0, X509_cmp(anchor, G5().cert));
        }

        // Data then flows both ways: ping from client to server, pong back.
        Ping(client, server, &clientResult, &serverResult);
        EXPECT_FALSE(clientResult.IsError()) << clientResult.AsString();
        EXPECT_FALSE(serverResult.IsError()) << serverResult.AsString();
        char answer[4] = {};
        std::thread serverSide2([&] { cccSend(server, "pong", 4, 20, &serverResult); });
        EXPECT_EQ(4, cccRecv(client, answer, 4, 20, &clientResult));
        serverSide2.join();
        EXPECT_EQ(0, memcmp(answer, "pong", 4));
    }
}

TEST_F(ChannelTest, GuidSelectsTheOwnCertificatesInPlaceOfTheName)
{
    // Only the GUID has a pair (52); the local name c1 has none in this store, so success shows
    // the GUID took the name's place in the lookup.
    PutAuthority(G5(), 5);
    PutPair(G5(), 5, "guid-1", 52);
    PutPair(G5(), 5, "s1", 51);
    LoopbackPair pair;
    CCCSocket* client = Channel(pair.client, false, "c1", "s1");
    cccSetLocalClientGUID(client, "guid-1");
    // The server gets no names and finds s1's pair from the client's hello.
    CCCSocket* server = Channel(pair.server, true);
    CJyError clientResult, serverResult;
    Negotiate(client, server, &clientResult, &serverResult);
    ASSERT_FALSE(clientResult.IsError()) << clientResult.AsString();
    std::shared_ptr<CCC_Pair> picked;
    cccGetAuthResults(client, &picked, nullptr);
    ASSERT_TRUE(picked);
    EXPECT_EQ(52, picked->cert->serial);
}

// One row: which peer message is faulty, which of our sides reads it, and the error code and root
// text expected.
struct PeerFault {
    const char* what;
    bool server;     // the side of ours under test
    int code;        // integer-family value expected
    const char* text;
};

class NegotiationFaultTest : public ChannelTest, public ::testing::WithParamInterface<PeerFault> {};

// A hand-made peer sends its records in order; the side of ours fails with the expected error.
TEST_P(NegotiationFaultTest, EndsWithItsError)
{
    // The peer writes hello and pick in one send before our side runs, so our side reads both in a
    // single blocking run bounded by 20 seconds.
    const PeerFault& f = GetParam();
    PutUsualStore();
    LoopbackPair pair;
    const int peer = f.server ? pair.client : pair.server;
    CCCSocket* channel = Channel(f.server ? pair.server : pair.client, f.server, "c1", "s1");
    const std::string what = f.what;
    const std::string ourCa = Desc(3, 5, "G");
    std::string hello;
    // "count 0" sends a hello without descriptors; "no common authority" offers only X/77, which
    // our store lacks; the other rows offer G/5.
    if (what == "count 0")
        hello = f.server ? ClientHello("s1", {}) : ServerHello({});
    else if (what == "no common authority")
        hello = f.server ? ClientHello("s1", {Desc(3, 77, "X")}) : ServerHello({Desc(3, 77, "X")});
    else
        hello = f.server ? ClientHello("s1", {ourCa}) : ServerHello({ourCa});
    // The peer picks G/5 unless a row below replaces the pick.
    std::string pick = ourCa;
    if (what == "unsupported pick")  // held back by a server; never held by the client
        pick = f.server ? Desc(1, 1, "") : Desc(3, 77, "X");
    if (what == "empty pick")
        pick = std::string(72, '\0');
    SendAll(peer, hello + pick);

    CJyError error = cccAuthSocket(channel, nullptr, nullptr, 20);
    ASSERT_TRUE(error.IsError());
    // Rows "count 0" and "unsupported pick" end with 1, rows "empty pick" and "no common
    // authority" with 105.
    EXPECT_EQ(f.code, IntCode(error)) << error.AsString();
    EXPECT_EQ(f.text, certtest::RootText(error));
    if (what == "no common authority") {
        // The own pick still went out, as zeros.
        // A server offers its two ordinary authorities, a client all three.
        RecvBytes(peer, f.server ? 7 + 1 + 2 * 72 : 8 + 2 + 3 + 1 + 3 * 72);
        // After our hello (152 bytes as a server, 230 as a client wanting s1) our pick follows as
        // 72 zero bytes.
        EXPECT_EQ(std::string(72, '\0'), RecvBytes(peer, 72));
    }
}

// In the server rows the LocalClient in the text is s1, the name the peer's hello wanted, though
// the channel was made with c1.
INSTANTIATE_TEST_SUITE_P(
    Rows, NegotiationFaultTest,
    ::testing::Values(
        PeerFault{"count 0", true, 1, "Didn't get any allowed CA certificates from the peer"},
        PeerFault{"count 0", false, 1, "Didn't get any allowed CA certificates from the peer"},
        PeerFault{"unsupported pick", true, 1, "Peer picked unsupported BUILTIN CA. LocalClient: s1, RemoteClient: s1"},
        PeerFault{"unsupported pick", false, 1, "Peer picked unsupported X/77 CA. LocalClient: c1, RemoteClient: s1"},
        PeerFault{"empty pick", true, 105, "Peer didn't accept any of our CAs. LocalClient: s1, RemoteClient: s1"},
        PeerFault{"empty pick", false, 105, "Peer didn't accept any of our CAs. LocalClient: c1, RemoteClient: s1"},
        PeerFault{"no common authority", true, 105, "Peer didn't offer a compatible CA"},
        PeerFault{"no common authority", false, 105, "Peer didn't offer a compatible CA"}));

TEST_F(ChannelTest, WrongMagicInAnyByteIsAnInvalidSignature)
{
    PutUsualStore();
    for (bool server : {true, false}) {
        const std::string good = server ? ClientHello("s1", {Desc(3, 5, "G")}) : ServerHello({Desc(3, 5, "G")});
        // A server reads a client hello whose magic has 7 letters, a client reads a server hello
        // with 6; the 0x01 byte after them is left alone.
        const size_t magicSize = server ? 7 : 6;
        for (size_t at = 0; at < magicSize; ++at) {
            LoopbackPair pair;
            CCCSocket* channel = Channel(server ? pair.server : pair.client, server, "c1", "s1");
            std::string bad = good;
            // XOR with 0x20 flips the case of an ASCII letter, so each bad hello differs from the
            // good one in exactly one magic byte.
            bad[at] ^= 0x20;
            SendAll(server ? pair.client : pair.server, bad);
            CJyError error = cccAuthSocket(channel, nullptr, nullptr, 20);
            // Each single byte must be enough for error 1 with its own root text.
            EXPECT_EQ(1, IntCode(error)) << server << at;
            EXPECT_EQ("Peer presented an invalid signature", certtest::RootText(error)) << server << at;
        }
    }
}

TEST_F(ChannelTest, ServerWithoutAPairForTheWantedNameSendsNoPick)
{
    // With the built-in set unusable, nothing is left to fall back on when the wanted name has no
    // pair.
    SetBuiltIn(false);
    PutUsualStore();
    LoopbackPair pair;
    CCCSocket* server = Channel(pair.server, true);
    // The client wants "nobody", for whom the store holds no pair, and sends no pick.
    SendAll(pair.client, ClientHello("nobody", {Desc(3, 5, "G")}));
    CJyError error = cccAuthSocket(server, nullptr, nullptr, 20);
    EXPECT_EQ(1, IntCode(error));
    EXPECT_EQ("Don't have any SSL certificates for client \"nobody\" (\"\") locally", certtest::RootText(error));
    // Only the hello (two ordinary authorities) came, no pick.
    EXPECT_EQ(8u + 2 * 72, RecvBytes(pair.client, 8 + 2 * 72).size());
    EXPECT_EQ("", Pending(pair.client));
    // A further run fails the same way.
    EXPECT_EQ(1, IntCode(cccAuthSocket(server, nullptr, nullptr, 0)));
}

TEST_F(ChannelTest, ServerFallsBackToTheBuiltInAuthorityTheClientOffered)
{
    // The built-in set is usable from SetUp; the client offers it first, then G/5, and picks G/5
    // itself.
    PutUsualStore();
    LoopbackPair pair;
    CCCSocket* server = Channel(pair.server, true);
    SetNonBlocking(pair.server);
    // Hello and pick arrive together, so the server can finish the clear-text part in one run.
    SendAll(pair.client, ClientHello("nobody", {Desc(1, 1, ""), Desc(3, 5, "G")}) + Desc(3, 5, "G"));
    CapturingDebugLog log;
    std::shared_ptr<CCC_Pair> picked;
    // The clear-text part completes; the run then waits for the TLS handshake.
    CJyError error = cccAuthSocket(server, &picked, nullptr, 0);
    EXPECT_EQ(100, IntCode(error)) << error.AsString();
    ASSERT_TRUE(picked);
    // Kind 1 is the built-in certificate: the server's own hello left that authority out, yet the
    // client's offer lets the server pick it.
    EXPECT_EQ(1, picked->cert->kind);
    // Skips the server hello with its two ordinary authorities to reach the pick it sent.
    RecvBytes(pair.client, 8 + 2 * 72);
    EXPECT_EQ(Hex(Desc(1, 1, "")), Hex(RecvBytes(pair.client, 72)));
    bool logged = false;
    // Only the exact text counts; scanning every captured line keeps other log lines from
    // mattering.
    for (const CapturedLine& line : log.Lines()) {
        logged = logged || line.text == "Only built-in certificate is loaded. Client name requested by remote end: "
                                        "(nobody)(). Physical node in the registry: ().";
    }
    EXPECT_TRUE(logged);
}

TEST_F(ChannelTest, EmptyWantedNameIsTheEmptyName)
{
    // A length of 0 carries no name at all: the server looks for pairs of the empty name, which
    // under an ordinary authority means every pair.
    PutUsualStore();
    LoopbackPair pair;
    CCCSocket* server = Channel(pair.server, true);
    // Eleven bytes: magic, a length of 00 00 with no name bytes and no zero after them, and a
    // count of 1; one descriptor follows.
    const std::string hello = std::string("SSLcLnT\x01\x00\x00\x01", 11) + Desc(3, 5, "G");
    const std::string pick = Desc(3, 5, "G");
    SetNonBlocking(pair.server);
    SendAll(pair.client, hello + pick);
    std::shared_ptr<CCC_Pair> picked;
    CJyError error = cccAuthSocket(server, &picked, nullptr, 0);
    EXPECT_EQ(100, IntCode(error)) << error.AsString();
    // The server's local name stays empty.
    EXPECT_EQ("", server->local_client_name);
    EXPECT_TRUE(picked);
}

TEST_F(ChannelTest, NothingToOfferIsAnError)
{
    // No built-in set and an empty store: the client has nothing to offer and fails before writing
    // anything.
    SetBuiltIn(false);
    LoopbackPair pair;
    CCCSocket* client = Channel(pair.client, false, "c1", "s1");
    CJyError error = cccAuthSocket(client, nullptr, nullptr, 0);
    EXPECT_EQ(1, IntCode(error));
    EXPECT_EQ("Don't have any SSL certificates locally", certtest::RootText(error));
    EXPECT_EQ("", Pending(pair.server));
}

TEST_F(ChannelTest, NegotiationTimesOutOnASilentPeer)
{
    PutUsualStore();
    LoopbackPair pair;
    SetNonBlocking(pair.client);
    CCCSocket* client = Channel(pair.client, false, "c1", "s1");
    // Non-blocking with a 1-second bound: the hello goes out, the server says nothing, and the run
    // ends with 102.
    CJyError error = cccAuthSocket(client, nullptr, nullptr, 1);
    EXPECT_EQ(102, IntCode(error));
    EXPECT_EQ("Timedout", certtest::RootText(error));
}

TEST_F(ChannelTest, PeerClosingInTheClearTextPartIsReported)
{
    PutUsualStore();
    LoopbackPair pair;
    CCCSocket* client = Channel(pair.client, false, "c1", "s1");
    // Five bytes, one short of a server magic, then the end of the stream: the clear-text part
    // reports 1 with its own text, unlike the 103 of a close during the handshake.
    SendAll(pair.server, "SSLsV");
    shutdown(pair.server, SHUT_WR);
    CJyError error = cccAuthSocket(client, nullptr, nullptr, 20);
    EXPECT_EQ(1, IntCode(error));
    EXPECT_EQ("Connection got unexpectedly closed", certtest::RootText(error));
}

// ---- sending and receiving ----

TEST_F(ChannelTest, TransferWaitsForBothPicks)
{
    LoopbackPair pair;
    // The channel never negotiated, so neither transfer may move data.
    CCCSocket* channel = Channel(pair.client, false);
    char buffer[8] = {};
    // Even a length of 0 is refused before any pick, returning 0 with error 1 for send and receive
    // alike.
    for (int length : {0, 1, 8}) {
        CJyError error;
        EXPECT_EQ(0, cccSend(channel, buffer, length, 0, &error));
        EXPECT_EQ("Connection hasn't been authenticated yet", certtest::RootText(error));
        EXPECT_EQ(0, cccRecv(channel, buffer, length, 0, &error));
        EXPECT_EQ(1, IntCode(error));
    }
}

TEST(ChannelArguments, MissingChannelIsABadArgument)
{
    // Every entry point taking a channel reports a null one the same way: a Win32-family error 87
    // whose text names the channel.
    const std::string text = "Invalid input parameter, channel is NULL";
    CJyError error;
    char buffer[1];
    EXPECT_EQ(0, cccSend(nullptr, buffer, 1, 0, &error));
    EXPECT_TRUE(FXErrorUtil::IsWin32(error, 87));
    EXPECT_EQ(0, cccRecv(nullptr, buffer, 1, 0, &error));
    EXPECT_NE(std::string::npos, error.AsString().find(text));
    // Each call in the list runs while the list is built, before the loop checks its result.
    for (const CJyError& failed : {cccAuthSocket(nullptr, nullptr, nullptr, 5), cccSetLocalClientName(nullptr, "a"),
                                   cccSetLocalClientGUID(nullptr, "a"), cccSetRemoteClientName(nullptr, "a"),
                                   cccAcceptBuiltIn(nullptr)}) {
        EXPECT_TRUE(FXErrorUtil::IsWin32(failed, 87));
        EXPECT_NE(std::string::npos, failed.AsString().find(text));
    }
}

// Two of our ends, negotiated and past the handshake. The descriptors are non-blocking, so that
// both ends wait for each other between resumed steps.
class ReadyChannelTest : public ChannelTest {
protected:
    void SetUp() override
    {
        // The base set-up builds the store; both descriptors are non-blocking before channels are
        // made on them.
        ChannelTest::SetUp();
        PutUsualStore();
        SetNonBlocking(pair.client);
        SetNonBlocking(pair.server);
        client = Channel(pair.client, false, "c1", "s1");
        server = Channel(pair.server, true);
        CJyError clientResult, serverResult;
        // Negotiation plus a ping completes the handshake, so every case starts with both ends
        // able to transfer.
        Negotiate(client, server, &clientResult, &serverResult);
        ASSERT_FALSE(clientResult.IsError()) << clientResult.AsString();
        ASSERT_FALSE(serverResult.IsError()) << serverResult.AsString();
        Ping(client, server, &clientResult, &serverResult);
        ASSERT_FALSE(clientResult.IsError()) << clientResult.AsString();
        ASSERT_FALSE(serverResult.IsError()) << serverResult.AsString();
    }

    // Constructed with the fixture, before SetUp, so the descriptors exist when SetUp wraps them.
    LoopbackPair pair;
    CCCSocket* client = nullptr;
    CCCSocket* server = nullptr;
};

TEST_F(ReadyChannelTest, ReceiveWithoutWaitingReturnsWhatCameAndTheRestLater)
{
    CJyError error;
    ASSERT_EQ(2, cccSend(server, "ab", 2, 20, &error));
    // Waits until the two bytes are readable, so the bound-0 receive below finds them.
    WaitReadable(pair.client);
    char buffer[4] = {};
    // Asked for 4 with a bound of 0, the receive returns the 2 bytes there are together with 100,
    // telling the caller to try again for the rest.
    EXPECT_EQ(2, cccRecv(client, buffer, 4, 0, &error));
    EXPECT_EQ(100, IntCode(error));
    EXPECT_EQ("Try again when the socket is readable", certtest::RootText(error));
    ASSERT_EQ(2, cccSend(server, "cd", 2, 20, &error));
    // The rest lands after the first two bytes, this time with a bound, and ends without error.
    EXPECT_EQ(2, cccRecv(client, buffer + 2, 2, 20, &error));
    EXPECT_FALSE(error.IsError());
    EXPECT_EQ(0, memcmp(buffer, "abcd", 4));
    // A length of 0 transfers nothing.
    EXPECT_EQ(0, cccRecv(client, buffer, 0, 0, &error));
    EXPECT_FALSE(error.IsError());
}

TEST_F(ReadyChannelTest, ReceiveFromASilentPeerTimesOut)
{
    CJyError error;
    char buffer[4];
    // Nothing was sent: after the 1-second bound the receive returns 0 with 102 and its own text.
    EXPECT_EQ(0, cccRecv(client, buffer, 4, 1, &error));
    EXPECT_EQ(102, IntCode(error));
    EXPECT_EQ("Receive timed out", certtest::RootText(error));
}

TEST_F(ReadyChannelTest, LargeTransferArrivesWhole)
{
    // One mebibyte (1 << 20) from server to client within 20 seconds a side.
    ExpectTransferArrivesWhole(server, client, 1 << 20, 20);
}

// Both ends on descriptors beyond the 8,192 of a descriptor set: the handshake and a transfer
// that waits for room and for data in turn get through.
TEST_F(ChannelTest, ChannelsOnHighDescriptorsNegotiateAndTransfer)
{
    kwtest::HighDescriptors high;
    // The helper says why it cannot provide high descriptors, and the case is skipped then instead
    // of failing.
    if (!high.WhyNot().empty())
        GTEST_SKIP() << high.WhyNot();
    PutUsualStore();
    LoopbackPair pair;
    // Each end is moved above kHighDescriptor before a channel is made on it.
    pair.client = high.MoveUp(pair.client);
    pair.server = high.MoveUp(pair.server);
    ASSERT_GE(pair.client, kwtest::kHighDescriptor);
    ASSERT_GE(pair.server, kwtest::kHighDescriptor);
    SetNonBlocking(pair.client);
    SetNonBlocking(pair.server);
    CCCSocket* client = Channel(pair.client, false, "c1", "s1");
    CCCSocket* server = Channel(pair.server, true);
    CJyError clientResult, serverResult;
    Negotiate(client, server, &clientResult, &serverResult);
    ASSERT_FALSE(clientResult.IsError()) << clientResult.AsString();
    ASSERT_FALSE(serverResult.IsError()) << serverResult.AsString();

    // Four mebibytes with 60 seconds a side.
    ExpectTransferArrivesWhole(server, client, 4 << 20, 60);
}

TEST_F(ReadyChannelTest, WritingToAPeerThatClosedFailsWithoutSigpipe)
{
    struct sigaction previous;
    struct sigaction byDefault{};
    byDefault.sa_handler = SIG_DFL;
    // SIGPIPE gets its default action, which ends the process, so a send that raised it would fail
    // the whole run; the previous action is restored after the loop.
    sigaction(SIGPIPE, &byDefault, &previous);
    close(pair.server);
    // Marked -1 so nothing below uses the closed number.
    pair.server = -1;
    CJyError error;
    const std::string chunk(4096, 'x');
    // The first sends may still succeed, since the close shows only once data reaches the closed
    // end; up to 100 chunks of 4 KiB are tried until one fails.
    for (int i = 0; i < 100 && !error.IsError(); ++i)
        cccSend(client, chunk.data(), static_cast<int>(chunk.size()), 20, &error);
    sigaction(SIGPIPE, &previous, nullptr);
    // The failure is 103, with the same text as a close during the handshake.
    EXPECT_EQ(103, IntCode(error)) << error.AsString();
    EXPECT_EQ("Socket got unexpectedly closed", certtest::RootText(error));
}

TEST_F(ReadyChannelTest, ResultsAndDestroyLeaveTheCallersSocketAlone)
{
    std::shared_ptr<CCC_Pair> picked;
    std::shared_ptr<CCC_Cert> peer;
    // Null out pointers and a null channel are accepted and set nothing.
    cccGetAuthResults(client, nullptr, nullptr);
    cccGetAuthResults(nullptr, &picked, &peer);
    EXPECT_FALSE(picked);
    cccGetAuthResults(client, &picked, nullptr);
    EXPECT_TRUE(picked);
    CJySocket socket;
    // The socket copy carries the channel's descriptor; a null out is accepted.
    cccGetNetSocket(client, &socket);
    cccGetNetSocket(client, nullptr);
    EXPECT_EQ(pair.client, socket.GetDescriptor());

    // The channel is destroyed here, as is nothing for a null pointer; it was the first one made
    // in SetUp, so erasing the first element keeps TearDown from destroying it again.
    cccDestroySocket(client);
    cccDestroySocket(nullptr);
    channels.erase(channels.begin());
    // The descriptor still works in both directions.
    SendAll(pair.client, "raw");
    SendAll(pair.server, "back");
    WaitReadable(pair.client);
    EXPECT_EQ("back", Pending(pair.client));
}

// ---- the handshake ----

TEST_F(ChannelTest, PeerClosingDuringTheHandshakeIsAClosedConnection)
{
    PutUsualStore();
    for (bool server : {true, false}) {
        LoopbackPair pair;
        // The hand-made peer plays whichever role our side does not.
        const int peer = server ? pair.client : pair.server;
        CCCSocket* channel = Channel(server ? pair.server : pair.client, server, "c1", "s1");
        const std::string ourCa = Desc(3, 5, "G");
        SetNonBlocking(server ? pair.server : pair.client);
        // Hello and pick arrive together, letting a bound-0 run finish the clear text and stop
        // with 100 at the handshake.
        SendAll(peer, (server ? ClientHello("s1", {ourCa}) : ServerHello({ourCa})) + ourCa);
        // The clear-text part completes; the handshake waits for the peer.
        CJyError error = cccAuthSocket(channel, nullptr, nullptr, 0);
        ASSERT_EQ(100, IntCode(error)) << error.AsString();
        // The peer reads our records and goes without a TLS word.
        Pending(peer);
        shutdown(peer, SHUT_WR);
        // With the peer's write side shut, the resumed handshake ends with 103.
        error = cccAuthSocket(channel, nullptr, nullptr, 20);
        EXPECT_EQ(103, IntCode(error)) << server << " " << error.AsString();
        EXPECT_EQ("Socket got unexpectedly closed", certtest::RootText(error));
    }
}

TEST_F(ChannelTest, CertificateOutsideThePickedAuthorityFailsTheHandshake)
{
    PutUsualStore();
    // G/9 now has a pair for c1 (serial 90, key 2), so the client, picking the newest authority
    // with a pair, picks G/9.
    PutPair(G9(), 9, "c1", 90, 2);
    LoopbackPair pair;
    SetNonBlocking(pair.client);
    SetNonBlocking(pair.server);
    CCCSocket* client = Channel(pair.client, false, "c1", "s1");
    CCCSocket* server = Channel(pair.server, true);
    CapturingDebugLog log;
    CJyError clientResult, serverResult;
    // Both ends run the clear-text part on this thread, a step at a time, so the server's trust
    // is replaced before the client can send its certificate: the client starts the TLS
    // handshake only after reading the server's pick, and the server verifies the client's
    // certificate no earlier than in the call after the one that read the client's pick.
    auto stillGoing = [](const CJyError& result) {
        // Anything but 0, 100 or 101 means a side has already failed.
        const int code = IntCode(result);
        return code == 0 || code == 100 || code == 101;
    };
    // At most 1200 rounds of up to 100 ms. The server goes first in each round, and the loop stops
    // as soon as it has read the client's pick, before the client runs again.
    for (int round = 0; round < 1200 && !server->peer_pick_read; ++round) {
        serverResult = cccAuthSocket(server, nullptr, nullptr, 0);
        ASSERT_TRUE(stillGoing(serverResult)) << serverResult.AsString();
        if (server->peer_pick_read)
            break;
        clientResult = cccAuthSocket(client, nullptr, nullptr, 0);
        ASSERT_TRUE(stillGoing(clientResult)) << clientResult.AsString();
        pollfd entries[2] = {{pair.server, POLLIN, 0}, {pair.client, POLLIN, 0}};
        // Waits up to 100 ms for either end to have something to read before the next round.
        poll(entries, 2, 100);
    }
    ASSERT_TRUE(server->peer_pick_read);
    // Trusting 5 only, the server must refuse the certificate of 9 that the client picked
    // (newest, now with a pair).
    X509_STORE* only5 = X509_STORE_new();
    X509_STORE_add_cert(only5, G5().cert);
    // SSL_CTX_set_cert_store takes over the new store and frees the old one, so the server now
    // trusts G/5 alone.
    SSL_CTX_set_cert_store(server->ssl_ctx, only5);
    // The rest of both sides runs in full with a bound of 120.
    std::thread serverSide([&] { serverResult = cccAuthSocket(server, nullptr, nullptr, 120); });
    clientResult = cccAuthSocket(client, nullptr, nullptr, 120);
    // Should the client give up first, the server side must see the end instead of waiting on.
    shutdown(pair.client, SHUT_RDWR);
    serverSide.join();
    ASSERT_TRUE(client->picked_pair);
    // The client's pair was issued under G/9.
    ASSERT_EQ(9, client->picked_pair->cert->issuer_serial);
    // The server refuses with 104 and logs the serial of the certificate it could not verify at
    // depth 0.
    EXPECT_EQ(104, IntCode(serverResult)) << serverResult.AsString();
    EXPECT_TRUE(clientResult.IsError());
    bool logged = false;
    for (const CapturedLine& line : log.Lines())
        logged = logged || line.text.find("Failed to verify certificate at depth 0: S/N=90") == 0;
    EXPECT_TRUE(logged);
}

TEST_F(ChannelTest, CommonCriteriaModeRefusesOlderProtocols)
{
    PutUsualStore();
    for (bool ccMode : {false, true}) {
        setValue("Session", "nForceCCMode", ccMode ? "1" : "0");
        // The mode is read when the server channel is made, after this seam reset picks up the
        // setting.
        KwClntCertSPPSeam::resetForTest();
        LoopbackPair pair;
        CCCSocket* server = Channel(pair.server, true);
        setValue("Session", "nForceCCMode", "0");
        // The client is made with the mode off again, so only the server refuses older protocols.
        KwClntCertSPPSeam::resetForTest();
        CCCSocket* client = Channel(pair.client, false, "c1", "s1");
        // Capped at TLS 1.1, the client cannot offer anything newer.
        SSL_set_max_proto_version(client->ssl, TLS1_1_VERSION);
        CJyError clientResult, serverResult;
        Negotiate(client, server, &clientResult, &serverResult);
        // With the mode on the server fails with 104; with it off the channel runs at TLS 1.1.
        if (ccMode) {
            EXPECT_EQ(104, IntCode(serverResult)) << serverResult.AsString();
            EXPECT_TRUE(clientResult.IsError());
        } else {
            EXPECT_FALSE(serverResult.IsError()) << serverResult.AsString();
            EXPECT_EQ(TLS1_1_VERSION, SSL_version(server->ssl));
        }
    }
}

// ---- independent peers ----

// A peer program started with its standard output and error read through pipes.
class PeerProcess {
public:
    // m_args is kept as a member so argv's pointers stay valid until exec.
    explicit PeerProcess(std::vector<std::string> args) : m_args(std::move(args))
    {
        int out[2];
        int err[2];
        // Both pipes are close-on-exec; if either cannot be made, m_pid stays -1 and Port returns
        // -1.
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            return;
        std::vector<char*> argv;
        for (std::string& arg : m_args)
            argv.push_back(&arg[0]);
        argv.push_back(nullptr);
        m_pid = fork();
        // In the child, dup2 puts the write ends on standard output and error; the new descriptors
        // lose close-on-exec and survive exec while the originals close. If exec fails the child
        // ends with 127 without running exit handlers.
        if (m_pid == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        // The parent keeps only the read ends; closing its write ends lets a read see the end of
        // the stream once the child exits.
        close(out[1]);
        close(err[1]);
        m_out = out[0];
        m_err = err[0];
    }
    ~PeerProcess()
    {
        // A peer still owned here is killed and reaped, so none outlives the case; Port on failure
        // and Wait give up ownership by setting m_pid to -1.
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        for (int fd : {m_out, m_err}) {
            if (fd >= 0)
                close(fd);
        }
    }
    // Copies would kill the same process and close the same descriptors twice.
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // The port of a listening peer, from its first line "PORT <n>"; -1 when it printed none (or
    // not by the case's deadline, when it was killed and the case failed).
    int Port()
    {
        std::string line;
        // On failure ownership is dropped, so the destructor does not kill the peer again.
        if (m_pid > 0 && !kwtest::ReadLineFromChildWithin(m_out, &line, m_pid, "the peer " + m_args[0] + ", asked for its port")) {
            m_pid = -1;
            return -1;
        }
        int port = -1;
        // Anything but a line of the form "PORT <n>" gives -1.
        return sscanf(line.c_str(), "PORT %d", &port) == 1 ? port : -1;
    }
    // The exit status after the peer ended; what it wrote to its error output into *why. 128
    // when it ended by a signal, or had not ended by the case's deadline (it was killed and the
    // case failed).
    int Wait(std::string* why)
    {
        int status = 0;
        // Ownership is taken first, so the destructor never kills a peer whose status is being
        // read.
        const pid_t pid = m_pid;
        m_pid = -1;
        // Standard error is read before the peer is reaped; either step missing its deadline gives
        // 128.
        if (!kwtest::ReadFromChildWithin(m_err, why, pid, "the peer " + m_args[0]) ||
            !kwtest::ReapWithin(pid, &status, "the peer " + m_args[0]))
            return 128;
        // A normal exit gives its status, such as the 0, 1 or 2 the rows below expect; a signal
        // gives 128.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    }

private:
    std::vector<std::string> m_args;
    // -1 marks no process or no descriptor.
    pid_t m_pid = -1;
    int m_out = -1;
    int m_err = -1;
};

int ConnectTo(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    return fd;
}

// A listener on 127.0.0.1 at a port of the system's choice.
int Listen(int* port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 in the zeroed address lets the system choose; getsockname then reads the chosen port
    // back.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    // A backlog of 1 is enough for the single peer each case expects.
    EXPECT_EQ(0, listen(fd, 1));
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    *port = ntohs(addr.sin_port);
    // Closing the result at once leaves a port where nobody listens, which several cases use.
    return fd;
}

class PeerTest : public ChannelTest {
protected:
    void SetUp() override
    {
        ChannelTest::SetUp();
        // Only G/5 with c1 and s1; the independent peers get the authority's certificate as a file
        // and key 1 as their own key.
        PutAuthority(G5(), 5);
        PutPair(G5(), 5, "c1", 50);
        PutPair(G5(), 5, "s1", 51);
        caFile = folder / "ca.pem";
        tlstest::WriteFile(caFile, G5().Pem());
        keyFile = folder / "peer_key.pem";
        tlstest::WriteFile(keyFile, tlstest::KeyPem(1));
    }
    void TearDown() override
    {
        // Descriptors from accept, connect and Listen are closed here, before the base tear-down
        // destroys the channels made on them.
        for (int fd : fds)
            close(fd);
        ChannelTest::TearDown();
    }

    // The peer's certificate, issued by the authority.
    std::string PeerCert(const Authority& ca)
    {
        std::string path = folder / "peer_cert.pem";
        // Serial 70 on key 1 for the name p1; each call overwrites the same file.
        tlstest::WriteFile(path, ca.Issue("p1", 70, 1));
        return path;
    }

    // Starts the peer (its listening port first when it is the server) and runs our end on the
    // connection: the negotiation, then "ping" and "pong". Our end's first error, or success.
    CJyError RunOurEnd(PeerProcess& peer, int listener, bool ourServer)
    {
        int fd;
        // Our server accepts only after the peer was started with the listener's port; our client
        // first learns the peer's port from its first line.
        if (ourServer) {
            fd = accept(listener, nullptr, nullptr);
        } else {
            int port = peer.Port();
            EXPECT_GT(port, 0);
            fd = ConnectTo(port);
        }
        fds.push_back(fd);
        // Our end uses local c1 and remote s1 in both roles.
        CCCSocket* channel = Channel(fd, ourServer, "c1", "s1");
        CJyError error = cccAuthSocket(channel, nullptr, nullptr, 20);
        if (error.IsError())
            return error;
        char word[4] = {};
        // Our server answers ping with pong, our client sends ping and expects pong; the first
        // error stops the exchange.
        if (ourServer) {
            cccRecv(channel, word, 4, 20, &error);
            if (!error.IsError()) {
                EXPECT_EQ(0, memcmp(word, "ping", 4));
                cccSend(channel, "pong", 4, 20, &error);
            }
        } else {
            cccSend(channel, "ping", 4, 20, &error);
            if (!error.IsError()) {
                cccRecv(channel, word, 4, 20, &error);
                EXPECT_EQ(0, memcmp(word, "pong", 4));
            }
        }
        return error;
    }

    std::string caFile;
    std::string keyFile;
    std::vector<int> fds;
};

// One row: our role, what the peer offers and picks as "kind,serial,name" text, whether its
// certificate comes from G/9, and the outcome expected on both ends.
struct ScriptCase {
    const char* what;
    bool ourServer;
    const char* peerOffer;   // the one authority the peer offers
    const char* peerPick;
    bool peerCertFromG9;     // the peer presents a certificate outside what it picked
    int ourCode;             // integer-family value of our end's error, 0 for success
    int peerStatus;
};

class ScriptPeerTest : public PeerTest, public ::testing::WithParamInterface<ScriptCase> {};

// The script checks our hello and pick byte for byte, then runs its own TLS stack.
TEST_P(ScriptPeerTest, SpeaksTheChannelWithAnIndependentStack)
{
    const ScriptCase& c = GetParam();
    // When the peer offers nothing of ours, the pick our end sends is 72 zero bytes.
    const std::string ourPick = std::string(c.peerOffer) == "3,5,G" ? Desc(3, 5, "G") : std::string(72, '\0');
    // Our server offers G/5 only, our client the built-in authority and then G/5, wanting s1.
    const std::string ourHello =
        c.ourServer ? ServerHello({Desc(3, 5, "G")}) : ClientHello("s1", {Desc(1, 1, ""), Desc(3, 5, "G")});
    int port = 0;
    // For our server the listener exists first and its port goes to the script; otherwise port
    // stays 0 and the script prints its own.
    int listener = c.ourServer ? Listen(&port) : -1;
    if (listener >= 0)
        fds.push_back(listener);
    // The script checks our hello and pick against these hex strings before its own TLS part.
    PeerProcess peer({"python3", KW_CCC_PEER_PY, "--role", c.ourServer ? "client" : "server", "--port",
                      std::to_string(port), "--wanted", "s1", "--offer", c.peerOffer, "--pick", c.peerPick,
                      "--expect-hello", Hex(ourHello), "--expect-pick", Hex(ourPick), "--cert",
                      PeerCert(c.peerCertFromG9 ? G9() : G5()), "--key", keyFile, "--ca", caFile});
    CapturingDebugLog log;
    CJyError error = RunOurEnd(peer, listener, c.ourServer);
    EXPECT_EQ(c.ourCode, IntCode(error)) << c.what << ": " << error.AsString();
    std::string why;
    // In the rows the peer exits 1 when its certificate was refused and 0 otherwise.
    EXPECT_EQ(c.peerStatus, peer.Wait(&why)) << c.what << ": " << why;
    // Our end logs the serial of the refused certificate, 70.
    if (c.peerCertFromG9) {
        bool logged = false;
        for (const CapturedLine& line : log.Lines())
            logged = logged || line.text.find("Failed to verify certificate at depth 0: S/N=70") == 0;
        EXPECT_TRUE(logged) << c.what;
    }
}

// A peer offering only X/77 makes our end fail with 105 while the peer exits 0; a peer certificate
// from G/9 makes our end fail with 104 and the peer exit 1.
INSTANTIATE_TEST_SUITE_P(
    Rows, ScriptPeerTest,
    ::testing::Values(ScriptCase{"our client", false, "3,5,G", "3,5,G", false, 0, 0},
                      ScriptCase{"our server", true, "3,5,G", "3,5,G", false, 0, 0},
                      ScriptCase{"our client, no common authority", false, "3,77,X", "none", false, 105, 0},
                      ScriptCase{"our server, no common authority", true, "3,77,X", "none", false, 105, 0},
                      ScriptCase{"our client, foreign certificate", false, "3,5,G", "3,5,G", true, 104, 1},
                      ScriptCase{"our server, foreign certificate", true, "3,5,G", "3,5,G", true, 104, 1}));

TEST_F(PeerTest, SecondTlsStackAcceptsOurChannelInBothRoles)
{
    for (bool ourServer : {false, true}) {
        int port = 0;
        int listener = ourServer ? Listen(&port) : -1;
        if (listener >= 0)
            fds.push_back(listener);
        // A second program with positional arguments: its role, the port, the wanted name, the
        // authority it offers and picks, its certificate and key, and the authority it trusts.
        PeerProcess peer({KW_CCC_GNUTLS_PEER, ourServer ? "client" : "server", std::to_string(port), "s1",
                          "3,5,G", PeerCert(G5()), keyFile, caFile});
        CJyError error = RunOurEnd(peer, listener, ourServer);
        EXPECT_FALSE(error.IsError()) << ourServer << ": " << error.AsString();
        std::string why;
        EXPECT_EQ(0, peer.Wait(&why)) << ourServer << ": " << why;
    }
}

// ---- request/response maps ----

namespace maps {

using Map = std::map<std::string, std::string>;

// Sends the bytes from the server end on a thread of its own while the client end receives a map.
CJyError Receive(CCCSocket* client, CCCSocket* server, const std::string& bytes, Map* map)
{
    CJyError sent;
    std::thread serverSide([&] { cccSend(server, bytes.data(), static_cast<int>(bytes.size()), 20, &sent); });
    // The client end receives on this thread with a bound of 20 while the server's send runs on
    // its own.
    CJyError result = cccRecvMap(client, map, 20);
    serverSide.join();
    EXPECT_FALSE(sent.IsError()) << sent.AsString();
    return result;
}

TEST_F(ReadyChannelTest, MapsAreSentInKeyOrderWithTheirLengthFirst)
{
    struct Case {
        Map map;
        std::string wire;
    };
    // A map goes out as its body length in 4 big-endian bytes, then key, zero, value, zero for
    // each entry in key order: {b:2, a:1} has the 8-byte body "a\0" "1\0" "b\0" "2\0", 12 bytes in
    // all; an empty map is the length 0 alone; {k: ""} has the 3-byte body "k\0\0".
    for (const Case& c : {Case{{{"b", "2"}, {"a", "1"}}, std::string("\0\0\0\x08" "a\0" "1\0" "b\0" "2\0", 12)},
                          Case{{}, std::string(4, '\0')},
                          Case{{{"k", ""}}, std::string("\0\0\0\x03" "k\0\0", 7)}}) {
        CJyError error;
        std::string got(c.wire.size(), '\0');
        std::thread serverSide([&] { cccRecv(server, &got[0], static_cast<int>(got.size()), 20, &error); });
        CJyError sent = cccSendMap(client, c.map, 20);
        serverSide.join();
        ASSERT_FALSE(sent.IsError()) << sent.AsString();
        EXPECT_EQ(Hex(c.wire), Hex(got));
        // And back again.
        Map back{{"stale", "x"}};
        ASSERT_FALSE(Receive(client, server, c.wire, &back).IsError());
        EXPECT_EQ(c.map, back);
    }
}

TEST_F(ReadyChannelTest, ReceivedBodiesKeepTheLastValueAndDropAnUnterminatedTail)
{
    struct Case {
        std::string wire;
        Map expected;
    };
    // A repeated key keeps its last value; a key lacking its terminating zero, or a value lacking
    // one, is dropped with its key and no error.
    for (const Case& c : {Case{std::string("\0\0\0\x08" "a\0" "1\0" "a\0" "2\0", 12), {{"a", "2"}}},
                          Case{std::string("\0\0\0\x06" "a\0" "1\0" "bb", 10), {{"a", "1"}}},
                          Case{std::string("\0\0\0\x07" "a\0" "1\0" "b\0" "2", 11), {{"a", "1"}}}}) {
        Map map;
        CJyError error = Receive(client, server, c.wire, &map);
        ASSERT_FALSE(error.IsError()) << error.AsString();
        EXPECT_EQ(c.expected, map) << Hex(c.wire);
    }
}

TEST_F(ReadyChannelTest, OversizedAndNegativeLengthsAreRefusedBeforeTheBody)
{
    struct Case {
        std::string length;
        bool errnoFamily;
        std::string text;
    };
    // 0x02000001 is one byte over the largest body accepted, 0x2000000; 0x80000000 read as a
    // signed length is -2147483648 and ends in an errno-family allocation error.
    for (const Case& c : {Case{std::string("\x02\0\0\x01", 4), false,
                               "Size of request/response map is suspiciously high: 33554433 bytes"},
                          Case{std::string("\x80\0\0\0", 4), true, "Couldn't allocate -2147483648 bytes"}}) {
        Map map{{"stale", "x"}};
        // What follows the length is left in the stream.
        CJyError error = Receive(client, server, c.length + "zz", &map);
        if (c.errnoFamily) {
            EXPECT_TRUE(FXErrorUtil::IsErrNo(error, ENOMEM)) << error.AsString();
        } else {
            EXPECT_EQ(1, IntCode(error)) << error.AsString();
        }
        EXPECT_NE(std::string::npos, error.AsString().find(c.text)) << error.AsString();
        // The stale entry is gone after a refusal too.
        EXPECT_TRUE(map.empty());
        char rest[2] = {};
        // The two bytes after the length are still there for a plain receive.
        EXPECT_EQ(2, cccRecv(client, rest, 2, 20, &error));
        EXPECT_EQ(0, memcmp(rest, "zz", 2));
    }
}

TEST_F(ReadyChannelTest, LargestBodyIsAccepted)
{
    // The header 02 00 00 00 gives a body of exactly 0x2000000 bytes: "k", a zero, a value of 'v'
    // bytes and a closing zero, so the value holds 0x2000000 - 3 bytes.
    std::string wire(4 + 0x2000000, 'v');
    wire.replace(0, 6, std::string("\x02\0\0\0" "k\0", 6));
    wire.back() = '\0';
    Map map;
    CJyError error = Receive(client, server, wire, &map);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    ASSERT_EQ(1u, map.size());
    EXPECT_EQ(0x2000000u - 3, map["k"].size());
}

TEST_F(ReadyChannelTest, BodyCutShortByTheChannelIsAnError)
{
    Map map;
    CJyError error;
    // The header promises 8 bytes but only "a\0" follows before the server shuts its write side.
    cccSend(server, "\0\0\0\x08" "a\0", 6, 20, &error);
    ::shutdown(pair.server, SHUT_WR);
    error = cccRecvMap(client, &map, 20);
    // The result is 103 with the map text added, and no partial map.
    EXPECT_EQ(103, IntCode(error)) << error.AsString();
    EXPECT_NE(std::string::npos, error.AsString().find("Couldn't receive request/response map"));
    EXPECT_TRUE(map.empty());
}

}  // namespace maps

// ---- verdicts against the independent script ----

namespace verdicts {

// One row: our role, the peer's protocol version and the verdict it sends, whether our side
// revokes the peer's certificate 70, and the outcomes expected.
struct VerdictCase {
    const char* what;
    bool ourServer;
    const char* peerVersion;
    const char* peerVerdict;
    bool revokePeer;
    const char* ourText;  // root text of our end's error, "" for success
    int peerStatus;
};

class VerdictTest : public PeerTest, public ::testing::WithParamInterface<VerdictCase> {};

TEST_P(VerdictTest, BothEndsActOnTheVerdicts)
{
    const VerdictCase& c = GetParam();
    if (c.revokePeer) {
        // Puts the peer's serial 70 under G on our revocation list before the channel runs.
        ASSERT_FALSE(cccAddToCRL("G", 70).IsError());
    }
    const std::string ourHello =
        c.ourServer ? ServerHello({Desc(3, 5, "G")}) : ClientHello("s1", {Desc(1, 1, ""), Desc(3, 5, "G")});
    int port = 0;
    int listener = c.ourServer ? Listen(&port) : -1;
    if (listener >= 0)
        fds.push_back(listener);
    PeerProcess peer({"python3", KW_CCC_PEER_PY, "--role", c.ourServer ? "client" : "server", "--port",
                      std::to_string(port), "--wanted", "s1", "--offer", "3,5,G", "--pick", "3,5,G", "--expect-hello",
                      Hex(ourHello), "--expect-pick", Hex(Desc(3, 5, "G")), "--cert", PeerCert(G5()), "--key", keyFile,
                      "--ca", caFile, "--version", c.peerVersion, "--verdict", c.peerVerdict});
    CJyError error = RunOurEnd(peer, listener, c.ourServer);
    // An empty ourText means success.
    if (*c.ourText == '\0') {
        EXPECT_FALSE(error.IsError()) << c.what << ": " << error.AsString();
    } else {
        EXPECT_EQ(1, IntCode(error)) << c.what << ": " << error.AsString();
        EXPECT_EQ(c.ourText, certtest::RootText(error)) << c.what;
    }
    std::string why;
    EXPECT_EQ(c.peerStatus, peer.Wait(&why)) << c.what << ": " << why;
}

// With version 0 the peer's share of the verdict exchange depends on its role and both rows pass;
// a verdict of 0 from the peer fails our end with 1, naming our own certificate; a revoked peer
// fails our end and the peer exits 2.
INSTANTIATE_TEST_SUITE_P(
    Rows, VerdictTest,
    ::testing::Values(
        VerdictCase{"version-0 server sends a verdict and reads none", false, "0", "1", false, "", 0},
        VerdictCase{"version-0 client sends none and reads one", true, "0", "1", false, "", 0},
        VerdictCase{"peer rejects our client", false, "1", "0", false,
                    "Peer rejected our certificate (Client=c1, S/N=50, GUID=G) as revoked, Peer's client certificate "
                    "(RemoteClient=s1, S/N=70, GUID=).",
                    0},
        VerdictCase{"peer rejects our server", true, "1", "0", false,
                    "Peer rejected our certificate (Client=s1, S/N=51, GUID=G) as revoked, Peer's client certificate "
                    "(RemoteClient=s1, S/N=70, GUID=).",
                    0},
        VerdictCase{"our server refuses a revoked client", true, "1", "1", true,
                    "Peer (s1) presented a revoked client certificate, S/N=70, GUID=", 2},
        VerdictCase{"our client refuses a revoked server", false, "1", "1", true,
                    "Peer (s1) presented a revoked client certificate, S/N=70, GUID=", 2}));

}  // namespace verdicts

// ---- the link to the local service ----

namespace service {

using kwdtest::KwdPeer;
using Map = std::map<std::string, std::string>;

int OpenDescriptors()
{
    int count = 0;
    // /proc/self/fd lists the process's descriptors plus ".", ".." and the one opendir holds;
    // those extra entries are the same in every count, so only a difference between two counts
    // means anything.
    DIR* dir = opendir("/proc/self/fd");
    while (dir != nullptr && readdir(dir) != nullptr)
        ++count;
    if (dir != nullptr)
        closedir(dir);
    return count;
}

class ServiceTest : public ChannelTest {
protected:
    void SetUp() override
    {
        ChannelTest::SetUp();
        PutUsualStore();
    }
    void TearDown() override
    {
        // Restores the wait bound a case may have shortened.
        KwClntCertKWDTest::waitSeconds = 120;
        ChannelTest::TearDown();
    }
    // The local service's port is read from this Runtime setting.
    void SetPort(int port) { setValue("Runtime", "nKWDCCCPort", std::to_string(port).c_str()); }
};

TEST_F(ServiceTest, WithoutAPortNothingIsOpened)
{
    // Neither an unset setting nor 0 counts as a port: the call fails with 1 before opening any
    // descriptor.
    for (const char* port : {static_cast<const char*>(nullptr), "0"}) {
        if (port != nullptr)
            setValue("Runtime", "nKWDCCCPort", port);
        const int before = OpenDescriptors();
        Map answer{{"stale", "x"}};
        CJyError error = cccSendToKWD({{"get_certs", "1"}}, &answer);
        EXPECT_EQ(1, IntCode(error)) << error.AsString();
        EXPECT_EQ("Couldn't retrieve KWD CCC port number from registry", certtest::RootText(error));
        EXPECT_EQ(before, OpenDescriptors());
    }
}

TEST_F(ServiceTest, NoListenerIsAConnectionErrorAndLeavesNoDescriptor)
{
    int port = 0;
    // The listener is closed at once, so nothing answers on that port.
    close(Listen(&port));
    SetPort(port);
    const int before = OpenDescriptors();
    // The error names the address tried, and the failed socket leaves no descriptor behind.
    CJyError error = cccSendToKWD({{"get_certs", "1"}}, nullptr);
    ASSERT_TRUE(error.IsError());
    EXPECT_NE(std::string::npos, error.AsString().find("Couldn't connect socket to 127.0.0.1:" + std::to_string(port)))
        << error.AsString();
    EXPECT_EQ(before, OpenDescriptors());
}

TEST_F(ServiceTest, RequestsAreAnsweredOverAFreshLinkEachTime)
{
    const Map fixture{{"ca0_cacert", "PEM"}, {"k", ""}};
    // With the built-in set alone, as the service's link holds it.
    kwtest::RemoveTree(store + "/G");
    ASSERT_FALSE(kwtest::PathExists(store + "/G"));
    // With G removed and the cache cleared, only the built-in set is loaded.
    cccClearCertCache();
    KwdPeer peer(fixture);
    SetPort(peer.Port());
    // Debug level 3 makes the verification lines appear in the captured log.
    setValue("EventManager", "SSL_DEBUGLEVEL", "3");
    KwClntCertInitSeam::resetDebugLevel();
    CapturingDebugLog log;
    Map answer;
    CJyError error = cccSendToKWD({{"get_certs", "1"}}, &answer);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ(fixture, answer);
    // Both ends hold the built-in certificate, which passes without a revocation lookup.
    int builtIn = 0;
    for (const CapturedLine& line : log.Lines()) {
        // Two such lines are expected and no line for a client certificate.
        builtIn += line.text.find("Verified peer's BUILTIN certificate (RemoteClient=, S/N=2)") == 0;
        EXPECT_EQ(std::string::npos, line.text.find("Verified peer's CLIENT certificate")) << line.text;
    }
    EXPECT_EQ(2, builtIn);
    // Without an answer pointer the call returns after the send: the peer answers nothing here.
    error = cccSendToKWD({{"force_cert_check", "1"}, {"force_cert_pull", "1"}}, nullptr);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    // The second call returned right after sending, so this waits up to 400 rounds of 50 ms for
    // the service to record both requests.
    for (int i = 0; i < 400 && peer.Requests().size() < 2; ++i)
        usleep(50000);
    const std::vector<Map> requests = peer.Requests();
    ASSERT_EQ(2u, requests.size());
    // Each request came over its own link and is recorded in order.
    EXPECT_EQ((Map{{"get_certs", "1"}}), requests[0]);
    EXPECT_EQ((Map{{"force_cert_check", "1"}, {"force_cert_pull", "1"}}), requests[1]);
}

TEST_F(ServiceTest, StalledServiceEndsTheLinkWithATimeOut)
{
    struct Case {
        KwdPeer::Fault fault;
        int waitSeconds;
        int code;
        const char* pushed;
    };
    // Only the silent service needs a short bound; the one that closes must get through the
    // handshake first, however slowly the machine runs it.
    for (const Case& c : {Case{KwdPeer::Fault::silent, 1, 102, "Couldn't connect socket to 127.0.0.1:"},
                          // The request's send may still succeed or already meet the closed peer.
                          Case{KwdPeer::Fault::closeAfterHandshake, 120, 103, "request/response map"}}) {
        // The wait bound is set per case; TearDown restores 120.
        KwClntCertKWDTest::waitSeconds = c.waitSeconds;
        // silent: the 1-second bound ends the call with 102 and the connect text;
        // closeAfterHandshake: the link is ended after the handshake and the call reports 103 with
        // the map text.
        KwdPeer peer({}, c.fault);
        SetPort(peer.Port());
        Map answer;
        CJyError error = cccSendToKWD({{"get_certs", "1"}}, &answer);
        EXPECT_EQ(c.code, IntCode(error)) << error.AsString();
        EXPECT_NE(std::string::npos, error.AsString().find(c.pushed)) << error.AsString();
        EXPECT_TRUE(answer.empty());
    }
}

}  // namespace service

// ---- common-criteria checks of the peer's certificate ----

namespace criteria {

// One row: whether common-criteria mode is on, whether c1's certificate is signed with SHA-1, its
// alternative name and GUID, and the line the server logs when it refuses.
struct CriteriaCase {
    const char* what;
    bool ccMode;
    bool sha1;
    const char* clientAltName;
    const char* clientGuid;
    const char* logged;  // the server's error line, "" when the client passes
};

class CriteriaTest : public ChannelTest, public ::testing::WithParamInterface<CriteriaCase> {
protected:
    void TearDown() override
    {
        KwClntCertKWDTest::waitSeconds = 120;
        ChannelTest::TearDown();
    }
    // G/5 with the server's certificate s1 (51, guid-s1, a matching name) and the client's
    // certificate c1 (50) as the case makes it.
    void PutStore(bool sha1, const std::string& altName, const std::string& guid)
    {
        PutAuthority(G5(), 5);
        tlstest::WriteFile(CaDir(5) + "/50_cert.pem",
                           G5().Issue("c1", 50, 3, "300101000000Z", guid, altName, sha1 ? EVP_sha1() : EVP_sha256()));
        tlstest::WriteFile(CaDir(5) + "/50_key.pem", tlstest::KeyPem(3));
        // The server's certificate always carries guid-s1 and a DNS name.
        tlstest::WriteFile(CaDir(5) + "/51_cert.pem",
                           G5().Issue("s1", 51, 3, "300101000000Z", "guid-s1", "DNS:s1.orvanta.local"));
        tlstest::WriteFile(CaDir(5) + "/51_key.pem", tlstest::KeyPem(3));
    }
    void SetMode(bool on)
    {
        setValue("Session", "nForceCCMode", on ? "1" : "0");
        KwClntCertSPPSeam::resetForTest();
    }
};

TEST_P(CriteriaTest, ServerJudgesTheClientsCertificate)
{
    const CriteriaCase& c = GetParam();
    PutStore(c.sha1, c.clientAltName, c.clientGuid);
    SetMode(c.ccMode);
    LoopbackPair pair;
    CCCSocket* client = Channel(pair.client, false, "c1", "s1");
    CCCSocket* server = Channel(pair.server, true, "", "c1");
    CapturingDebugLog log;
    CJyError clientResult, serverResult;
    Negotiate(client, server, &clientResult, &serverResult);
    // An empty logged field means both ends must succeed.
    if (*c.logged == '\0') {
        EXPECT_FALSE(clientResult.IsError()) << c.what << ": " << clientResult.AsString();
        EXPECT_FALSE(serverResult.IsError()) << c.what << ": " << serverResult.AsString();
        return;
    }
    // On refusal the server's error names the client's certificate and GUID, and the client learns
    // of it as a rejection calling its certificate revoked.
    EXPECT_EQ("Peer (c1) presented an unsupported client certificate, S/N=50, GUID=" + std::string(c.clientGuid),
              certtest::RootText(serverResult))
        << c.what;
    EXPECT_EQ("Peer rejected our certificate (Client=c1, S/N=50, GUID=G) as revoked, Peer's client certificate "
              "(RemoteClient=s1, S/N=51, GUID=guid-s1).",
              certtest::RootText(clientResult))
        << c.what;
    bool logged = false;
    for (const CapturedLine& line : log.Lines())
        logged = logged || line.text.find(c.logged) == 0;
    EXPECT_TRUE(logged) << c.what;
}

// Under the mode SHA-1, another client's name and no alternative name fail while a wildcard name
// passes; with the mode off, or with a client GUID equal to the server's, even SHA-1 without a
// name passes.
INSTANTIATE_TEST_SUITE_P(
    Rows, CriteriaTest,
    ::testing::Values(
        CriteriaCase{"SHA-256 and a matching name", true, false, "DNS:c1.orvanta.local", "guid-c1", ""},
        CriteriaCase{"wildcard name", true, false, "DNS:*.orvanta.local", "guid-c1", ""},
        CriteriaCase{"SHA-1", true, true, "DNS:c1.orvanta.local", "guid-c1",
                     "Peer picked up the certificate with an unsupported digest (SHA1). Failing the authentication "
                     "(RemoteClient=c1, S/N=50, GUID=guid-c1, type=3)"},
        CriteriaCase{"name of another client", true, false, "DNS:c2.orvanta.local", "guid-c1",
                     "Couldn't find matching SAN in the peer's certificate. Failing the authentication "
                     "(RemoteClient=c1, S/N=50, GUID=guid-c1)"},
        CriteriaCase{"no alternative name", true, false, "", "guid-c1", "Couldn't find matching SAN"},
        CriteriaCase{"mode off", false, true, "", "guid-c1", ""},
        CriteriaCase{"same client GUID", true, true, "", "guid-s1", ""}));

TEST_F(CriteriaTest, RejectionByTheManagementServerRevokesTheOwnCertificateAndAsksTheService)
{
    // A wrong alternative name for c1 under the mode, with sNSGUID set to the server's GUID
    // guid-s1.
    PutStore(false, "DNS:c2.orvanta.local", "guid-c1");
    SetMode(true);
    setValue("NexServe", "sNSGUID", "guid-s1");
    kwdtest::KwdPeer service;
    // A KwdPeer listens on the service port and records the request.
    setValue("Runtime", "nKWDCCCPort", std::to_string(service.Port()).c_str());
    LoopbackPair pair;
    CCCSocket* client = Channel(pair.client, false, "c1", "s1");
    CCCSocket* server = Channel(pair.server, true, "", "c1");
    CJyError clientResult, serverResult;
    Negotiate(client, server, &clientResult, &serverResult);
    EXPECT_EQ(1, IntCode(clientResult)) << clientResult.AsString();
    EXPECT_EQ(1, IntCode(serverResult)) << serverResult.AsString();
    bool revoked = false;
    // The client's own certificate 50 under G is now on its revocation list.
    ASSERT_FALSE(cccIsRevoked("G", 50, &revoked).IsError());
    EXPECT_TRUE(revoked);
    // The request was only sent; the service records it when it has read it.
    for (int i = 0; i < 400 && service.Requests().empty(); ++i)
        usleep(50000);
    const std::vector<kwdtest::Map> requests = service.Requests();
    // Exactly one request, asking for a certificate check and pull.
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ((kwdtest::Map{{"force_cert_check", "1"}, {"force_cert_pull", "1"}}), requests[0]);
}

}  // namespace criteria

// ---- certificates from the local service, for a process without administrator rights ----

namespace fetch {

using kwdtest::KwdPeer;
using Map = std::map<std::string, std::string>;

// One row: whether the service listens, the authorities and first-authority pairs the cache should
// hold, and a line the refresh must log.
struct FetchCase {
    const char* what;
    bool servicePresent;
    int authorities;   // in the cache after the refresh
    int pairsOfFirst;  // pairs of its first authority
    const char* line;  // a line the refresh logs
};

class FetchTest : public ChannelTest, public ::testing::WithParamInterface<FetchCase> {
protected:
    // The answer of each case, by its name.
    static Map Answer(const std::string& what)
    {
        const std::string key = tlstest::KeyPem(3);
        // Answer keys are ca<i>_cacert for an authority and ca<i>_cert<j>, ca<i>_key<j> for its
        // pairs, all in PEM text.
        if (what == "gap in the authorities")
            return {{"ca0_cacert", G5().Pem()}, {"ca2_cacert", G9().Pem()}};
        if (what == "gap in the clients")
            return {{"ca0_cacert", G5().Pem()}, {"ca0_cert0", G5().Issue("c1", 50, 3)}, {"ca0_key0", key},
                    {"ca0_cert2", G5().Issue("c3", 52, 3)}, {"ca0_key2", key}};
        if (what == "unparseable authority 1")
            return {{"ca0_cacert", G5().Pem()}, {"ca1_cacert", "not a certificate"}, {"ca2_cacert", G9().Pem()},
                    {"ca0_cert0", G5().Issue("c1", 50, 3)}, {"ca0_key0", key}, {"ca0_cert1", G5().Issue("c2", 51, 3)}};
        // Without any ca key the answer yields no authority.
        return {{"other", "1"}};
    }
};

// The child drops to an unprivileged user, so that the refresh asks the service.
TEST_P(FetchTest, RefreshAsAnUnprivilegedProcessReadsTheServicesAnswer)
{
    // The case runs in a fresh process, since the child below changes its user.
    KW_CASE_IN_FRESH_PROCESS();
    const FetchCase& c = GetParam();
    PutUsualStore();
    std::unique_ptr<KwdPeer> service;
    int port = 0;
    if (c.servicePresent) {
        // Its thread starts once the child is forked.
        service.reset(new KwdPeer(Answer(c.what), KwdPeer::Fault::none, KwdPeer::Start::later));
        port = service->Port();
    } else {
        // No service: a port where nobody listens.
        close(Listen(&port));
    }
    setValue("Runtime", "nKWDCCCPort", std::to_string(port).c_str());
    setValue("EventManager", "SSL_DEBUGLEVEL", "3");
    KwClntCertInitSeam::resetDebugLevel();
    // The unprivileged child reads the instance's settings and the store's stamps.
    ASSERT_TRUE(OpenToEveryone(folder.path()));
    // Dropping to another user needs root; without it the case is skipped after the folder was
    // opened up.
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to drop to another user";
    // The child's exit status names the first check that failed: 90 the drop of rights, 91 the
    // missing log line, 92 and 93 the no-service checks, 94 to 97 those of a present service.
    const pid_t child = StartInChild([&] {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            return 90;
        unsetenv("ORVANTA_USER");
        CapturingDebugLog log;
        // Clears the cache the child inherited, so the load must refresh.
        cccClearCertCache();
        std::vector<CCC_CA> loaded;
        CJyError error = cccLoadCerts(&loaded, nullptr, false);
        const std::vector<CCC_CA> cache = KwClntCertStoreTest::cacheCopy();
        bool logged = false;
        for (const CapturedLine& line : log.Lines())
            logged = logged || line.text.find(c.line) == 0;
        if (!logged)
            return 91;
        if (!c.servicePresent) {
            if (!error.IsError() || error.AsString().find("Couldn't fetch keys/certificates from KWD") == std::string::npos)
                return 92;
            // Without the service the load fails with the fetch text, and the cache holds only the
            // built-in authority with a cache time of 0.
            if (cache.size() != 1 || cache[0].cert->kind != 1 || KwClntCertStoreTest::cacheTime() != 0)
                return 93;
            return 0;
        }
        if (error.IsError())
            return 94;
        if (static_cast<int>(cache.size()) != c.authorities)
            return 95;
        if (!cache.empty() && static_cast<int>(cache[0].pairs.size()) != c.pairsOfFirst)
            return 96;
        // The first authority in the cache is G/5.
        if (!cache.empty() && cache[0].cert->serial != 5)
            return 97;
        return 0;
    });
    ASSERT_GT(child, 0);
    // The service's thread starts only now, after the fork, and answers the child's request.
    if (service)
        service->ServeNow();
    EXPECT_EQ(0, WaitForChild(child)) << c.what;
    if (service) {
        // Exactly one get_certs request came from the child.
        ASSERT_EQ(1u, service->Requests().size());
        EXPECT_EQ((Map{{"get_certs", "1"}}), service->Requests()[0]);
    }
}

// From the rows: a gap in the authority numbers ends the list, so ca2 after a missing ca1 is not
// read; a gap in a client's numbers ends its pairs; an unparseable ca1 is skipped and ca2 still
// read; ca0_cert1 without ca0_key1 adds no pair.
INSTANTIATE_TEST_SUITE_P(
    Rows, FetchTest,
    ::testing::Values(FetchCase{"gap in the authorities", true, 1, 0, "Got 1 CAs from KWD"},
                      FetchCase{"gap in the clients", true, 1, 1, "Got 1 CAs from KWD"},
                      FetchCase{"unparseable authority 1", true, 2, 1, "Can't parse ca1_cacert: "},
                      FetchCase{"no authority at all", true, 0, 0, "Got 0 CAs from KWD"},
                      FetchCase{"no service", false, 0, 0, "Requesting certs and keys from KWD"}));

}  // namespace fetch

// ---- the link against the independent script as the service ----

namespace twin {

TEST_F(PeerTest, ScriptServiceAnswersTheRequestOverTheBuiltInAuthority)
{
    // The script plays the service with the built-in authority and a certificate of serial 2 on
    // key 1, and answers from a JSON file.
    const std::string builtInCa = folder / "builtin_ca.pem";
    const std::string builtInCert = folder / "builtin_cert.pem";
    const std::string answerFile = folder / "answer.json";
    tlstest::WriteFile(builtInCa, BuiltIn().Pem());
    tlstest::WriteFile(builtInCert, BuiltIn().Issue("Tarnwell Systems Built-in Certificate", 2, 1));
    tlstest::WriteFile(answerFile, "{\"ca0_cacert\": \"PEM\", \"empty\": \"\"}");
    // The script offers and picks only the built-in authority and checks that our pick is its
    // descriptor.
    PeerProcess peer({"python3", KW_CCC_PEER_PY, "--role", "server", "--offer", "1,1,", "--pick", "1,1,",
                      "--expect-pick", Hex(Desc(1, 1, "")), "--cert", builtInCert, "--key", keyFile, "--ca", builtInCa,
                      "--answer", answerFile});
    // The script listens and prints its port, which becomes the service port setting.
    const int port = peer.Port();
    ASSERT_GT(port, 0);
    setValue("Runtime", "nKWDCCCPort", std::to_string(port).c_str());
    std::map<std::string, std::string> answer;
    CJyError error = cccSendToKWD({{"get_certs", "1"}}, &answer);
    EXPECT_FALSE(error.IsError()) << error.AsString();
    // The JSON answer arrives as the map, empty value included.
    EXPECT_EQ((std::map<std::string, std::string>{{"ca0_cacert", "PEM"}, {"empty", ""}}), answer);
    std::string why;
    EXPECT_EQ(0, peer.Wait(&why)) << why;
}

}  // namespace twin

}  // namespace kw_clnt_cert_io_test
