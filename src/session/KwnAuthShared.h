#pragma once
// What the connecting and the accepting side of an attach share: the last-event ids both record,
// the certificate kinds and channel codes they tell apart, the data-key sizes, the focus test and
// the data ciphers made from the agreed key material.
#include <string.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "config/KWPI_Focus.h"
#include "crypto/KwcBlockCipher.h"
#include "crypto/KwcBucket.h"

namespace kwnauth {

enum : uint32_t {
    KWS_SC_AUTHSERVERFAIL = 0x09000026,
    KWS_SC_AUTHCLIENTFAIL = 0x09000027,
    KWS_SC_AUTHBADMSG = 0x09000028,
    KWS_SC_AUTHENCRYPT = 0x09000029,
    KWS_SC_SSLAUTH = 0x09000062,
    KWS_SC_NOCA = 0x09000066,
};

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

}  // namespace kwnauth
