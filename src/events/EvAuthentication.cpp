/*
 * Carries out a challenge and response login over event sockets, then sends the login details. On
 * one side, challenge draws printable random characters, sends them as a kind-1074 message and
 * waits up to 120 seconds for a kind-1071 reply whose first item equals encrypt of those
 * characters. On the other side, authenticateAppClnt reads the first message; when it is a
 * challenge, respond answers it before appLogin sends the application and client names. encrypt
 * and decrypt substitute each printable character through a table row chosen by its position, with
 * the rows coming from KwcKeySettings. Every outgoing message is built with EvReturnData's begin,
 * add and end, in that order.
 */
#include "events/EvAuthentication.h"

#include <openssl/rand.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "crypto/KwcKeySettings.h"
#include "events/EvLookup.h"
#include "events/EvReturnData.h"
#include "events/KwMessage.h"
#include "foundation/KwException.h"
#include "net/JyPollOne.h"

namespace {

// Return kinds and item types of the login.
const unsigned long kKindChallenge = 1074;
const unsigned long kKindResponse = 1071;
const unsigned long kKindLogin = 1079;
const unsigned long kItemChallenge = 2399;
const unsigned long kItemResponse = 2400;
const unsigned long kItemAppName = 2899;
const unsigned long kItemClientName = 2009;
const unsigned long kItemUserText1 = 2404;
const unsigned long kItemUserText2 = 2402;
const unsigned long kItemLogin = 15916;

// The printable codes are 32 to 127; each table row holds one substitute per code, indexed by the
// code less 32.
const unsigned kFirstCode = 32;
const unsigned kCodes = 96;
const time_t kResponseSeconds = 120;
const int kReceiveTries = 3;
// The offset of the first item's data in a data message.
const unsigned long kFirstItemData = 16 + 8;

// A null from getMessageName becomes an empty text, so the result can go straight into %s.
const char* nameOf(unsigned long code)
{
    const char* name = getMessageName(static_cast<int>(code));
    return name != nullptr ? name : "";
}

// The first item of a received data message.
uint32_t firstItemType(const MsgCDRData* record)
{
    // An item is a 4-byte type and a 4-byte size, with its data at offset 8; memcpy reads them
    // whatever the alignment of items.
    uint32_t type = 0;
    memcpy(&type, record->items, sizeof type);
    return type;
}

uint32_t firstItemSize(const MsgCDRData* record)
{
    uint32_t size = 0;
    memcpy(&size, record->items + 4, sizeof size);
    return size;
}

// The data bytes of the first item that arrived.
unsigned long itemBytesReceived(unsigned long received)
{
    // received counts the whole message. Example: 44 bytes received leave 20 for the first item,
    // and anything up to 24 leaves 0.
    return received > kFirstItemData ? received - kFirstItemData : 0;
}

// Draws count characters of the codes 32 to 127 from the crypto library's generator; false when
// it has none to give.
bool drawChallenge(char* out, unsigned count)
{
    // Draws 64 bytes per round until count characters are kept, so out needs count + 1 bytes.
    // Example: byte 100 gives 32 + 4, '$', while byte 200 is dropped.
    unsigned filled = 0;
    unsigned char bytes[64];
    while (filled < count) {
        if (RAND_bytes(bytes, sizeof bytes) != 1)
            return false;
        for (unsigned char b : bytes) {
            // 192 is two whole rounds of 96 codes: the bytes above it would favour the first codes.
            if (b >= 2 * kCodes || filled == count)
                continue;
            out[filled++] = static_cast<char>(kFirstCode + b % kCodes);
        }
    }
    out[count] = '\0';
    return true;
}

// The IdName's bytes as they are sent: the id and the name without its NUL.
unsigned long idNameLength(const IdName* name)
{
    // A name that fills its whole field without a NUL is sent whole; "abc" sends the id and three
    // bytes.
    const void* end = memchr(name->name, '\0', sizeof name->name);
    const unsigned long length =
        end == nullptr ? sizeof name->name : static_cast<unsigned long>(static_cast<const char*>(end) - name->name);
    return sizeof name->id + length;
}

void fillIdName(IdName& out, uint32_t id, const char* name)
{
    // The struct is zero-filled first and the name copied with one byte to spare, so name always
    // ends in a NUL.
    memset(&out, 0, sizeof out);
    out.id = id;
    if (name != nullptr)
        strncpy(out.name, name, sizeof out.name - 1);
}

}  // namespace

EvAuthentication::EvAuthentication(EvDebugFileInstance* instance) : EvSocket(instance) {}

EvAuthentication::EvAuthentication(const EvDebug& log) : EvSocket(log) {}

EvAuthentication::~EvAuthentication() = default;

// Copies the key table into out as raw bytes; a KwException or any other exception is logged and
// gives false.
bool EvAuthentication::rows(std::string& out)
{
    try {
        KwcBucket table = KwcKeySettings::eventLoginRows();
        out.assign(reinterpret_cast<const char*>(table.data()), static_cast<size_t>(table.size()));
        return true;
    } catch (const KwException& e) {
        Error("EvAuthentication", "The login rows cannot be had: %s", e.formatError().c_str());
    } catch (...) {
        Error("EvAuthentication", "The login rows cannot be had");
    }
    return false;
}

// Position i uses row i modulo the row count, so the same character maps differently at different
// positions. Example: 'A' (65) at position 0 becomes entry 33 of row 0. out needs strlen(in) + 1
// bytes.
char* EvAuthentication::encrypt(const char* in, char* out)
{
    std::string table;
    const size_t length = strlen(in);
    if (!rows(table)) {
        out[0] = '\0';
        return nullptr;
    }
    for (size_t i = 0; i < length; ++i) {
        const unsigned code = static_cast<unsigned char>(in[i]);
        const size_t row = (i % KwcKeySettings::eventLoginRowCount) * KwcKeySettings::eventLoginRowLength;
        // Characters outside the table are not valid input; they pass unchanged.
        out[i] = code >= kFirstCode && code < kFirstCode + kCodes ? table[row + code - kFirstCode] : in[i];
    }
    out[length] = '\0';
    return out;
}

// Undoes encrypt by finding in[i] in the row for position i and adding 32 to its index. memchr
// takes the first match, so a row with repeated bytes decodes to the earliest code. out is zeroed
// first, so it is terminated even when the table cannot be had.
char* EvAuthentication::decrypt(const char* in, char* out)
{
    const size_t length = strlen(in);
    memset(out, 0, length + 1);
    std::string table;
    if (!rows(table))
        return nullptr;
    for (size_t i = 0; i < length; ++i) {
        const size_t row = (i % KwcKeySettings::eventLoginRowCount) * KwcKeySettings::eventLoginRowLength;
        const void* at = memchr(table.data() + row, in[i], KwcKeySettings::eventLoginRowLength);
        out[i] = at == nullptr ? in[i]
                               : static_cast<char>(kFirstCode + (static_cast<const char*>(at) - (table.data() + row)));
    }
    return out;
}

int EvAuthentication::challenge(CJySocket socket)
{
    static const char kFunction[] = "::challenge";
    char plain[kChallengeLength + 1];
    char expected[kChallengeLength + 1];
    if (!drawChallenge(plain, kChallengeLength)) {
        Error(kFunction, "No random characters for the challenge.");
        return 0;
    }
    // The expected answer is worked out before the challenge is sent, so a failing key table stops
    // the login before anything goes out.
    if (encrypt(plain, expected) == nullptr)
        return 0;
    {
        EvReturnData data(static_cast<const EvDebug&>(*this));
        data.begin(kKindChallenge, 0, &socket, 0);
        data.add(kItemChallenge, plain, kChallengeLength);
        data.end(0);
    }

    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kMaxBody]);
    if (!buffer) {
        Error(kFunction, "Unable to allocate memory.");
        return 0;
    }
    const int fd = socket.GetDescriptor();
    // The deadline is fixed once. Each wait polls for the remaining time in milliseconds, and a
    // poll timeout goes back to the deadline check.
    const time_t deadline = time(nullptr) + kResponseSeconds;
    unsigned long type = 0;
    unsigned long received = 0;
    for (;;) {
        const time_t now = time(nullptr);
        if (now > deadline) {
            Error(kFunction, "Timeout: No response received on socket %s.",
                  CJySocketDescriptor::AsString(fd).c_str());
            return 0;
        }
        int found = 0;
        const int ready =
            JyPollOne(fd, JY_POLL_READ | JY_POLL_EXCEPT, static_cast<int64_t>(deadline - now) * 1000, &found);
        if (ready == 0)
            continue;
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            Error(kFunction, "select failed with error number[%d].", errno);
            return 0;
        }
        if ((found & JY_POLL_EXCEPT) != 0) {
            Error(kFunction, "Error detected on socket [%d].", fd);
            return 0;
        }
        // A one-byte MSG_PEEK tells a closed connection (0) or an error apart from readable data
        // without consuming anything.
        char peek;
        if (recv(fd, &peek, 1, MSG_PEEK) <= 0) {
            Error(kFunction, "EOF detected on socket [%d].", fd);
            return 0;
        }
        bool got = false;
        // received is reset to the buffer size before each of up to three tries, as it is passed
        // in as the room.
        for (int attempt = 0; attempt < kReceiveTries && !got; ++attempt) {
            memset(buffer.get(), 0, kMaxBody);
            received = kMaxBody;
            got = receiveMessage(socket, &type, buffer.get(), &received);
        }
        if (!got) {
            Error(kFunction, "Receive message failed.");
            return 0;
        }
        // Types 7, 46 and 9222 are passed over and waiting goes on; only 9 and 47 end the wait.
        if (type == 7 || type == 46 || type == 9222)
            continue;
        if (type == 9 || type == 47)
            break;
        Error(kFunction, "Wrong message type received [%lu-%s].", type, nameOf(type));
        return 0;
    }

    const MsgCDRData* answer = reinterpret_cast<const MsgCDRData*>(buffer.get());
    if (answer->messageType != kKindResponse) {
        Error(kFunction, "Wrong response type received [%s]", nameOf(answer->messageType));
        return 0;
    }
    const uint32_t size = firstItemSize(answer);
    // The item size is checked against the bytes that actually arrived, and text has room for
    // kMaxItem plus a NUL. The copy therefore reads no more than arrived and leaves a NUL after
    // it.
    const unsigned long arrived = itemBytesReceived(std::min(received, kMaxBody));
    if (answer->numberOfElements == 0 || size > kMaxItem || size > arrived) {
        Error(kFunction, "No/Invalid response received.");
        return 0;
    }
    char text[kMaxItem + 1] = {0};
    memcpy(text, answer->items + 8, size);
    if (firstItemType(answer) != kItemResponse) {
        Error(kFunction, "Wrong response subtype received.");
        return 0;
    }
    // strlen stops at the first NUL, so a reply with an embedded NUL fails the length check.
    if (strlen(text) != kChallengeLength) {
        Error(kFunction, "Wrong response size received.");
        return 0;
    }
    if (strcmp(text, expected) != 0) {
        Error(kFunction, "Wrong response received.");
        return 0;
    }
    return 1;
}

bool EvAuthentication::respond(CJySocket socket, MsgCDRData* challenge)
{
    // Treats the whole MsgCDRData as received.
    return respond(socket, challenge, sizeof(MsgCDRData));
}

bool EvAuthentication::respond(CJySocket socket, MsgCDRData* challenge, unsigned long received)
{
    static const char kFunction[] = "::respond";
    if (challenge->messageType != kKindChallenge) {
        Error(kFunction, "Invalid challenge type.");
        return false;
    }
    EvReturnData data(static_cast<const EvDebug&>(*this));
    // The response is begun before the challenge is checked; a size too large sends it with no
    // items.
    data.begin(kKindResponse, challenge->jobId, &socket, 0);
    std::unique_ptr<char, void (*)(void*)> text(static_cast<char*>(calloc(1, kMaxItem)), free);
    if (!text) {
        Error(kFunction, "Unable to allocate memory.");
        return false;
    }
    const uint32_t size = firstItemSize(challenge);
    // size must leave a NUL inside the kMaxItem bytes that calloc zeroed.
    if (challenge->numberOfElements == 0 || size > kMaxItem - 1) {
        data.end(0);
        return false;
    }
    // Never more than arrived of the challenge.
    memcpy(text.get(), challenge->items + 8,
           std::min<unsigned long>(size, itemBytesReceived(std::min<unsigned long>(received, sizeof(MsgCDRData)))));
    if (firstItemType(challenge) != kItemChallenge) {
        Error(kFunction, "SK Invalid challenge subtype.");
        return false;
    }
    // answer holds up to kMaxItem - 1 encrypted characters and the NUL, matching the at most
    // kMaxItem - 1 bytes copied.
    char answer[kMaxItem] = {0};
    if (encrypt(text.get(), answer) == nullptr)
        return false;
    data.add(kItemResponse, answer, strlen(answer));
    data.end(0);
    return true;
}

int EvAuthentication::authenticateAppClnt(CJySocket socket, const char* appName, int appId, const char* clientName,
                                          unsigned long a, unsigned long b, unsigned long c)
{
    // The buffer is value-initialised, so unused bytes read as zero.
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kMaxBody]());
    if (!buffer)
        return 0;
    unsigned long type = 0;
    unsigned long length = kMaxBody;
    if (!receiveMessage(socket, &type, buffer.get(), &length))
        return 0;
    // Only types 9 and 47 are read as a record; anything else returns 0 without replying.
    if (type != 9 && type != 47)
        return 0;
    MsgCDRData* record = reinterpret_cast<MsgCDRData*>(buffer.get());
    // Any other record kind still returns 1 with nothing sent. For a challenge, the response goes
    // first and the login follows whatever respond returns.
    if (record->messageType == kKindChallenge) {
        respond(socket, record, std::min(length, kMaxBody));
        IdName app;
        IdName client;
        fillIdName(app, static_cast<uint32_t>(appId), appName);
        fillIdName(client, 0, clientName);
        // appId 4 or the name "EvHubS" logs in without the three-number item; otherwise a, b and c
        // go into it, each cut to 32 bits.
        if (appId == 4 || (appName != nullptr && strcmp(appName, "EvHubS") == 0)) {
            appLogin(socket, &app, &client, nullptr);
        } else {
            IdIdIdItem item;
            item.a = static_cast<uint32_t>(a);
            item.b = static_cast<uint32_t>(b);
            item.c = static_cast<uint32_t>(c);
            appLogin(socket, &app, &client, &item);
        }
    }
    return 1;
}

int EvAuthentication::appLogin(CJySocket socket, IdName* app, IdName* client, IdIdIdItem* item)
{
    EvReturnData data(static_cast<const EvDebug&>(*this));
    data.begin(kKindLogin, 0, &socket, 0);
    // Each name is sent as its id and the name's bytes up to its NUL, not the whole field.
    data.add(kItemAppName, app, idNameLength(app));
    data.add(kItemClientName, client, idNameLength(client));
    if (item != nullptr)
        data.add(kItemLogin, item, sizeof *item);
    data.end(0);
    return 1;
}

int EvAuthentication::UserLogin(CJySocket socket, IdName* app, IdName* client, char* text1, char* text2)
{
    // %.1023s bounds what is printed even when a name fills its field without a NUL.
    Debug("::UserLogin", "Application [%lu-%.1023s] Client [%lu-%.1023s] Attempting Login",
          static_cast<unsigned long>(app->id), app->name, static_cast<unsigned long>(client->id), client->name);
    EvReturnData data(static_cast<const EvDebug&>(*this));
    data.begin(kKindLogin, 0, &socket, 0);
    data.add(kItemAppName, app, idNameLength(app));
    data.add(kItemClientName, client, idNameLength(client));
    // Null or empty texts are left out rather than sent as empty items.
    if (text1 != nullptr && *text1 != '\0')
        data.add(kItemUserText1, text1, strlen(text1));
    if (text2 != nullptr && *text2 != '\0')
        data.add(kItemUserText2, text2, strlen(text2));
    data.end(0);
    return 1;
}
