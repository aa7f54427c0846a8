#include "crypto/KwcBlockCipher.h"

#include <string>

#include "crypto/Kwcl.h"
#include "foundation/FXString.h"
#include "foundation/KwException.h"

namespace {

const int kErrorBufferSize = 1024;

[[noreturn]] void fail(const std::string& function, const std::string& message)
{
    throw KwException(function.c_str(), message, __FILE__, __LINE__, -1);
}

const KwcCipherFamily kBlowfish = {Kwc::CIPHER_BLOWFISH, 8, "KwcBlowfish", "KwcBlowfish", "Blowfish",
                                   &Kwcl::blowfish_init, &Kwcl::blowfish_destroy, &Kwcl::blowfish_set_key,
                                   &Kwcl::blowfish_ecb_encrypt, &Kwcl::blowfish_ecb_decrypt};
const KwcCipherFamily kAES = {Kwc::CIPHER_AES, 16, "KwcAES", "KwcAES", "AES",
                              &Kwcl::aes_init, &Kwcl::aes_destroy, &Kwcl::aes_set_key,
                              &Kwcl::aes_ecb_encrypt, &Kwcl::aes_ecb_decrypt};
const KwcCipherFamily kSerpent = {Kwc::CIPHER_SERPENT, 16, "KwcSerpent", "KwcSerpent", "Serpent",
                                  &Kwcl::serpent_init, &Kwcl::serpent_destroy, &Kwcl::serpent_set_key,
                                  &Kwcl::serpent_ecb_encrypt, &Kwcl::serpent_ecb_decrypt};
const KwcCipherFamily kTwofish = {Kwc::CIPHER_TWOFISH, 16, "KwcTwofish", "KwcTwofish", "Twofish",
                                  &Kwcl::twofish_init, &Kwcl::twofish_destroy, &Kwcl::twofish_set_key,
                                  &Kwcl::twofish_ecb_encrypt, &Kwcl::twofish_ecb_decrypt};
// The 3DES constructor reports itself under the DES class name.
const KwcCipherFamily k3DES = {Kwc::CIPHER_3DES, 8, "KwcDES", "Kwc3DES", "3DES",
                               &Kwcl::des3_init, &Kwcl::des3_destroy, &Kwcl::des3_set_key,
                               &Kwcl::des3_ecb_encrypt, &Kwcl::des3_ecb_decrypt};
const KwcCipherFamily kGOST = {Kwc::CIPHER_GOST, 8, "KwcGOST", "KwcGOST", "GOST",
                               &Kwcl::gost_init, &Kwcl::gost_destroy, &Kwcl::gost_set_key,
                               &Kwcl::gost_ecb_encrypt, &Kwcl::gost_ecb_decrypt};

}  // namespace

KwcBlockCipher::KwcBlockCipher(Kwc::CIPHER type)
    : blockSize(0), blockShift(0), cipherType(type), keySet(false)
{
}

KwcBlockCipher::~KwcBlockCipher() = default;

void KwcBlockCipher::setKey(const KwcBucket& key)
{
    setKey(key.data(), key.size());
}

void KwcBlockCipher::setBlockSize(int size)
{
    const char* function = "KwcBlockCipher::setBlockSize";
    if (size <= 0 || size > 256)
        fail(function, FXString::Format("Invalid block size %d specified.", size));
    if ((size & (size - 1)) != 0)
        fail(function, FXString::Format("Invalid block size %d specified: must be a power of 2.", size));
    blockSize = size;
    blockShift = 0;
    while ((1 << blockShift) < size)
        ++blockShift;
    if (IV.size() != 0 && IV.size() < size)
        IV.resize(size);
}

KwcLibraryCipher::KwcLibraryCipher(const KwcCipherFamily& family)
    : KwcBlockCipher(family.type), handle(0), family(family)
{
    Kwcl::init();
    char error[kErrorBufferSize] = "";
    handle = (*family.init)(nullptr, error, sizeof error);
    if (handle == 0) {
        error[sizeof error - 1] = '\0';
        fail(family.constructorName,
             std::string("Failed to instantiate ") + family.displayName + " cipher: " + error);
    }
    setBlockSize(family.blockSize);
}

KwcLibraryCipher::~KwcLibraryCipher()
{
    if (handle != 0)
        (*family.destroy)(handle);
}

void KwcLibraryCipher::setKey(const void* key, int length)
{
    if ((*family.setKey)(handle, key, length) != 0)
        fail(std::string(family.className) + "::setKey",
             std::string("Failed to set ") + family.displayName + " key: " + Kwcl::get_last_error(handle));
    keySet = true;
}

void KwcLibraryCipher::encBlock(const void* in, void* out)
{
    if ((*family.encrypt)(handle, in, out) != 0)
        fail(std::string(family.className) + "::encBlock", std::string("Failed to encrypt one block using ") +
                                                               family.displayName + ": " +
                                                               Kwcl::get_last_error(handle));
}

void KwcLibraryCipher::decBlock(const void* in, void* out)
{
    if ((*family.decrypt)(handle, in, out) != 0)
        fail(std::string(family.className) + "::decBlock", std::string("Failed to decrypt one block using ") +
                                                               family.displayName + ": " +
                                                               Kwcl::get_last_error(handle));
}

KwcBlowfish::KwcBlowfish() : KwcLibraryCipher(kBlowfish) {}
KwcAES::KwcAES() : KwcLibraryCipher(kAES) {}
KwcSerpent::KwcSerpent() : KwcLibraryCipher(kSerpent) {}
KwcTwofish::KwcTwofish() : KwcLibraryCipher(kTwofish) {}
Kwc3DES::Kwc3DES() : KwcLibraryCipher(k3DES) {}
KwcGOST::KwcGOST() : KwcLibraryCipher(kGOST) {}
