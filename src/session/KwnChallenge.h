#pragma once
// The challenges that an accepting session hands out, and the process-wide record of the last
// answer the management server confirmed for a peer running on the management server itself.
// The record is shared by every session of the process; it is read and changed only under its
// own lock, so its three values always change together.
#include <cstdint>
#include <string>

#include "foundation/CJyError.h"

// Writes a NUL-terminated challenge into buffer (size bytes, cut to fit). With useCached, the
// management server's last confirmed challenge is handed out again while it is recorded and its
// expiry lies in the future (an expiry of 0 or -1 never does). Otherwise a fresh challenge, 64
// random bits in decimal (at most 20 digits), replaces it and the record's two texts are emptied.
// Always succeeds.
CJyError GenerateChallenge(char* buffer, unsigned size, bool useCached);

// A fresh challenge without touching the record: 64 bits of the system's random source in
// decimal, at most 20 digits.
std::string KwnFreshChallenge();

// The record's largest text, without its NUL.
constexpr size_t kKwnMaxCachedChallenge = 1023;

// The confirmed answer of challenge when the record holds exactly that challenge; false
// otherwise.
bool KwnCachedNSAnswer(const std::string& challenge, std::string& answer);
// Records a confirmed answer: with hours 0 or an empty answer only the expiry is set to 0 (the
// texts stay); -1 records with expiry -1; otherwise the expiry is now plus hours. Texts longer
// than the record holds are not recorded.
void KwnRecordNSAnswer(const std::string& challenge, const std::string& answer, int32_t hours);
// A copy of the record (tests).
void KwnNSChallengeRecordForTest(std::string& challenge, std::string& answer, int32_t& expiry);
// Empties the record (tests).
void KwnResetNSChallengeRecordForTest();
