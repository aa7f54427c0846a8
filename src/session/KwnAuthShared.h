#pragma once
// What the connecting and the accepting side of an attach share, in the session object and in
// the legacy session class alike: the last-event ids both record, the certificate kinds and
// channel codes they tell apart, the data-key sizes, the focus test, the data ciphers made from
// the agreed key material, the client's first TLS parameter map and the server's refusal and end
// of its TLS channel.
#include <string.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/KWPI_Focus.h"
#include "crypto/Kwc.h"
#include "crypto/KwcBlockCipher.h"
#include "crypto/KwcBucket.h"
#include "foundation/CJyError.h"
#include "certs/KwClntCertIO.h"

namespace kwnauth {

enum : uint32_t {
    KWS_SC_AUTHSERVERFAIL = 0x09000026,
    KWS_SC_AUTHCLIENTFAIL = 0x09000027,
    KWS_SC_AUTHBADMSG = 0x09000028,
    KWS_SC_AUTHENCRYPT = 0x09000029,
    KWS_SC_SSLAUTH = 0x09000062,
    KWS_SC_NOCA = 0x09000066,
};

// Peers above this protocol version may authenticate over TLS.
constexpr uint32_t kLastChallengeVersion = 4097;
// Certificates that the installation's own authority issued to one client; only they name a peer.
constexpr int kPerClientCertKind = 3;
// The random bytes each side contributes to the data keys.
constexpr size_t kKeyMaterial = 64;
constexpr int kKeyBytes = 16;
// The channel's integer codes that both sides tell apart.
constexpr int kTlsTimedOut = 102;
constexpr int kTlsNoCommonCA = 105;

// Overwrites a text that held a secret before it is released.
inline void Wipe(std::string& text)
{
    if (!text.empty())
        explicit_bzero(&text[0], text.size());
    text.clear();
}

// Wipes a text that holds a secret when the scope that holds it ends, however it ends.
struct WipeOnExit {
    explicit WipeOnExit(std::string& text) : text(text) {}
    ~WipeOnExit() { Wipe(text); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;
    std::string& text;
};

inline bool FocusSet()
{
    const char* focus = KWPI_Focus::getFocus();
    return focus != nullptr && *focus != '\0';
}

// A new AES cipher over the 16 key bytes at key and the 16 IV bytes at iv.
inline KwcBlockCipher* MakeDataCipher(const unsigned char* key, const unsigned char* iv)
{
    std::unique_ptr<KwcAES> cipher(new KwcAES());
    cipher->setKey(key, kKeyBytes);
    cipher->setIV(KwcBucket(iv, kKeyBytes));
    return cipher.release();
}

// The parameter map a connecting side opens the TLS parameter exchange with: its own client and
// host names, the client name of the service it expects, the pre-install mark, whether it wants
// the data enciphered and its half of the key material sealed for the server (in hex).
inline std::map<std::string, std::string> ClientTlsParams(const std::string& client, const std::string& host,
                                                          const std::string& serviceClient, bool preInstall,
                                                          bool wantEncryption,
                                                          const std::vector<unsigned char>& sealed)
{
    std::map<std::string, std::string> params;
    params["clnt_cname"] = client;
    params["clnt_hname"] = host;
    params["svc_cname"] = serviceClient;
    if (preInstall)
        params["preinstall"] = "1";
    params["want_enc"] = wantEncryption ? "1" : "0";
    params["rnd_blob"] = Kwc::bin2hex(sealed.data(), static_cast<int>(sealed.size()));
    return params;
}

// Tells the client why the server's side of the TLS exchange failed (error), in a map of its own,
// once the client's map has arrived (mapReceived) and so the client waits for an answer. Nothing
// is sent without an error; a refusal that cannot be sent changes nothing.
inline void SendTlsRefusal(CCCSocket* channel, const CJyError& error, bool mapReceived, int timeout)
{
    if (!error.IsError() || !mapReceived)
        return;
    std::map<std::string, std::string> refusal;
    refusal["error"] = error.AsString();
    (void)cccSendMap(channel, refusal, timeout);
}

// Ends the server's TLS channel after the exchange: the refusal as SendTlsRefusal sends it, then
// the channel destroyed. Nothing happens for a channel never made (null).
inline void EndServerTlsChannel(CCCSocket* channel, const CJyError& error, bool mapReceived, int timeout)
{
    if (channel == nullptr)
        return;
    SendTlsRefusal(channel, error, mapReceived, timeout);
    cccDestroySocket(channel);
}

}  // namespace kwnauth
