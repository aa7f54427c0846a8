// The bytes every mode of every algorithm and key size produces, pinned to the output the modes
// gave when each block went through the library on its own: the modes may hand the library whole
// buffers, but a stored file, a peer's session stream or a stored password must read the same.
// Each case runs one sequence of calls on one cipher object (so chained IVs and a keystream that
// runs on across calls are part of what is pinned) and compares the SHA-256 of everything the
// sequence wrote. The same holds over a host's crypto library whose CBC entries are faulty.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/CapturingDebugLog.h"
#include "crypto/CryptoTestUtil.h"
#include "crypto/KwcBlockCipher.h"
#include "crypto/OpenSSLReference.h"

namespace kwc_cipher_outputs_test {

using cryptotest::Bytes;
using cryptotest::bytesOf;

struct Algorithm {
    const char* name;
    Kwc::CIPHER kind;
    int keyLength;
};

const Algorithm kAlgorithms[] = {
    {"Blowfish-4", Kwc::CIPHER_BLOWFISH, 4},  {"Blowfish-16", Kwc::CIPHER_BLOWFISH, 16},
    {"Blowfish-56", Kwc::CIPHER_BLOWFISH, 56}, {"AES-16", Kwc::CIPHER_AES, 16},
    {"AES-24", Kwc::CIPHER_AES, 24},           {"AES-32", Kwc::CIPHER_AES, 32},
    {"Serpent-16", Kwc::CIPHER_SERPENT, 16},   {"Serpent-24", Kwc::CIPHER_SERPENT, 24},
    {"Serpent-32", Kwc::CIPHER_SERPENT, 32},   {"Twofish-16", Kwc::CIPHER_TWOFISH, 16},
    {"Twofish-32", Kwc::CIPHER_TWOFISH, 32},   {"3DES-16", Kwc::CIPHER_3DES, 16},
    {"3DES-24", Kwc::CIPHER_3DES, 24},         {"GOST-32", Kwc::CIPHER_GOST, 32},
};

// Lengths below, at and above one and two blocks, odd ones, and some well past any chunk a mode
// might work in.
const int kLengths[] = {1, 5, 8, 15, 16, 17, 33, 255, 1000, 4099, 70001};

// The pieces one OFB stream is cut into: single bytes, a piece ending on a block boundary, pieces
// that start mid-block and run over many blocks, and the rest of the stream at the end.
const int kOfbPieces[] = {1, 2, 5, 8, 13, 16, 17, 31, 100, 4095, 4096, 9001, 0, 65536 + 3};

// Bytes that do not repeat with any block-sized period.
Bytes noise(size_t n, uint32_t seed)
{
    Bytes out(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<unsigned char>(x >> 24);
    }
    return out;
}

void append(Bytes& transcript, const unsigned char* p, size_t n)
{
    transcript.insert(transcript.end(), p, p + n);
}

void appendInt(Bytes& transcript, int32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        transcript.push_back(static_cast<unsigned char>(static_cast<uint32_t>(v) >> shift));
}

int roundUp(int n, int b)
{
    return (n + b - 1) / b * b;
}

// What a sequence of calls wrote, for one algorithm and key.
using Mode = Bytes (*)(KwcBlockCipher& cipher);

Bytes ecb(KwcBlockCipher& c)
{
    Bytes t;
    const int B = c.getBlockSize();
    for (int n : kLengths) {
        Bytes data = noise(static_cast<size_t>(n), static_cast<uint32_t>(n));
        Bytes out(static_cast<size_t>(roundUp(n, B)), 0xA5);
        appendInt(t, c.encECB(data.data(), out.data(), n));
        append(t, out.data(), out.size());
        Bytes back(out.size(), 0x5A);
        appendInt(t, c.decECB(out.data(), back.data(), static_cast<int>(out.size())));
        append(t, back.data(), back.size());
    }
    return t;
}

// Enciphers each length in turn on one object from restart(), then deciphers what that wrote
// from restart() again, each call's result and output going into t. room(n) is the room the
// encipherment of n bytes needs.
template <typename Room, typename Restart, typename Encipher, typename Decipher>
void encipherThenDecipher(Bytes& t, uint32_t seed, Room room, Restart restart, Encipher enc, Decipher dec)
{
    restart();
    std::vector<Bytes> sent;
    for (int n : kLengths) {
        Bytes data = noise(static_cast<size_t>(n), static_cast<uint32_t>(n) + seed);
        Bytes out(static_cast<size_t>(room(n)), 0xA5);
        appendInt(t, enc(data.data(), out.data(), n));
        append(t, out.data(), out.size());
        sent.push_back(out);
    }
    restart();
    for (const Bytes& in : sent) {
        Bytes back(in.size(), 0x5A);
        appendInt(t, dec(in.data(), back.data(), static_cast<int>(in.size())));
        append(t, back.data(), back.size());
    }
}

// Whole-block calls chain on through the IV, partial ones steal ciphertext and leave it; then the
// same in place.
Bytes cbc(KwcBlockCipher& c)
{
    Bytes t;
    const int B = c.getBlockSize();
    const KwcBucket iv(noise(static_cast<size_t>(B), 77));
    encipherThenDecipher(
        t, 1000, [B](int n) { return n < B ? B : n; }, [&] { c.setIV(iv); },
        [&](const void* i, void* o, int n) { return c.encCBC(i, o, n); },
        [&](const void* i, void* o, int n) { return c.decCBC(i, o, n); });
    c.setIV(iv);
    for (int n : kLengths) {
        Bytes data = noise(static_cast<size_t>(n < B ? B : n), static_cast<uint32_t>(n) + 2000);
        appendInt(t, c.encCBC(data.data(), data.data(), n));
        append(t, data.data(), data.size());
    }
    c.setIV(iv);
    for (int n : kLengths) {
        if (n < B)
            continue;
        Bytes data = noise(static_cast<size_t>(n), static_cast<uint32_t>(n) + 3000);
        appendInt(t, c.decCBC(data.data(), data.data(), n));
        append(t, data.data(), data.size());
    }
    return t;
}

// Each length from the start of the stream, then one stream in pieces of odd lengths through the
// built-in context (0: an empty call), then a context of the caller's own with a short IV.
Bytes ofb(KwcBlockCipher& c)
{
    Bytes t;
    const int B = c.getBlockSize();
    const KwcBucket iv(noise(static_cast<size_t>(B), 99));
    for (int n : kLengths) {
        c.setIV(iv);
        Bytes data = noise(static_cast<size_t>(n), static_cast<uint32_t>(n) + 4000);
        c.encOFB(data.data(), n, &c.ofbCtx);
        append(t, data.data(), data.size());
        appendInt(t, c.ofbCtx.count);
    }
    c.setIV(iv);
    for (int n : kOfbPieces) {
        Bytes data = noise(static_cast<size_t>(n), static_cast<uint32_t>(n) + 5000);
        c.encOFB(data.data(), n, &c.ofbCtx);
        append(t, data.data(), data.size());
        appendInt(t, c.ofbCtx.count);
        append(t, c.ofbCtx.block.data(), static_cast<size_t>(c.ofbCtx.block.size()));
    }
    KwcBlockCipher::OFBCtx own;
    own.block = KwcBucket(noise(3, 123));
    for (int n : {7, 70001}) {
        Bytes data = noise(static_cast<size_t>(n), static_cast<uint32_t>(n) + 6000);
        c.encOFB(data.data(), n, &own);
        append(t, data.data(), data.size());
        appendInt(t, own.count);
    }
    return t;
}

Bytes cbc61(KwcBlockCipher& c)
{
    Bytes t;
    KwcBlowfish& bf = dynamic_cast<KwcBlowfish&>(c);
    const KwcBucket iv(noise(8, 31));
    encipherThenDecipher(
        t, 7000, [](int n) { return roundUp(n, 8); }, [&] { bf.setIV(iv); },
        [&](const void* i, void* o, int n) { return bf.encCBC61(i, o, n); },
        [&](const void* i, void* o, int n) { return bf.decCBC61(i, o, n); });
    return t;
}

struct Pinned {
    const char* algorithm;
    const char* mode;
    const char* sha256;
};

const Pinned kPinned[] = {
#include "crypto/KwcCipherOutputs.inc"
};

std::string hex(const Bytes& b)
{
    std::string out;
    char two[3];
    for (unsigned char c : b) {
        std::snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

const char* pinnedDigest(const std::string& algorithm, const std::string& mode)
{
    for (const Pinned& p : kPinned)
        if (algorithm == p.algorithm && mode == p.mode)
            return p.sha256;
    return "";
}

struct Named {
    const char* name;
    Mode mode;
};
const Named kModes[] = {{"ECB", ecb}, {"CBC", cbc}, {"OFB", ofb}, {"CBC61", cbc61}};

// Runs every mode but those skipped on every algorithm and key of the loaded library and
// compares each with its pinned digest.
void expectPinned(const std::vector<std::string>& skipped = {})
{
    for (const Algorithm& a : kAlgorithms) {
        std::unique_ptr<KwcBlockCipher> cipher(Kwc::createCipher(a.kind));
        cipher->setKey(KwcBucket(noise(static_cast<size_t>(a.keyLength), static_cast<uint32_t>(a.keyLength))));
        for (const Named& m : kModes) {
            if (m.mode == cbc61 && a.kind != Kwc::CIPHER_BLOWFISH)
                continue;
            if (std::find(skipped.begin(), skipped.end(), m.name) != skipped.end())
                continue;
            const std::string got = hex(cryptotest::digest("SHA256", m.mode(*cipher)));
            // The message is the line the table would need.
            EXPECT_EQ(got, pinnedDigest(a.name, m.name))
                << "{\"" << a.name << "\", \"" << m.name << "\", \"" << got << "\"},";
        }
    }
}

// The lines the cipher classes wrote about the library's CBC entries.
std::vector<std::string> cbcCheckLines(CapturingDebugLog& log)
{
    std::vector<std::string> found;
    for (const CapturedLine& line : log.Lines())
        if (line.function == "KwcLibraryCipher")
            found.push_back(line.text);
    return found;
}

using KwcCipherOutputs = cryptotest::LoadedLibraryTest;

TEST_F(KwcCipherOutputs, EveryModeWritesThePinnedBytes)
{
    ScopedCapturingDebugLog log;
    expectPinned();
    // The library's CBC entries agree with its one-block entries, so the modes use them.
    EXPECT_EQ(cbcCheckLines(*log), std::vector<std::string>());
}

// A host's library whose CBC entries leave the IV as it was: the next IV is taken from the
// ciphertext, so they serve as they are. One whose CBC entries write a wrong byte: each family
// is found out once, with one line, and chains its blocks one at a time. Blowfish's CBC61 form is
// the library's own Blowfish CBC by definition, faults included, and is left out.
TEST_F(KwcCipherOutputs, AHostLibraryWithFaultyCbcEntriesWritesThePinnedBytes)
{
    struct Case {
        const char* library;
        bool found;
    };
    for (const Case& c : {Case{KWCL_FIXTURE_CBC_KEEPS_IV_LIBRARY, false}, Case{KWCL_FIXTURE_CBC_WRONG_OUTPUT_LIBRARY, true}}) {
        SCOPED_TRACE(c.library);
        KwcStatic::unloadForTest();
        cryptotest::placeLibrary(work, c.library);
        ScopedCapturingDebugLog log;
        expectPinned({"CBC61"});
        std::vector<std::string> expected;
        if (c.found) {
            for (const char* family : {"Blowfish", "AES", "Serpent", "Twofish", "3DES", "GOST"})
                expected.push_back(std::string("The crypto library's ") + family +
                                   " CBC encryption in two chained calls gave other bytes than its one-block "
                                   "entries; " +
                                   family + " chains its blocks one at a time");
        }
        EXPECT_EQ(cbcCheckLines(*log), expected);
    }
}

}  // namespace kwc_cipher_outputs_test
