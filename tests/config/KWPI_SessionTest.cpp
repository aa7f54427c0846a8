/*
 * Tests the session and daemon configuration readers against a store that the InstanceTest fixture
 * keeps on disk. The fixture writes values with put and reads the stored text back with stored.
 * Each test seeds or overwrites values under the Instance001 keys and then checks several things
 * through KWPI_Session, KWPI_Kwd or KWPI_Runtime objects: defaults for missing values, clamped
 * ranges, and which getters keep their first answer per object. Getters that take a bool read the
 * store again when it is true. The error codes seen here are -3 for a missing value in an existing
 * section, -2 when the section itself is absent, and -1 when the key cannot be resolved or
 * created.
 */
#include "config/KWPI_Session.h"

#include <sys/socket.h>

#include <string>

#include <gtest/gtest.h>

#include "ConfigTest.h"
#include "config/KWPI_Kwd.h"
#include "config/KWPI_Runtime.h"

namespace kwpi_session_test {

// Store paths of the Session and Kwd sections of Instance001, the focus the fixture gives the
// process.
const char* const kSession = "Orvanta/Instance001/Session";
const char* const kKwd = "Orvanta/Instance001/Kwd";

typedef InstanceTest KWPI_SessionTest;

// Covers the port default and the per-object cache: a missing or 0 port gives 8400, and the first
// nonzero read is kept by that object alone.
TEST_F(KWPI_SessionTest, TheDaemonPortDefaultsTo8400AndIsReadOncePerObject)
{
    EXPECT_EQ(KWPI_Session(0, 1).getKWDPort(), 8400u);
    // A stored 0 counts as unset, so the default 8400 comes back rather than 0.
    put(kSession, "nKWDPORT", "0");
    EXPECT_EQ(KWPI_Session(0, 1).getKWDPort(), 8400u);

    put(kSession, "nKWDPORT", "8600");
    KWPI_Session session(0, 1);
    EXPECT_EQ(session.getKWDPort(), 8600u);
    put(kSession, "nKWDPORT", "8700");
    EXPECT_EQ(session.getKWDPort(), 8600u) << "a cached port is never read again";
    // The cache lives in the object, so a new object reads the current 8700.
    EXPECT_EQ(KWPI_Session(0, 1).getKWDPort(), 8700u);
}

// Ports other than the daemon's have no default: a missing one reads as 0 and sets lastErrorCode.
// The section already exists here, so the code is -3 rather than -2.
TEST_F(KWPI_SessionTest, OtherPortsAreZeroWhenMissingAndRecordTheFailure)
{
    put(kSession, "nEVHUBCPORT", "8405");
    put(kSession, "nJMPORT", "8406");
    KWPI_Session session(0, 1);
    EXPECT_EQ(session.getEMCPort(), 8405u);
    EXPECT_EQ(session.getJMPort(), 8406u);
    // Successful reads leave lastErrorCode at 0; only the missing EMS port changes it.
    EXPECT_EQ(session.lastErrorCode, 0);
    EXPECT_EQ(session.getEMSPort(), 0u);
    EXPECT_EQ(session.lastErrorCode, -3);
    EXPECT_EQ(session.getSMMLMPort(), 0u);
    EXPECT_EQ(session.getKWMLMPort(), 0u);

    // A port registered later is seen by the same object while its cache is still 0.
    put(kSession, "nEMSPORT", "8410");
    EXPECT_EQ(session.getEMSPort(), 8410u);
}

TEST_F(KWPI_SessionTest, RetrySettingsAreHeldBetweenOneAndAHundred)
{
    struct Case {
        const char* stored;
        unsigned long count;
    };
    // The missing case must come first, because every later case leaves its value stored and
    // nothing removes it. The count and interval defaults differ: 40 and 30.
    const Case cases[] = {{nullptr, 40}, {"0", 1}, {"250", 100}, {"7", 7}, {"100", 100}, {"101", 100}};
    for (const Case& c : cases) {
        if (c.stored != nullptr) {
            put(kSession, "nRetryCount", c.stored);
            put(kSession, "nRetryInterval", c.stored);
        }
        KWPI_Session session(0, 1);
        EXPECT_EQ(session.getRetryCount(false), c.count) << (c.stored ? c.stored : "missing");
        // Both keys hold the same stored text in each case, so both are clamped to the same count;
        // only the missing case differs.
        EXPECT_EQ(session.getRetryInterval(false), c.stored ? c.count : 30) << (c.stored ? c.stored : "missing");
    }

    // The clamp happens on read: 250 becomes 100, and that corrected 100 is what the cache keeps.
    put(kSession, "nRetryCount", "250");
    KWPI_Session session(0, 1);
    EXPECT_EQ(session.getRetryCount(false), 100u);
    put(kSession, "nRetryCount", "5");
    EXPECT_EQ(session.getRetryCount(false), 100u) << "the corrected value is cached";
    EXPECT_EQ(session.getRetryCount(true), 5u);

    // The writers hold the same range and leave the caches alone.
    EXPECT_TRUE(session.SendMsgRetry_SetRetryCount(0));
    EXPECT_EQ(stored(kSession, "nRetryCount"), "1");
    EXPECT_TRUE(session.SendMsgRetry_SetRetryInterval(250));
    EXPECT_EQ(stored(kSession, "nRetryInterval"), "100");
    // The cache still holds the 5 from the forced read above, since the writers do not touch it.
    EXPECT_EQ(session.getRetryCount(false), 5u);
    EXPECT_EQ(session.getRetryCount(true), 1u);
}

// The enabled flag is read as a signed number: only a value above zero turns retry on, and a
// missing value turns it off.
TEST_F(KWPI_SessionTest, SendMessageRetryIsOnOnlyForAPositiveSignedNumber)
{
    KWPI_Session session(0, 1);
    EXPECT_FALSE(session.IsSendMesssageRetryEnabled(false)) << "missing";

    // All bits set is -1 as a signed 32-bit number, so it reads as disabled.
    ASSERT_TRUE(session.pInfo->setNumber("Session", "nEnableSendMessageRetry", 0xFFFFFFFFul));
    EXPECT_FALSE(KWPI_Session(0, 1).IsSendMesssageRetryEnabled(false));

    put(kSession, "nEnableSendMessageRetry", "5");
    KWPI_Session five(0, 1);
    EXPECT_TRUE(five.IsSendMesssageRetryEnabled(false));
    EXPECT_TRUE(five.SendMsgRetry_SetEnabledFlag(false));
    EXPECT_EQ(stored(kSession, "nEnableSendMessageRetry"), "0");
    EXPECT_TRUE(five.IsSendMesssageRetryEnabled(false)) << "the writer leaves the cache alone";
    EXPECT_FALSE(five.IsSendMesssageRetryEnabled(true));
    EXPECT_TRUE(five.SendMsgRetry_SetEnabledFlag(true));
    EXPECT_EQ(stored(kSession, "nEnableSendMessageRetry"), "1");
}

// Attach and disconnect timeouts default to 120 each, keep separate caches, and are also cached
// when the value is the default.
TEST_F(KWPI_SessionTest, TimeOutsAreCachedAndWrittenIndependently)
{
    KWPI_Session session(0, 1);
    EXPECT_EQ(session.getAttachTimeOut(false), 120u);
    EXPECT_EQ(session.getDisconnectTimeOut(false), 120u);
    put(kSession, "nATTACH_TIMEOUT", "60");
    EXPECT_EQ(session.getAttachTimeOut(false), 120u) << "the default is cached";
    EXPECT_EQ(session.getAttachTimeOut(true), 60u);

    // The setter returns the value it stored and fills the cache, so the stored 10 written next is
    // not seen.
    EXPECT_EQ(session.setAttachTimeOut(300), 300u);
    EXPECT_EQ(stored(kSession, "nATTACH_TIMEOUT"), "300");
    put(kSession, "nATTACH_TIMEOUT", "10");
    EXPECT_EQ(session.getAttachTimeOut(false), 300u) << "the setter fills the cache";
    EXPECT_EQ(session.getDisconnectTimeOut(false), 120u);

    EXPECT_EQ(session.setDisconnectTimeOut(90), 90u);
    EXPECT_EQ(session.getDisconnectTimeOut(false), 90u);
    EXPECT_EQ(session.getAttachTimeOut(false), 300u);

    // A stored 0 reads as 0, and again on the next call.
    put(kSession, "nDISCONNECT_TIMEOUT", "0");
    KWPI_Session zero(0, 1);
    EXPECT_EQ(zero.getDisconnectTimeOut(false), 0u);
    put(kSession, "nDISCONNECT_TIMEOUT", "45");
    EXPECT_EQ(zero.getDisconnectTimeOut(false), 45u);

    // The authentication expiration is cached like the timeouts, so 700 is seen only with a forced
    // read.
    put(kSession, "nNSAuthenticationExpiration", "600");
    EXPECT_EQ(zero.getNSAuthenticationExpiration(false), 600u);
    put(kSession, "nNSAuthenticationExpiration", "700");
    EXPECT_EQ(zero.getNSAuthenticationExpiration(false), 600u);
    EXPECT_EQ(zero.getNSAuthenticationExpiration(true), 700u);
}

// Shows that a failed write returns 0, records -1 and empties the cache, so the next read goes
// back to the store.
TEST_F(KWPI_SessionTest, AFailedWriteClearsTheCacheAndRecordsTheCode)
{
    KWPI_Session session(0, 1);
    EXPECT_EQ(session.setAttachTimeOut(300), 300u);
    ScopedCapturingDebugLog log;
    // Moving the focus makes the next write target Instance002, whose key is blocked by the file
    // made below.
    session.pInfo->setFocus("Instance002");
    // The instance key cannot be made: a file stands where its directory would be.
    std::filesystem::create_directories(root + "/Orvanta");
    std::ofstream(root + "/Orvanta/Instance002") << "x";
    EXPECT_EQ(session.setAttachTimeOut(200), 0u);
    EXPECT_EQ(session.lastErrorCode, -1);
    // put writes the store directly, whatever the object's focus; once the focus returns, the
    // emptied cache reads this 33.
    put(kSession, "nATTACH_TIMEOUT", "33");
    session.pInfo->setFocus("Instance001");
    EXPECT_EQ(session.getAttachTimeOut(false), 33u) << "the cache was emptied";
}

// These settings are read on every call: values put after construction are seen by the same
// object.
TEST_F(KWPI_SessionTest, UncachedSettingsAndTheirDefaults)
{
    KWPI_Session session(0, 1);
    EXPECT_TRUE(session.IsPortCachingEnabled());
    EXPECT_FALSE(session.IsSessionBlacklistEnabled());
    EXPECT_FALSE(session.IsSessionBlacklistLoggingEnabled());
    EXPECT_EQ(session.getSessionBlacklistExpirationTimeout(), 3600u);
    EXPECT_EQ(session.getSessionBlacklistGraceAttempts(), 3u);
    EXPECT_FALSE(session.IsSessionInterfaceOverrideEnabled());
    EXPECT_EQ(session.getSessionInterfacePairMapExpirationTimeout(), 3600u);
    EXPECT_FALSE(session.IsAntiChatterFlagOn());
    EXPECT_EQ(session.getFileXferRSyncThresh(), 65536u);
    EXPECT_EQ(session.getFileXferSHAThresh(), 4194304u);
    // With no argument, getFdsetSize reads default_FDSETSZ. A name reads <name>_FDSETSZ, and a
    // null name gives 0.
    EXPECT_EQ(session.getFdsetSize(), 0u);
    EXPECT_EQ(session.lastErrorCode, 0) << "only the named reads record their failure";
    EXPECT_FALSE(session.getIsSessionPoolDisabled());
    // Nothing has been stored yet, so the Session section is absent and the pool read records -2.
    EXPECT_EQ(session.lastErrorCode, -2);

    put(kSession, "nEnablePortCaching", "0");
    // Any nonzero value turns the blacklist on; 2 is enough.
    put(kSession, "nEnableSessionBlacklist", "2");
    put(kSession, "nSessionBlacklistGraceAttempts", "9");
    put(kSession, "nChatterFlag", "1");
    put(kSession, "nSessionPoolDisabled", "1");
    put(kSession, "nSessionLoggingDisabled", "1");
    put(kSession, "kwd_FDSETSZ", "4096");
    put(kSession, "default_FDSETSZ", "2048");
    put(kSession, "nFILEXFER_SHA_THRESH", "100");
    EXPECT_FALSE(session.IsPortCachingEnabled());
    EXPECT_TRUE(session.IsSessionBlacklistEnabled());
    EXPECT_EQ(session.getSessionBlacklistGraceAttempts(), 9u);
    EXPECT_TRUE(session.IsAntiChatterFlagOn());
    EXPECT_TRUE(session.getIsSessionPoolDisabled());
    EXPECT_TRUE(session.getIsSessionLoggingDisabled());
    EXPECT_EQ(session.getFdsetSize("kwd"), 4096u);
    EXPECT_EQ(session.getFdsetSize(), 2048u);
    EXPECT_EQ(session.getFdsetSize(nullptr), 0u);
    EXPECT_EQ(session.getFileXferSHAThresh(), 100u);
}

TEST_F(KWPI_SessionTest, PreferredAddressFamily)
{
    struct Case {
        const char* stored;
        int family;
    };
    // Only 1 and 2 map to a specific family; a missing value gives IPv4, and both 0 and 3 give
    // AF_UNSPEC.
    const Case cases[] = {{nullptr, AF_INET}, {"1", AF_INET}, {"2", AF_INET6}, {"3", AF_UNSPEC}, {"0", AF_UNSPEC}};
    for (const Case& c : cases) {
        if (c.stored != nullptr)
            put(kSession, "nPreferredIPFamily", c.stored);
        EXPECT_EQ(KWPI_Session(0, 1).GetPreferredIPFamily(), c.family) << (c.stored ? c.stored : "missing");
    }
}

// The transfer directory comes back as a C string: nullptr on failure, otherwise text that stays
// cached in the object.
TEST_F(KWPI_SessionTest, FileTransferDirectoryIsCachedAndItsFailureKeepsTheText)
{
    KWPI_Session missing(0, 1);
    // Written after construction but before the read, so the section exists and the miss records
    // -3 rather than -2.
    put(kSession, "nOther", "1");
    EXPECT_EQ(missing.getFileXferDirectory(), nullptr);
    EXPECT_EQ(missing.lastErrorCode, -3);

    put(kSession, "dFILEXFERDIR", "/var/xfer");
    KWPI_Session session(0, 1);
    ASSERT_NE(session.getFileXferDirectory(), nullptr);
    EXPECT_STREQ(session.getFileXferDirectory(), "/var/xfer");
    put(kSession, "dFILEXFERDIR", "/other");
    // The same text comes back after the store changes, so the first read is cached.
    EXPECT_STREQ(session.getFileXferDirectory(), "/var/xfer");

    ScopedCapturingDebugLog log;
    KWPI_Session unfocused(0, 1);
    // With an empty focus name the key path cannot be built, which gives -1 and the error text
    // checked below.
    unfocused.pInfo->focusName.clear();
    EXPECT_EQ(unfocused.getFileXferDirectory(), nullptr);
    EXPECT_EQ(unfocused.lastErrorCode, -1);
    EXPECT_EQ(unfocused.lastErrorText, "Can't resolve registry key ~Session: current focus is unknown.");
}

TEST_F(KWPI_SessionTest, FocusingReadsAnotherInstance)
{
    put("Orvanta/Instance002/Session", "nKWDPORT", "9400");
    KWPI_Session session(0, 1);
    // A null or empty focus is refused with 0; a name is accepted with 1 and moves only this
    // object's reads.
    EXPECT_EQ(session.setFocus(nullptr), 0);
    EXPECT_EQ(session.setFocus(""), 0);
    EXPECT_EQ(session.setFocus("Instance002"), 1);
    EXPECT_EQ(session.getKWDPort(), 9400u);
    EXPECT_STREQ(KWPI_Focus::getFocus(), "Instance001") << "the process focus stays";

    // KWPI_Kwd and KWPI_Runtime accept a focus the same way, and writes then land under the new
    // instance.
    KWPI_Kwd kwd;
    put("Orvanta/Instance002/Kwd", "nSQL", "3");
    EXPECT_EQ(kwd.setFocus("Instance002"), 1);
    EXPECT_EQ(kwd.getSql(false), 3u);
    KWPI_Runtime runtime;
    EXPECT_EQ(runtime.setFocus("Instance002"), 1);
    EXPECT_TRUE(runtime.setPortNumber("svc_v4", 1234));
    EXPECT_EQ(stored("Orvanta/Instance002/Runtime", "svc_v4"), "1234");
}

// Covers the runtime port registry: names map to ports, and absent names read as 0.
TEST_F(KWPI_SessionTest, RuntimePortRegistry)
{
    KWPI_Runtime runtime;
    // Deleting a name that is not there reports success, even before the Runtime section exists.
    EXPECT_TRUE(runtime.delPortNumber("never_v4")) << "no Runtime section yet";
    EXPECT_EQ(runtime.getPortNumber("svc_v4"), 0u);

    EXPECT_TRUE(runtime.setPortNumber("svc_v4", 41000));
    EXPECT_TRUE(runtime.setPortNumber("svc_v6", 41001));
    // A set value is stored, not just held in memory: a new object reads 41000.
    EXPECT_EQ(KWPI_Runtime().getPortNumber("svc_v4"), 41000u);
    EXPECT_EQ(runtime.getPortNumber("svc_v6"), 41001u);
    EXPECT_TRUE(runtime.delPortNumber("svc_v4"));
    EXPECT_EQ(runtime.getPortNumber("svc_v4"), 0u);
    // After the delete the section still exists, so the missing value records -3 in
    // platformInfo.lastError.
    EXPECT_EQ(runtime.platformInfo.lastError, -3);
    EXPECT_TRUE(runtime.delPortNumber("never_v4")) << "a value never registered";
    EXPECT_EQ(runtime.getPortNumber("svc_v6"), 41001u);

    ScopedCapturingDebugLog log;
    // An empty name cannot form a key, so the delete fails with -1.
    EXPECT_FALSE(runtime.delPortNumber(""));
    EXPECT_EQ(runtime.platformInfo.lastError, -1);
}

// Checks the daemon defaults, the seconds-to-milliseconds receive timeout, and the cached
// index-debug and SQL settings.
TEST_F(KWPI_SessionTest, DaemonSettings)
{
    KWPI_Kwd kwd;
    EXPECT_EQ(kwd.getIndexDebug(false), 1u);
    EXPECT_EQ(kwd.getSql(false), 0u);
    EXPECT_EQ(kwd.getMinKWDMessageHandlerThreads(), 2u);
    EXPECT_EQ(kwd.getMaxKWDMessageHandlerThreads(), 150u);
    EXPECT_EQ(kwd.getInitialKWDMessageHandlerThreads(), 2u);
    EXPECT_EQ(kwd.getKWDMessageHandlerThreadTimeoutMinutes(), 2u);
    EXPECT_EQ(kwd.getKWDMessageHandlerStatsDisplayIntervalMinutes(), 10u);
    EXPECT_EQ(kwd.getKWDRecvTimeOut(), 0u);
    // Nothing is stored under Kwd yet, so the last read records -2 and leaves no error text.
    EXPECT_EQ(kwd.lastErrorCode, -2);
    EXPECT_TRUE(kwd.lastErrorText.empty());

    put(kKwd, "nKWDMessageHandlerSockRecvIntervalSeconds", "30");
    put(kKwd, "nMaxKWDMessageHandlerThreads", "20");
    put(kKwd, "nINDEXDEBUG", "4");
    // The receive timeout is stored in seconds and returned in milliseconds: 30 becomes 30000.
    EXPECT_EQ(kwd.getKWDRecvTimeOut(), 30000u);
    EXPECT_EQ(kwd.getMaxKWDMessageHandlerThreads(), 20u);
    EXPECT_EQ(kwd.getIndexDebug(false), 1u) << "the default is cached";
    EXPECT_EQ(kwd.getIndexDebug(true), 4u);

    // setSql returns what it stored and fills the cache, so a later stored 8 is seen only with a
    // forced read.
    EXPECT_EQ(kwd.setSql(7), 7u);
    EXPECT_EQ(stored(kKwd, "nSQL"), "7");
    put(kKwd, "nSQL", "8");
    EXPECT_EQ(kwd.getSql(false), 7u);
    EXPECT_EQ(kwd.getSql(true), 8u);

    unsigned long value = 99;
    // On a miss the output is left as it was (99) and the call returns false.
    EXPECT_FALSE(kwd.getKwdVkeyValue("nNothing", &value));
    EXPECT_EQ(value, 99u);
    EXPECT_EQ(kwd.lastErrorCode, -3);
    EXPECT_TRUE(kwd.getKwdVkeyValue("nINDEXDEBUG", &value));
    EXPECT_EQ(value, 4u);
    // A null output pointer fails even though the value exists, and it records a code of its own
    // rather than -3.
    EXPECT_FALSE(kwd.getKwdVkeyValue("nINDEXDEBUG", nullptr));
    EXPECT_EQ(kwd.lastErrorCode, 0x14000003);
}

}  // namespace kwpi_session_test
