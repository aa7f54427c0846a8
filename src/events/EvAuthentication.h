#pragma once
// The login of a client application to the event manager.
//
// The server (challenge) sends 100 random characters of the codes 32 to 127; the client (respond)
// returns them put through a position-dependent substitution that both sides share: character i
// becomes the character at index (code - 32) of row (i mod 16). The server compares, and the
// client then logs in with its application and client names. Every message is a data message of
// the job return data (EvReturnData) with one return kind: 1074 the challenge (item 2399), 1071
// the response (item 2400), 1079 the login (items 2899, 2009 and 2404, 2402 or 15916). An IdName
// (EvLookup.h) goes out as its id and its name without the NUL.
//
// The 16 rows are the setting sEventLoginRows of the section "Crypto" (KwcKeySettings). Every
// failure is logged and reported as 0 or false; the socket is left open for the caller.
#include <cstdint>
#include <string>

#include "events/EvLookup.h"
#include "events/EvSocket.h"

struct MsgCDRData;

#pragma pack(push, 4)
// Three numbers of the login.
struct IdIdIdItem {
    uint32_t a;
    uint32_t b;
    uint32_t c;
};
#pragma pack(pop)
static_assert(sizeof(IdName) == 1028 && sizeof(IdIdIdItem) == 12, "login record layout");

class EvAuthentication : public EvSocket {
public:
    // Characters of a challenge.
    static constexpr unsigned kChallengeLength = 100;
    // The largest challenge or response item read.
    static constexpr unsigned kMaxItem = 4104;

    explicit EvAuthentication(EvDebugFileInstance* instance = nullptr);
    // Logs where log does.
    explicit EvAuthentication(const EvDebug& log);
    ~EvAuthentication() override;

    // The substitution of in (codes 32 to 127) into out, which has room for strlen(in) + 1 bytes;
    // out. Null (and out empty) when the rows cannot be had.
    char* encrypt(const char* in, char* out);
    // The inverse; out is cleared over strlen(in) + 1 bytes first.
    char* decrypt(const char* in, char* out);

    // Server side: sends a challenge and waits at most 120 seconds for its response; 1 when the
    // peer answered correctly, else 0.
    int challenge(CJySocket socket);
    // Client side: answers a received challenge record (return kind 1074); received is the number
    // of its bytes that arrived, which bounds what is read of it.
    bool respond(CJySocket socket, MsgCDRData* challenge);
    bool respond(CJySocket socket, MsgCDRData* challenge, unsigned long received);
    // Receives the challenge, responds and logs in with {appId, appName} and {0, clientName}, the
    // item {a, b, c} added unless appId is 4 or appName is "EvHubS". The result is the receive's.
    int authenticateAppClnt(CJySocket socket, const char* appName, int appId, const char* clientName, unsigned long a,
                            unsigned long b, unsigned long c);
    // The login message: items 2899 (app), 2009 (client) and 15916 (item, when given). 1.
    int appLogin(CJySocket socket, IdName* app, IdName* client, IdIdIdItem* item);
    // The login message with items 2899, 2009, 2404 (text1) and 2402 (text2), each text only when
    // it is not empty. 1.
    int UserLogin(CJySocket socket, IdName* app, IdName* client, char* text1, char* text2);

private:
    // The rows, or false when the setting is refused (logged).
    bool rows(std::string& out);
};
