// Digests and HMACs: published values and agreement with OpenSSL's one-shot HMAC.
#include "KwclTestUtil.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

using namespace kwcltest;

namespace kwcl_hash_test {

// One row per digest family: the family name, the digest length in bytes, the matching OpenSSL
// digest that the HMAC test uses as a reference, and the library's plain-digest and HMAC entry
// points for that family, all of which take the handle made by init.
struct HashApi {
    const char* name;
    int size;
    const EVP_MD* (*md)();
    kwcl_handle_t (*init)(const void*, char*, int);
    int (*destroy)(kwcl_handle_t);
    int (*update)(kwcl_handle_t, const void*, int);
    int (*final)(kwcl_handle_t, void*);
    int (*reset)(kwcl_handle_t);
    int (*hmacInit)(kwcl_handle_t, const void*, int);
    int (*hmacUpdate)(kwcl_handle_t, const void*, int);
    int (*hmacFinal)(kwcl_handle_t, void*);
};

// Token pasting builds every entry-point name from the family prefix, so API(md5, 16, EVP_md5)
// fills the row with kwcl_md5_init, kwcl_md5_destroy and so on; a family missing any of the nine
// functions fails to compile.
#define API(X, SIZE, MD)                                                                      \
    HashApi {                                                                                 \
        #X, SIZE, MD, kwcl_##X##_init, kwcl_##X##_destroy, kwcl_##X##_update,                 \
            kwcl_##X##_final, kwcl_##X##_reset, kwcl_##X##_hmac_init,                         \
            kwcl_##X##_hmac_update, kwcl_##X##_hmac_final                                     \
    }

const HashApi kMd5 = API(md5, 16, EVP_md5);
const HashApi kSha1 = API(sha1, 20, EVP_sha1);
const HashApi kSha256 = API(sha256, 32, EVP_sha256);
const HashApi kSha512 = API(sha512, 64, EVP_sha512);

// Owns one library handle for the life of a test and wraps feeding, finishing and HMAC calls with
// their success checks; api_ is held by reference, so the HashApi passed in must outlive the
// object, which the namespace-scope constants do.
class Hash {
public:
    explicit Hash(const HashApi& api) : api_(api) {
        char err[1024] = "";
        // A zero handle means init failed, and the reason is written into err, which the check
        // then prints.
        h_ = api.init(nullptr, err, sizeof err);
        EXPECT_NE(0u, h_) << err;
    }
    ~Hash() { api_.destroy(h_); }
    kwcl_handle_t handle() const { return h_; }

    void add(const std::string& data) {
        EXPECT_EQ(0, api_.update(h_, data.data(), static_cast<int>(data.size())));
    }
    std::string finish() {
        // The buffer is eight bytes longer than the digest and filled with 0xEE, so any byte
        // written past the digest length shows up in the guard check below.
        Bytes out(api_.size + 8, 0xEE);
        EXPECT_EQ(0, api_.final(h_, out.data())) << kwcl_get_last_error(h_);
        // Exactly the digest size is written.
        EXPECT_EQ(Bytes(8, 0xEE), Bytes(out.end() - 8, out.end()));
        return hex(out.data(), api_.size);
    }
    // Each call re-keys the same handle through hmacInit before feeding data, which lets one Hash
    // object compute MACs under several keys in turn.
    std::string mac(const Bytes& key, const std::string& data) {
        EXPECT_EQ(0, api_.hmacInit(h_, key.data(), static_cast<int>(key.size())));
        EXPECT_EQ(0, api_.hmacUpdate(h_, data.data(), static_cast<int>(data.size())));
        Bytes out(api_.size);
        EXPECT_EQ(0, api_.hmacFinal(h_, out.data())) << kwcl_get_last_error(h_);
        return hex(out);
    }

private:
    const HashApi& api_;
    kwcl_handle_t h_ = 0;
};

struct DigestCase {
    const HashApi* api;
    const char* data;
    const char* digest;
};

// Lets test output name the family and the input text of a failing case instead of raw struct
// bytes.
void PrintTo(const DigestCase& c, std::ostream* os) { *os << c.api->name << " \"" << c.data << "\""; }

class PublishedDigests : public KwclTest, public ::testing::WithParamInterface<DigestCase> {};

// A handle that is only created, fed once and finished must already give the published digest,
// with no reset call needed first.
TEST_P(PublishedDigests, MatchFromAFreshHandleWithoutReset) {
    Hash h(*GetParam().api);
    h.add(GetParam().data);
    EXPECT_EQ(GetParam().digest, h.finish());
}

// FIPS 180 and RFC 1321 examples.
INSTANTIATE_TEST_SUITE_P(
    Fips180AndRfc1321, PublishedDigests,
    ::testing::Values(
        DigestCase{&kMd5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        DigestCase{&kMd5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        DigestCase{&kSha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        DigestCase{&kSha256, "abc",
                   "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        DigestCase{&kSha256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                   "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        DigestCase{&kSha512, "abc",
                   "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                   "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"}),
    [](const auto& info) {
        // Test names are built from the family and the case index, such as md5_0 and md5_1,
        // because the input text can be empty or hold spaces and cannot serve as a name.
        return std::string(info.param.api->name) + "_" + std::to_string(info.index);
    });

struct MacCase {
    const HashApi* api;
    const char* key;
    const char* data;
    const char* mac;
};

void PrintTo(const MacCase& c, std::ostream* os) { *os << c.api->name << " key " << c.key; }

class PublishedMacs : public KwclTest, public ::testing::WithParamInterface<MacCase> {};

TEST_P(PublishedMacs, Match) {
    Hash h(*GetParam().api);
    // Keys are given as hex text and turned into bytes by unhex before the MAC is computed.
    EXPECT_EQ(GetParam().mac, h.mac(unhex(GetParam().key), GetParam().data));
}

// RFC 4231 cases 1 and 2 (HMAC-SHA-256), RFC 2202 case 1 (HMAC-MD5, HMAC-SHA-1).
INSTANTIATE_TEST_SUITE_P(
    Rfc4231AndRfc2202, PublishedMacs,
    ::testing::Values(
        MacCase{&kSha256, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "Hi There",
                "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        MacCase{&kSha256, "4a656665", "what do ya want for nothing?",
                "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        MacCase{&kMd5, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "Hi There",
                "9294727a3638bb1c13f48ef8158bfc9d"},
        MacCase{&kSha1, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "Hi There",
                "b617318655057264e28bc0b6fb378c8ef146be00"}),
    [](const auto& info) {
        // Same naming scheme as the digest suite: sha256_0, sha256_1, md5_2, sha1_3.
        return std::string(info.param.api->name) + "_" + std::to_string(info.index);
    });

// Names the family when a failing case is printed, rather than the pointer value.
void PrintTo(const HashApi* api, std::ostream* os) { *os << api->name; }

class EveryHash : public KwclTest, public ::testing::WithParamInterface<const HashApi*> {};

TEST_P(EveryHash, HmacAgreesWithOpenSslForShortBlockSizedAndLongKeys) {
    const HashApi& api = *GetParam();
    const std::string data = "The quick brown fox jumps over the lazy dog";
    Hash h(api);
    // Lengths chosen around the hash block size: 0 is empty, 3 is short, 64 is one block for MD5,
    // SHA-1 and SHA-256, 128 is one SHA-512 block and longer than the others' block, and 131 is
    // longer than every block, so keys that must first be hashed down are covered too.
    for (size_t keyLength : {0, 3, 64, 128, 131}) {
        Bytes key(keyLength);
        // Byte i of the key is i*7+1 kept to its low eight bits: byte 1 is 8, and byte 130 is 911,
        // which wraps to 143.
        for (size_t i = 0; i < keyLength; ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
        unsigned char reference[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        // OpenSSL's one-shot HMAC gives the reference value; n receives the digest length it
        // wrote.
        HMAC(api.md(), key.data(), static_cast<int>(keyLength),
             reinterpret_cast<const unsigned char*>(data.data()), data.size(), reference, &n);
        EXPECT_EQ(hex(reference, n), h.mac(key, data)) << "key length " << keyLength;
    }
}

// After finish the handle must start a fresh digest, and "abc" fed as "a", an empty piece and "bc"
// must give the same digest as feeding it in one call.
TEST_P(EveryHash, FinalStartsANewDigestAndPiecesEqualTheWhole) {
    Hash h(*GetParam());
    h.add("abc");
    std::string first = h.finish();
    h.add("a");
    h.add("");
    h.add("bc");
    EXPECT_EQ(first, h.finish());
}

// Reset must discard the fed "garbage", so the following "abc" gives the same digest as before.
TEST_P(EveryHash, ResetDropsWhatWasFed) {
    Hash h(*GetParam());
    h.add("abc");
    std::string abc = h.finish();
    h.add("garbage");
    ASSERT_EQ(0, GetParam()->reset(h.handle()));
    h.add("abc");
    EXPECT_EQ(abc, h.finish());
}

// After hmacFinal the handle must be ready for a new message under the same key, so a second
// update and final with no hmacInit repeat the first MAC.
TEST_P(EveryHash, HmacFinalRestartsUnderTheSameKey) {
    const HashApi& api = *GetParam();
    Hash h(api);
    Bytes key = bytesOf("secret");
    std::string expected = h.mac(key, "message");
    ASSERT_EQ(0, api.hmacUpdate(h.handle(), "message", 7));
    Bytes out(api.size);
    ASSERT_EQ(0, api.hmacFinal(h.handle(), out.data()));
    EXPECT_EQ(expected, hex(out));
}

// On a fresh handle that has never had hmacInit, HMAC update and final are refused as not ready,
// and the error text names the missing hmac_init step.
TEST_P(EveryHash, HmacNeedsInitAndArgumentsAreChecked) {
    const HashApi& api = *GetParam();
    Hash h(api);
    Bytes out(api.size);
    EXPECT_EQ(KWCL_E_NOT_READY, api.hmacUpdate(h.handle(), "x", 1));
    EXPECT_EQ(KWCL_E_NOT_READY, api.hmacFinal(h.handle(), out.data()));
    EXPECT_NE(std::string::npos, std::string(kwcl_get_last_error(h.handle())).find("hmac_init"));
    // A null data pointer with a non-zero length, a negative length and a null output pointer are
    // all refused as invalid arguments.
    EXPECT_EQ(KWCL_E_INVALID_ARGUMENT, api.update(h.handle(), nullptr, 4));
    EXPECT_EQ(KWCL_E_INVALID_ARGUMENT, api.update(h.handle(), "x", -1));
    EXPECT_EQ(KWCL_E_INVALID_ARGUMENT, api.final(h.handle(), nullptr));
    EXPECT_EQ(KWCL_E_INVALID_ARGUMENT, api.hmacInit(h.handle(), nullptr, 3));
}

// One instance of each EveryHash test per family, named after the family, such as sha512.
INSTANTIATE_TEST_SUITE_P(Families, EveryHash,
                         ::testing::Values(&kMd5, &kSha1, &kSha256, &kSha512),
                         [](const auto& info) { return std::string(info.param->name); });

}  // namespace kwcl_hash_test
