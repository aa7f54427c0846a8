// The random generators: the approved deterministic generator (CTR_DRBG over AES-256, under the
// library context's primary generator) and a Mersenne twister.
#include "KwclCore.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <random>
#include <string>

namespace kwcl {

namespace {

// CTR_DRBG returns at most 2^16 bytes per request.
constexpr int kMaxRequest = 65536;
// Security strength in bits, asked for both when instantiating and on each generate request.
constexpr unsigned int kStrength = 256;
// Personalisation string; sizeof minus one passes its 10 characters without the terminating NUL.
const char kPersonalisation[] = "kwcl frand";

// Each handle owns its own CTR_DRBG chained to the primary generator of this library's private
// context, from which it draws its seed and reseed entropy.
class FrandHandle final : public HandleBase {
public:
    FrandHandle(OSSL_LIB_CTX* ctx, EVP_RAND* ctrDrbg) : HandleBase(Family::Frand) {
        EVP_RAND_CTX* parent = RAND_get0_primary(ctx);
        if (parent == nullptr) failOpenSSL("The primary random generator is not available");
        drbg.reset(EVP_RAND_CTX_new(ctrDrbg, parent));
        if (!drbg) failOpenSSL("Cannot create the CTR_DRBG");
        // Selects AES-256 in counter mode as the block cipher of the DRBG.
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_CIPHER,
                                             const_cast<char*>("AES-256-CTR"), 0),
            OSSL_PARAM_construct_end()};
        if (EVP_RAND_instantiate(drbg.get(), kStrength, 0,
                                 reinterpret_cast<const unsigned char*>(kPersonalisation),
                                 sizeof kPersonalisation - 1, params) != 1) {
            failOpenSSL("Cannot instantiate the CTR_DRBG");
        }
        // Lets OpenSSL serialise calls on this generator, since withHandle holds no lock while the
        // body runs and two threads may share one handle.
        if (EVP_RAND_enable_locking(drbg.get()) != 1) failOpenSSL("Cannot lock the CTR_DRBG");
    }
    RandCtxPtr drbg;
};

class TwisterHandle final : public HandleBase {
public:
    TwisterHandle() : HandleBase(Family::Twister) {}
    std::mt19937 engine;  // default seed 5489
};

}  // namespace

}  // namespace kwcl

using namespace kwcl;

extern "C" {

// Returns 0 with the reason in errbuf when the primary generator or the DRBG cannot be set up.
kwcl_handle_t kwcl_frand_init(const void* reserved, char* errbuf, int errlen) {
    return createHandle(reserved, errbuf, errlen, Family::Frand, [](Library& lib) {
        return std::unique_ptr<HandleBase>(new FrandHandle(lib.ctx, lib.algorithms.ctrDrbg));
    });
}

int kwcl_frand_destroy(kwcl_handle_t h) { return destroyHandle(h, Family::Frand); }

int kwcl_frand_reseed(kwcl_handle_t h, const void* seed, int length) {
    return withHandle<FrandHandle>(h, Family::Frand, [&](FrandHandle& r) {
        // A null seed is accepted only with length 0, which reseeds from the parent alone.
        requireData(seed, length, "seed");
        ErrorMark mark;
        // Fresh entropy comes from the parent; the caller's bytes are mixed in as additional
        // input, so a poor seed can never weaken the generator.
        if (EVP_RAND_reseed(r.drbg.get(), 0, nullptr, 0, static_cast<const unsigned char*>(seed),
                            static_cast<size_t>(length)) != 1) {
            failOpenSSL("Reseeding the CTR_DRBG failed");
        }
    });
}

int kwcl_frand_get(kwcl_handle_t h, void* buffer, int length) {
    return withHandle<FrandHandle>(h, Family::Frand, [&](FrandHandle& r) {
        requireData(buffer, length, "buffer");
        ErrorMark mark;
        auto* out = static_cast<unsigned char*>(buffer);
        // Requests are split into pieces of at most kMaxRequest bytes: 150000 bytes go out as
        // 65536, 65536 and 18928.
        for (int done = 0; done < length;) {
            int piece = std::min(kMaxRequest, length - done);
            if (EVP_RAND_generate(r.drbg.get(), out + done, static_cast<size_t>(piece), kStrength,
                                  0, nullptr, 0) != 1) {
                failOpenSSL("The CTR_DRBG failed to generate " + std::to_string(piece) +
                            " bytes");
            }
            done += piece;
        }
    });
}

kwcl_handle_t kwcl_twister_init(const void* reserved, char* errbuf, int errlen) {
    // The twister needs nothing from the library, yet createHandle still refuses it before
    // kwcl_init.
    return createHandle(reserved, errbuf, errlen, Family::Twister, [](Library&) {
        return std::unique_ptr<HandleBase>(new TwisterHandle());
    });
}

int kwcl_twister_destroy(kwcl_handle_t h) { return destroyHandle(h, Family::Twister); }

int kwcl_twister_seed(kwcl_handle_t h, uint32_t seed) {
    // Seeding restarts the sequence: the same seed always yields the same values.
    return withHandle<TwisterHandle>(h, Family::Twister,
                                     [&](TwisterHandle& t) { t.engine.seed(seed); });
}

#ifndef KWCL_FIXTURE_NO_TWISTER_GET
// Each call advances the engine by one output and returns its full 32-bit value.
int kwcl_twister_get(kwcl_handle_t h, uint32_t* value) {
    return withHandle<TwisterHandle>(h, Family::Twister, [&](TwisterHandle& t) {
        requirePointer(value, "value");
        *value = static_cast<uint32_t>(t.engine());
    });
}
#endif

}  // extern "C"
