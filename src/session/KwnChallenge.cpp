// Challenges of the accepting side and the record of the management server's last confirmed
// answer.
#include "session/KwnChallenge.h"

#include <errno.h>
#include <openssl/rand.h>
#include <string.h>
#include <sys/random.h>

#include <cinttypes>
#include <cstdio>

#include "base/KwSync.h"
#include "session/KwnClock.h"

namespace {

// The record. Kept as the fixed texts the rest of the suite knows them as.
char cachedNSChall[kKwnMaxCachedChallenge + 1];
char cachedNSEncryptedChal[kKwnMaxCachedChallenge + 1];
int32_t cachedNSChalExpirationTime;

KwCriticalSectionH* RecordLock()
{
    static KwCriticalSectionH lock;
    return &lock;
}

void CopyOut(const char* text, char* buffer, unsigned size)
{
    if (buffer == nullptr || size == 0)
        return;
    snprintf(buffer, size, "%s", text);
}

// 64 bits that nobody can predict: the kernel's generator, else OpenSSL's.
uint64_t RandomBits()
{
    uint64_t value = 0;
    unsigned char* bytes = reinterpret_cast<unsigned char*>(&value);
    size_t got = 0;
    while (got < sizeof value) {
        ssize_t n = getrandom(bytes + got, sizeof value - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    if (got < sizeof value && RAND_bytes(bytes, static_cast<int>(sizeof value)) != 1) {
        // Neither generator works: no challenge can be trusted, so none that repeats is made.
        abort();
    }
    return value;
}

}  // namespace

std::string KwnFreshChallenge()
{
    char fresh[24];
    snprintf(fresh, sizeof fresh, "%llu", static_cast<unsigned long long>(RandomBits()));
    return fresh;
}

CJyError GenerateChallenge(char* buffer, unsigned size, bool useCached)
{
    KwCriticalSectionHold hold(RecordLock());
    if (useCached && cachedNSChall[0] != '\0' && cachedNSChalExpirationTime != 0 &&
        static_cast<int64_t>(KwnNow()) < static_cast<int64_t>(cachedNSChalExpirationTime)) {
        CopyOut(cachedNSChall, buffer, size);
        return CJyError();
    }
    CopyOut(KwnFreshChallenge().c_str(), buffer, size);
    cachedNSChall[0] = '\0';
    explicit_bzero(cachedNSEncryptedChal, sizeof cachedNSEncryptedChal);
    return CJyError();
}

bool KwnCachedNSAnswer(const std::string& challenge, std::string& answer)
{
    KwCriticalSectionHold hold(RecordLock());
    if (cachedNSChall[0] == '\0' || challenge != cachedNSChall)
        return false;
    answer = cachedNSEncryptedChal;
    return true;
}

void KwnRecordNSAnswer(const std::string& challenge, const std::string& answer, int32_t hours)
{
    KwCriticalSectionHold hold(RecordLock());
    if (hours == 0 || answer.empty() || challenge.size() > kKwnMaxCachedChallenge ||
        answer.size() > kKwnMaxCachedChallenge) {
        cachedNSChalExpirationTime = 0;
        return;
    }
    snprintf(cachedNSEncryptedChal, sizeof cachedNSEncryptedChal, "%s", answer.c_str());
    snprintf(cachedNSChall, sizeof cachedNSChall, "%s", challenge.c_str());
    if (hours == -1) {
        cachedNSChalExpirationTime = -1;
        return;
    }
    // The expiry is a 32-bit time: a far one is held at its largest value.
    int64_t until = static_cast<int64_t>(KwnNow()) + static_cast<int64_t>(hours) * 3600;
    if (until > INT32_MAX)
        until = INT32_MAX;
    if (until < INT32_MIN + 1)
        until = 0;
    cachedNSChalExpirationTime = static_cast<int32_t>(until);
}

void KwnNSChallengeRecordForTest(std::string& challenge, std::string& answer, int32_t& expiry)
{
    KwCriticalSectionHold hold(RecordLock());
    challenge = cachedNSChall;
    answer = cachedNSEncryptedChal;
    expiry = cachedNSChalExpirationTime;
}

void KwnResetNSChallengeRecordForTest()
{
    KwCriticalSectionHold hold(RecordLock());
    cachedNSChall[0] = '\0';
    explicit_bzero(cachedNSEncryptedChal, sizeof cachedNSEncryptedChal);
    cachedNSChalExpirationTime = 0;
}
