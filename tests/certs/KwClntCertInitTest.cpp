/*
 * Tests three things: how the client certificate code collects TLS library errors, how it writes
 * debug and error lines, and how it sets up the process's entropy and locks. Error tests either
 * queue entries by hand with ERR_new, ERR_set_debug and ERR_set_error, or provoke a real refused
 * handshake over a memory BIO pair. Each collected text is compared with the library's own error
 * string followed by the entry's data and location. The debug fixture swaps the time seam for a
 * static clock so the cached SSL_DEBUGLEVEL can be stepped past its reread interval. Lock and
 * set-up tests run in a child process because their teardown is process-wide.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include "CertFixture.h"
#include "CertTestUtil.h"
#include "common/CapturingDebugLog.h"
#include "foundation/FXErrorUtil.h"
#include "certs/KwClntCertInit.h"

namespace kw_clnt_cert_init_test {

using certtest::RootText;

// Builds the library's own formatted text for a packed error code, which cccGetSSLErrors is
// expected to put before each entry's data. ERR_error_string_n truncates to fit and
// null-terminates within the 256 bytes.
std::string LibraryText(unsigned long code)
{
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
}

// Queues one error with the given debug location and data (null for none).
unsigned long QueueError(int lib, int reason, const char* file, int line, const char* data)
{
    // ERR_new opens a fresh queue entry, and ERR_set_debug stamps it with file and line but no
    // function name. The data is passed through "%s" so that a percent sign in it is never read as
    // a format directive.
    ERR_new();
    ERR_set_debug(file, line, nullptr);
    if (data != nullptr)
        ERR_set_error(lib, reason, "%s", data);
    else
        ERR_set_error(lib, reason, nullptr);
    // The packed code of the entry just queued lets the caller build the expected text through
    // LibraryText.
    return ERR_peek_last_error();
}

// Even with nothing queued, the result is an integer error 104, and its root text is empty rather
// than absent.
TEST(cccGetSSLErrorsTest, EmptyQueueGivesCode104WithEmptyText)
{
    ERR_clear_error();
    CJyError error = cccGetSSLErrors();
    EXPECT_TRUE(FXErrorUtil::IsInt(error, 104)) << error.AsString();
    EXPECT_EQ("", RootText(error));
}

TEST(cccGetSSLErrorsTest, ErrorsAreJoinedOldestFirstAndTheQueueEmptied)
{
    ERR_clear_error();
    unsigned long first = QueueError(ERR_LIB_PEM, PEM_R_NO_START_LINE, "first.c", 12, "one");
    unsigned long second = QueueError(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE, "second.c", 345, "two");
    CJyError error = cccGetSSLErrors();
    EXPECT_TRUE(FXErrorUtil::IsInt(error, 104));
    // Each entry becomes library text, a colon, its data, a space and "(file:line)". Entries are
    // joined with no separator, oldest first.
    EXPECT_EQ(LibraryText(first) + ":one (first.c:12)" + LibraryText(second) + ":two (second.c:345)", RootText(error));
    // Collecting drains the queue, so a later call does not report these entries again.
    EXPECT_EQ(0u, ERR_peek_error());
}

TEST(cccGetSSLErrorsTest, ErrorWithoutDataOrFileEndsInNA)
{
    ERR_clear_error();
    unsigned long code = QueueError(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE, nullptr, 0, nullptr);
    std::string text = RootText(cccGetSSLErrors());
    EXPECT_EQ(LibraryText(code) + ": (NA:0)", text);
}

TEST(cccGetSSLErrorsTest, BadCertificateAlertAddsTheSystemTimeNotice)
{
    ERR_clear_error();
    // The notice goes between the alert's data and its location, but only for the bad-certificate
    // alert reason. Alert 42 here is only the data text that the library would attach.
    unsigned long code = QueueError(ERR_LIB_SSL, SSL_R_SSLV3_ALERT_BAD_CERTIFICATE, "rec_layer_s3.c", 1586,
                                    "SSL alert number 42");
    EXPECT_EQ(LibraryText(code) +
                  ":SSL alert number 42 ****** PLEASE VERIFY IF SYSTEM TIME IS CORRECT ON SOURCE AND DESTINATION "
                  "MACHINES ******  (rec_layer_s3.c:1586)",
              RootText(cccGetSSLErrors()));
    // Another alert of the same library gets no notice.
    QueueError(ERR_LIB_SSL, SSL_R_TLSV1_ALERT_UNKNOWN_CA, "x.c", 1, nullptr);
    // The queue was emptied by the previous call, so only the unknown-CA entry is collected here.
    EXPECT_EQ(std::string::npos, RootText(cccGetSSLErrors()).find("SYSTEM TIME"));
}

// A TLS 1.2 handshake over a pair of memory channels in which the server refuses the client's
// certificate because it is not valid yet; the client's errors after the server's alert.
CJyError RefusedClientHandshake(bool& alertSeen)
{
    // Both certificates are self-issued. The client's notBefore lies 86400 seconds (one day)
    // ahead, so the server's check fails only on the date once the client certificate has been
    // added to its trust store below.
    certtest::CertFields serverFields;
    serverFields.commonName = "Server";
    serverFields.selfIssued = true;
    serverFields.bits = 2048;
    certtest::CertFields clientFields;
    clientFields.selfIssued = true;
    clientFields.notBeforeOffset = 86400;
    clientFields.bits = 2048;
    X509* serverCert = certtest::MakeCert(serverFields);
    X509* clientCert = certtest::MakeCert(clientFields);

    SSL_CTX* serverContext = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(serverContext, serverCert);
    SSL_CTX_use_PrivateKey(serverContext, certtest::Key(2048));
    // Together these flags make the server ask for a client certificate and fail the handshake
    // when verification of it fails.
    SSL_CTX_set_verify(serverContext, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(serverContext), clientCert);
    SSL_CTX* clientContext = SSL_CTX_new(TLS_client_method());
    SSL_CTX_use_certificate(clientContext, clientCert);
    SSL_CTX_use_PrivateKey(clientContext, certtest::Key(2048));
    // Capping both sides at TLS 1.2 keeps the check of the client certificate inside the
    // handshake, so the server's alert reaches the client while SSL_do_handshake is still running.
    for (SSL_CTX* context : {serverContext, clientContext})
        SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);

    SSL* server = SSL_new(serverContext);
    SSL* client = SSL_new(clientContext);
    BIO* serverEnd = nullptr;
    BIO* clientEnd = nullptr;
    // A zero size asks for the default buffer size. Each SSL object takes its end of the pair as
    // both read and write BIO, and SSL_free releases it later.
    BIO_new_bio_pair(&serverEnd, 0, &clientEnd, 0);
    SSL_set_bio(server, serverEnd, serverEnd);
    SSL_set_bio(client, clientEnd, clientEnd);
    SSL_set_accept_state(server);
    SSL_set_connect_state(client);

    ERR_clear_error();
    bool serverFailed = false;
    bool clientFailed = false;
    // The two ends are stepped in turn, and WANT_READ results simply pass to the next round. After
    // the server fails, only the client is driven, so it can read the alert. The 50-round bound
    // ends the loop if no failure ever happens.
    for (int round = 0; round < 50 && !clientFailed; ++round) {
        int result = SSL_do_handshake(client);
        clientFailed = result <= 0 && SSL_get_error(client, result) == SSL_ERROR_SSL;
        if (clientFailed || serverFailed)
            continue;
        result = SSL_do_handshake(server);
        if (result <= 0 && SSL_get_error(server, result) == SSL_ERROR_SSL) {
            // The server's own errors are not the client's.
            serverFailed = true;
            // Both ends share this thread's error queue, so clearing it here leaves only what the
            // client queues afterwards.
            ERR_clear_error();
        }
    }
    // The client's last entry should be the received bad-certificate alert; alertSeen reports that
    // separately from the collected text. The errors are collected before anything is freed.
    unsigned long code = ERR_peek_last_error();
    alertSeen = clientFailed && ERR_GET_LIB(code) == ERR_LIB_SSL &&
                ERR_GET_REASON(code) == SSL_R_SSLV3_ALERT_BAD_CERTIFICATE;
    CJyError errors = cccGetSSLErrors();
    SSL_free(client);
    SSL_free(server);
    SSL_CTX_free(clientContext);
    SSL_CTX_free(serverContext);
    X509_free(clientCert);
    X509_free(serverCert);
    return errors;
}

TEST(cccGetSSLErrorsTest, PeerRefusingOurCertificateBringsTheSystemTimeNotice)
{
    bool alertSeen = false;
    CJyError error = RefusedClientHandshake(alertSeen);
    // Asserting first stops the test when the handshake ended some other way, instead of blaming
    // the notice.
    ASSERT_TRUE(alertSeen) << RootText(error);
    EXPECT_NE(std::string::npos,
              RootText(error).find(" ****** PLEASE VERIFY IF SYSTEM TIME IS CORRECT ON SOURCE AND DESTINATION MACHINES ****** "))
        << RootText(error);
}

TEST(cccGetSSLErrorsTest, ReportsWhatTheLibraryQueuedForBadInput)
{
    ERR_clear_error();
    const char garbage[] = "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
    BIO* bio = BIO_new_mem_buf(garbage, -1);
    // A real parse failure of a body that is not base64 leaves the library's own entries in the
    // queue.
    ASSERT_EQ(nullptr, PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    std::string text = RootText(cccGetSSLErrors());
    EXPECT_FALSE(text.empty());
    // Every entry ends with its "(file:line)" location, so the joined text ends with a closing
    // parenthesis.
    EXPECT_EQ(')', text.back());
    EXPECT_EQ(0u, ERR_peek_error());
}

class cccDebugTest : public certtest::FocusedRegistryTest {
protected:
    void SetUp() override
    {
        // The base fixture comes first. Then the clock is fixed at 1000000 and the cached debug
        // level is dropped, so the first cccDebug of each test reads the setting.
        certtest::FocusedRegistryTest::SetUp();
        KwClntCertInitSeam::now = &Clock;
        clock = 1000000;
        KwClntCertInitSeam::resetDebugLevel();
    }
    void TearDown() override
    {
        // Restores the real time function so later tests see real time.
        KwClntCertInitSeam::now = &time;
        KwClntCertInitSeam::resetDebugLevel();
        certtest::FocusedRegistryTest::TearDown();
    }

    // The levels among 0 to 5 that cccDebug writes now, as the captured texts say.
    std::vector<int> WrittenLevels()
    {
        // Asks cccDebug for levels 0 to 5 with the text "level N". Every captured line must carry
        // log level 1 and start with "level ". N is read from offset 6, the length of "level ".
        CapturingDebugLog log;
        for (int level = 0; level <= 5; ++level)
            cccDebug("void probe()", level, "level %d", level);
        std::vector<int> levels;
        for (const CapturedLine& line : log.Lines()) {
            EXPECT_EQ(1, line.level);
            EXPECT_EQ(0, line.text.find("level ")) << line.text;
            levels.push_back(std::atoi(line.text.c_str() + 6));
        }
        return levels;
    }

    // Has the signature of time() so it can replace &time in the seam; it ignores its argument and
    // returns the static counter.
    static time_t Clock(time_t*) { return clock; }
    static time_t clock;
};
time_t cccDebugTest::clock = 0;

TEST_F(cccDebugTest, SettingDecidesTheLevelsWritten)
{
    setValue("EventManager", "SSL_DEBUGLEVEL", "3");
    // A setting of 3 writes levels 0 to 3. Settings of 0 and a missing value both write levels 0
    // and 1, and so does a registry of the test's own with no focus, where the setting of 3 is not
    // seen.
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), WrittenLevels());

    KwClntCertInitSeam::resetDebugLevel();
    setValue("EventManager", "SSL_DEBUGLEVEL", "0");
    EXPECT_EQ((std::vector<int>{0, 1}), WrittenLevels());

    KwClntCertInitSeam::resetDebugLevel();
    deleteValue("EventManager", "SSL_DEBUGLEVEL");
    EXPECT_EQ((std::vector<int>{0, 1}), WrittenLevels());

    KwClntCertInitSeam::resetDebugLevel();
    setValue("EventManager", "SSL_DEBUGLEVEL", "3");
    kwtest::UseOwnRegistry(folder / "reg");
    EXPECT_EQ((std::vector<int>{0, 1}), WrittenLevels());
}

TEST_F(cccDebugTest, ChangeIsReadOnlyAfterThirtySeconds)
{
    // The first read happens at clock 1000000 and caches level 3. After 30 more seconds the cached
    // 3 still holds; at 31 seconds the new 5 is read. The reread therefore needs strictly more
    // than 30 seconds.
    setValue("EventManager", "SSL_DEBUGLEVEL", "3");
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), WrittenLevels());
    setValue("EventManager", "SSL_DEBUGLEVEL", "5");
    clock += 30;
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), WrittenLevels());
    clock += 1;
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5}), WrittenLevels());
}

TEST_F(cccDebugTest, ErrorLinesIgnoreTheLevel)
{
    setValue("EventManager", "SSL_DEBUGLEVEL", "0");
    CapturingDebugLog log;
    // Even at level 0, an error line is written at log level -1, with its format already applied.
    cccError("void probe()", "failed: %s", "why");
    std::vector<CapturedLine> lines = log.Lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(-1, lines[0].level);
    EXPECT_EQ("failed: why", lines[0].text);
}

TEST(KwClntCertInitTest, FallbackEntropyLeavesTheProcessRandomSequenceAlone)
{
    const char* saved = KwClntCertInitSeam::randomDevice;
    // Points the device at a missing path so that addEntropy must use its fallback.
    KwClntCertInitSeam::randomDevice = "/nonexistent/urandom";
    // Replaying seed 7 after addEntropy must give the same four values, which shows the fallback
    // neither reseeds nor draws from the process's rand sequence.
    srand(7);
    int expected[4] = {rand(), rand(), rand(), rand()};
    srand(7);
    KwClntCertInit::addEntropy();
    for (int value : expected)
        EXPECT_EQ(value, rand());
    KwClntCertInitSeam::randomDevice = saved;
    // The library's generator still reports itself seeded once the fallback has run.
    EXPECT_EQ(1, RAND_status());
}

TEST(KwClntCertInitTest, SetUpCompletesWithoutTheRandomDevice)
{
    // Teardown and set-up are process-wide. The child returns 1, 2 or 3 for the step that failed
    // and 0 when all passed.
    KW_CASE_IN_FRESH_PROCESS();
    int result = RunInChild([] {
        // After teardown the locks are gone; constructing again without the device must recreate
        // them and still yield random bytes.
        KwClntCertInit::teardownForTest();
        if (KwClntCertInit::locksAliveForTest())
            return 1;
        KwClntCertInitSeam::randomDevice = "/nonexistent/urandom";
        KwClntCertInit again;
        if (!KwClntCertInit::locksAliveForTest())
            return 2;
        unsigned char bytes[16];
        return RAND_bytes(bytes, sizeof bytes) == 1 ? 0 : 3;
    });
    EXPECT_EQ(0, result);
}

TEST(KwClntCertInitTest, LiveRecordsKeepTheLocksPastTheTeardown)
{
    KW_CASE_IN_FRESH_PROCESS();
    int result = RunInChild([] {
        // Each live certificate and key count holds the locks past teardown. They go only when the
        // last count returns to zero, whichever of the two is released last.
        cccIncCertCnt();
        cccIncKeyCnt();
        KwClntCertInit::teardownForTest();
        if (!KwClntCertInit::locksAliveForTest())
            return 1;
        cccDecCertCnt();
        if (!KwClntCertInit::locksAliveForTest())
            return 2;
        cccDecKeyCnt();
        if (KwClntCertInit::locksAliveForTest())
            return 3;
        // After the teardown the diagnostics write nothing and do not fail.
        cccError("void probe()", "after teardown");
        return 0;
    });
    EXPECT_EQ(0, result);
}

TEST(KwClntCertInitTest, ProcessRoleQueriesAnswerNo)
{
    // Neither process role is reported for this test process.
    EXPECT_FALSE(cccIsNS());
    EXPECT_FALSE(cccIsZorvelServer());
}

}  // namespace kw_clnt_cert_init_test
