#pragma once
// OpenSSL's own results, against which the crypto wrappers are checked: ciphers by name (in a
// library context of the test's own with the default and the legacy providers, so that Blowfish
// is there too), digests and HMACs.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <zlib.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/KwcBucket.h"

namespace cryptotest {

using Bytes = std::vector<unsigned char>;

inline Bytes bytesOf(const KwcBucket& b)
{
    return Bytes(b.data(), b.data() + b.size());
}

// n bytes 0, 1, 2, ... (mod 256) offset by start.
inline Bytes counting(size_t n, unsigned start = 0)
{
    Bytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<unsigned char>(start + i * 7);
    return out;
}

inline Bytes fromHex(const std::string& hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline OSSL_LIB_CTX* referenceContext()
{
    static OSSL_LIB_CTX* ctx = [] {
        OSSL_LIB_CTX* made = OSSL_LIB_CTX_new();
        OSSL_PROVIDER_load(made, "default");
        OSSL_PROVIDER_load(made, "legacy");
        return made;
    }();
    return ctx;
}

// The named cipher over data without padding (the data must fit the mode). ctsMode selects the
// ciphertext-stealing variant of a "-CBC-CTS" cipher ("CS1", "CS2", "CS3").
inline Bytes openssl(const char* name, const Bytes& key, const Bytes& iv, const Bytes& data, bool encrypt,
                     const char* ctsMode = nullptr)
{
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(referenceContext(), name, nullptr);
    if (cipher == nullptr)
        throw std::runtime_error(std::string("OpenSSL has no cipher ") + name);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    OSSL_PARAM params[2] = {OSSL_PARAM_construct_end(), OSSL_PARAM_construct_end()};
    if (ctsMode != nullptr)
        params[0] = OSSL_PARAM_construct_utf8_string(OSSL_CIPHER_PARAM_CTS_MODE, const_cast<char*>(ctsMode), 0);
    bool ok = EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, encrypt ? 1 : 0, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size())) == 1 &&
              EVP_CipherInit_ex2(ctx, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0,
                                 params) == 1;
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    Bytes out(data.size() + 64);
    int written = 0, last = 0;
    ok = ok && EVP_CipherUpdate(ctx, out.data(), &written, data.data(), static_cast<int>(data.size())) == 1 &&
         EVP_CipherFinal_ex(ctx, out.data() + written, &last) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    if (!ok)
        throw std::runtime_error(std::string("OpenSSL refused ") + name);
    out.resize(static_cast<size_t>(written + last));
    return out;
}

inline Bytes digest(const char* name, const Bytes& data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t length = 0;
    if (EVP_Q_digest(referenceContext(), name, nullptr, data.data(), data.size(), out, &length) != 1)
        throw std::runtime_error(std::string("OpenSSL refused digest ") + name);
    return Bytes(out, out + length);
}

inline Bytes hmac(const char* digestName, const Bytes& key, const Bytes& data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t length = 0;
    if (EVP_Q_mac(referenceContext(), "HMAC", nullptr, digestName, nullptr, key.data(), key.size(), data.data(),
                  data.size(), out, sizeof out, &length) == nullptr)
        throw std::runtime_error(std::string("OpenSSL refused HMAC-") + digestName);
    return Bytes(out, out + length);
}

// Reads a scrambled message with OpenSSL alone: Blowfish CBC under the IV of the header (byte 7
// the XOR of bytes 0, 2, 4 and 6), the trailer in Blowfish ECB, the CRC register (zlib's CRC-32
// without its final inversion) most significant byte first. Throws std::runtime_error when the
// message does not check out.
inline Bytes descrambleWithOpenSSL(const Bytes& key, const Bytes& message)
{
    if (message.size() < 24 || message.size() % 8 != 0 || message[0] != 0)
        throw std::runtime_error("not a scrambled message");
    Bytes iv(message.begin() + 1, message.begin() + 8);
    iv.push_back(static_cast<unsigned char>(iv[0] ^ iv[2] ^ iv[4] ^ iv[6]));
    Bytes body(message.begin() + 8, message.end() - 8);
    Bytes padded = openssl("BF-CBC", key, iv, body, false);
    Bytes trailer = openssl("BF-ECB", key, {}, Bytes(message.end() - 8, message.end()), false);
    int count = trailer[4];
    if (count < 1 || count > 8)
        throw std::runtime_error("bad count");
    Bytes plain(padded.begin(), padded.end() - 8 + count);
    uint32_t crc = ~static_cast<uint32_t>(::crc32(0, plain.data(), static_cast<uInt>(plain.size())));
    uint32_t stored = (uint32_t(trailer[0]) << 24) | (uint32_t(trailer[1]) << 16) | (uint32_t(trailer[2]) << 8) |
                      trailer[3];
    if (crc != stored)
        throw std::runtime_error("CRC mismatch");
    return plain;
}

}  // namespace cryptotest
