// One application message of a host's communications daemon read off the connection: its length
// word first, then the rest, with the header words turned into host order.
#include <arpa/inet.h>

#include "session/legacy/KWSessionDeprecated.h"

namespace {

// The length word counts itself: a length of 48 means 44 more bytes follow it.
constexpr uint32_t kLengthWordBytes = 4;
// Only the header words are byte-swapped: ten of them, or twelve when word 3 holds
// kLongHeaderMark. The body is left exactly as received.
constexpr int kHeaderWords = 10;
constexpr int kLongHeaderMark = 15;
constexpr int kLongHeaderWords = 12;

}  // namespace

// Fills tKwdMsgArg->words with one message, which may be up to kwdMsgTypeBuffer::kMaxBytes long,
// and returns 1 with word 0 holding the length in host order. It returns 0 on a short read or a
// length outside 4..kMaxBytes.
int KWSessionDeprecated::receiveKwdApplMsg(kwdMsgTypeBuffer* tKwdMsgArg)
{
    static const char kShort[] = "** KWSession::receiveKwdApplMsg (kwdMsgTypeBuffer *tKwdMsgArg)\n"
                                 "        - RemoteHost=%s.\n        - RemoteProcess=%s.\n"
                                 "        - receiveBytes returned length %ld!=%ld.\n";
    if (tKwdMsgArg == nullptr) {
        setLastError(KWS_SC_MISSARGUMENT, 0, "sss", "", sRemoteHostnameMember, "tKwdMsgArg");
        return 0;
    }
    unsigned char* bytes = reinterpret_cast<unsigned char*>(tKwdMsgArg->words);
    // Anything but exactly four bytes, including 0 at end of stream or a negative error, fails
    // before any length is trusted.
    const int first = receiveBytes(iSocketMember, bytes, kLengthWordBytes, 0);
    if (first != static_cast<int>(kLengthWordBytes)) {
        processDebug(pEventMember, kShort, sRemoteHostnameMember, sRemoteProcessNameMember, static_cast<long>(first),
                     static_cast<long>(kLengthWordBytes));
        return 0;
    }
    const uint32_t length = ntohl(tKwdMsgArg->words[0]);
    // Word 0 is stored back in host order; the loop below therefore starts at word 1.
    tKwdMsgArg->words[0] = length;
    // A length shorter than its own word would make the rest's count wrap around.
    if (length > kwdMsgTypeBuffer::kMaxBytes || length < kLengthWordBytes) {
        setLastError(KWS_SC_BADKWDAPPLMSG, 0, "sll", "", static_cast<uint32_t>(length),
                     static_cast<uint32_t>(kwdMsgTypeBuffer::kMaxBytes));
        return 0;
    }
    // Worked case: a length of 48 gives rest 44, read into the buffer at byte offset 4.
    const uint32_t rest = length - kLengthWordBytes;
    int received = 0;
    if (rest != 0)
        received = receiveBytes(iSocketMember, bytes + kLengthWordBytes, rest, 0);
    // A length of exactly 4 skips the second read and passes here with received 0, since 0 + 4
    // equals 4.
    if (received < 0 || static_cast<uint32_t>(received) + kLengthWordBytes != length) {
        processDebug(pEventMember, kShort, sRemoteHostnameMember, sRemoteProcessNameMember,
                     static_cast<long>(received) + static_cast<long>(kLengthWordBytes), static_cast<long>(length));
        return 0;
    }
    for (int i = 1; i < kHeaderWords; ++i)
        tKwdMsgArg->words[i] = ntohl(tKwdMsgArg->words[i]);
    // Word 3 is compared after the loop has turned it into host order.
    if (tKwdMsgArg->words[3] == kLongHeaderMark) {
        for (int i = kHeaderWords; i < kLongHeaderWords; ++i)
            tKwdMsgArg->words[i] = ntohl(tKwdMsgArg->words[i]);
    }
    return 1;
}
