#pragma once
// The two pass phrases of the certificate store's private keys, and the certificate layer's
// instance settings.
//
// SPP1 is the same in every installation: the lower-case hexadecimal form of the 32 bytes of
// the "Crypto" setting sStorePassPhrase (see crypto/KwcKeySettings.h; a built-in value unless the
// installation chose its own). SPP2 belongs to one instance: the registry holds eight 32-bit
// numbers (certs/KwClntCertSPPValues.h), which decrypt under the key-encryption key (the "Crypto"
// setting sStoreKeyEncryptionKey) into the 32 bytes whose hexadecimal form is SPP2. The first
// process that finds the numbers missing creates them at random under the named mutex
// "CCC_KEK_MUTEX", or converts the older form that kept four texts in words 1 to 4. Both texts
// are 64 characters, held in process-wide buffers; neither is ever logged.
//
// A refused key setting (see KwcKeySettings) makes ccc_get_spp1 give the empty text and the
// operations below fail; it is read again at the next use.
#include <string>

#include <openssl/evp.h>

#include "foundation/CJyError.h"
#include "foundation/KwExport.h"

extern "C" {

// SPP1 (computed on the first call); the empty text while the setting is refused.
KW_EXPORT const char* ccc_get_spp1();
// SPP2; the empty text until the first successful load.
KW_EXPORT const char* ccc_get_spp2();
// Copies SPP1 into *out; integer-family 1 with the refusal's text when the setting is refused.
KW_EXPORT CJyError cccGetSPP1(std::string* out);
// Builds SPP2 from the eight registry texts (strtoul base 10: not a number gives 0, beyond 32
// bits 4294967295; null counts as 0) and stores it when it differs. Non-zero when SPP2 was
// replaced, 0 when it was unchanged or the key-encryption key is refused.
KW_EXPORT int ccc_set_spp2x(const char* w1, const char* w2, const char* w3, const char* w4, const char* w5,
                            const char* w6, const char* w7, const char* w8);
// The eight registry numbers of an SPP2 text (64 characters; other characters than '0'-'9' and
// 'a'-'f' count as 0) or of an older four-value text (words joined by '|'), as new heap texts
// released with free(). 0, or -1 with no out written for a text of neither form, a refused
// key-encryption key or no memory.
KW_EXPORT int ccc_spp2e_to_spp2x(const char* text, char** out1, char** out2, char** out3, char** out4, char** out5,
                                 char** out6, char** out7, char** out8);
// The current SPP2 in its exported form: the RFC 3394 key wrap of its text and terminating NUL
// under the SHA-256 digest of SPP1, in lower-case hexadecimal (160 characters for a loaded SPP2).
// Integer-family 1 with the crypto layer's text on failure.
KW_EXPORT CJyError cccExportSPP2(std::string* out);
// Stores the SPP2 that an exported text carries as the instance's registry numbers, reloads it
// and empties the certificate cache. A text that does not unwrap under this SPP1 writes nothing
// (integer-family 1 with the crypto layer's text); one that unwraps to neither form gives
// "Invalid exported SPP string"; a failed write "Couldn't save SPP in registry", the words written
// before it keeping their new numbers.
KW_EXPORT CJyError cccImportSPP2(const std::string& text);

// 1 when "Session" / "nForceCCMode" is a non-zero number, else 0.
KW_EXPORT extern unsigned char ccc_force_cc_mode;
// The cipher chosen for private-key encryption.
KW_EXPORT extern const EVP_CIPHER* ccc_pkey_cipher;

}

// ccc_force_cc_mode as a thread of the library reads it: the first TLS set-up of another thread
// may be writing it (cccLoadInstanceRegistry).
inline unsigned char cccForceCCMode()
{
    return __atomic_load_n(&ccc_force_cc_mode, __ATOMIC_ACQUIRE);
}

// Reads the registry numbers, creating or converting them under the named mutex when needed,
// and sets SPP2. False, with SPP2 unchanged, when a value cannot be written, the random
// generator fails (nothing is written then) or a key setting is refused.
bool cccLoadSPP2();
// Without an instance focus nothing. Otherwise loads SPP2 until that has succeeded once, and
// reads the settings above once per process: "nForceCCMode" selects AES-256-CBC; otherwise
// "Session" / "sPriKeyEncCipher" "3des", "aes256" or "aes128" (exactly) chooses, anything else
// DES-EDE3-CBC.
void cccLoadInstanceRegistry();

// Seams and resets for tests.
struct KwClntCertSPPSeam {
    // The random generator of new registry numbers (RAND_bytes).
    static int (*randomBytes)(unsigned char* buffer, int length);
    // Forgets SPP1, SPP2 and what cccLoadInstanceRegistry has loaded.
    static void resetForTest();
};
