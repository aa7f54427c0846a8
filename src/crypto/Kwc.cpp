#include "crypto/Kwc.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <new>

#include "base/KwMonitor.h"
#include "crypto/KwcBlockCipher.h"
#include "crypto/Kwcl.h"
#include "crypto/kw_crc32.h"

kwcl_handle_t KwcStatic::frand = 0;
KwCriticalSection* KwcStatic::frand_csec = nullptr;

namespace {

const int kErrorBufferSize = 1024;

KwcStatic kwc_static;

// The load of the crypto library under which KwcStatic::frand was made.
unsigned frandLoad = 0;

// True when KwcStatic::frand was made by the library as it is loaded now. A generator of an
// earlier load died with it: the library that made it may be gone, and its value may since
// belong to another handle.
bool generatorIsCurrent()
{
    return KwcStatic::frand != 0 && Kwcl::isCurrentLoad(frandLoad);
}

// Destroys the generator when the library that made it is still loaded, and forgets it in any
// case. Runs under the generator's lock, or at unload.
void releaseGenerator()
{
    if (generatorIsCurrent())
        Kwcl::frand_destroy(KwcStatic::frand);
    KwcStatic::frand = 0;
}

// Holds the generator's lock, when there is one, for one scope.
class FrandLock {
public:
    FrandLock()
    {
        if (KwcStatic::frand_csec != nullptr)
            KwcStatic::frand_csec->enter(true);
    }
    ~FrandLock()
    {
        if (KwcStatic::frand_csec != nullptr)
            KwcStatic::frand_csec->leave();
    }
    FrandLock(const FrandLock&) = delete;
    FrandLock& operator=(const FrandLock&) = delete;
};

// The generator, made on first use. Runs under the generator's lock.
kwcl_handle_t generator(const char* function)
{
    if (generatorIsCurrent())
        return KwcStatic::frand;
    KwcStatic::frand = 0;
    Kwcl::init();
    char error[kErrorBufferSize] = "";
    kwcl_handle_t made = Kwcl::frand_init(nullptr, error, sizeof error);
    if (made == 0) {
        error[sizeof error - 1] = '\0';
        throw KwException(function, std::string("Failed to instantiate FIPS PRNG: ") + error, __FILE__, __LINE__,
                          -1);
    }
    KwcStatic::frand = made;
    frandLoad = Kwcl::loadCount();
    return made;
}

int hexDigit(char c)
{
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

}  // namespace

KwcStatic::KwcStatic()
{
    try {
        frand_csec = new (std::nothrow) KwCriticalSection;
    } catch (...) {
        frand_csec = nullptr;
    }
}

KwcStatic::~KwcStatic()
{
    // The library may have been unloaded already (Kwcl::destroy is public): then nothing of it
    // is called.
    releaseGenerator();
    delete frand_csec;
    frand_csec = nullptr;
    Kwcl::destroy();
}

void KwcStatic::unloadForTest()
{
    FrandLock lock;
    releaseGenerator();
    Kwcl::destroy();
}

void Kwc::crc32(const void* data, int length, uint32_t* crc)
{
    if (length > 0)
        kw_crc32(data, static_cast<unsigned int>(length), crc);
}

uint32_t Kwc::rsyncUpdate(uint32_t sum, const void* data, int length)
{
    if (length <= 0)
        return sum;
    uint32_t s1 = sum & 0xFFFF;
    uint32_t s2 = sum >> 16;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    for (int i = 0; i < length; ++i) {
        s1 = (s1 + bytes[i]) & 0xFFFF;
        s2 = (s2 + s1) & 0xFFFF;
    }
    return (s2 << 16) | s1;
}

uint32_t Kwc::rsync(const void* data, int length)
{
    return rsyncUpdate(0, data, length);
}

uint32_t Kwc::rsyncRoll(uint32_t sum, int n, unsigned char out, unsigned char in)
{
    uint32_t s1 = (sum - out + in) & 0xFFFF;
    uint32_t s2 = ((sum >> 16) - static_cast<uint32_t>(n) * out + s1) & 0xFFFF;
    return (s2 << 16) | s1;
}

KwcBucket Kwc::hex2bin(const char* text)
{
    if (text == nullptr)
        return KwcBucket();
    size_t length = std::strlen(text);
    while (length > 0 && std::isspace(static_cast<unsigned char>(text[length - 1])))
        --length;
    // Characters are checked before the length, so that stray white space is reported as what
    // it is even when it also makes the length odd.
    for (size_t i = 0; i < length; ++i) {
        if (hexDigit(text[i]) < 0)
            throw KwException("Kwc::hex2bin", "Cannot convert hex to bin: Illegal character encountered.", __FILE__,
                              __LINE__, -1);
    }
    if (length % 2 != 0)
        throw KwException("Kwc::hex2bin", "Cannot convert hex to bin: Input string does not have an even length.",
                          __FILE__, __LINE__, -1);
    KwcBucket bytes(static_cast<int>(length / 2));
    unsigned char* out = bytes.data();
    for (size_t i = 0; i < length; i += 2)
        out[i / 2] = static_cast<unsigned char>((hexDigit(text[i]) << 4) | hexDigit(text[i + 1]));
    return bytes;
}

std::string Kwc::bin2hex(const void* data, int length)
{
    static const char digits[] = "0123456789abcdef";
    if (data == nullptr || length <= 0)
        return std::string();
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    std::string text(static_cast<size_t>(length) * 2, '\0');
    for (int i = 0; i < length; ++i) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    return text;
}

void Kwc::getRand(void* buffer, int length)
{
    FrandLock lock;
    kwcl_handle_t handle = generator("Kwc::getRand");
    if (Kwcl::frand_get(handle, buffer, length) != 0)
        throw KwException("Kwc::getRand", std::string("FIPS PRNG failed: ") + Kwcl::get_last_error(handle), __FILE__,
                          __LINE__, -1);
}

void Kwc::seedRand(const void* seed, int length)
{
    FrandLock lock;
    kwcl_handle_t handle = generator("Kwc::seedRand");
    if (Kwcl::frand_seed(handle, seed, length) != 0)
        throw KwException("Kwc::seedRand", std::string("Failed to seed FIPS PRNG: ") + Kwcl::get_last_error(handle),
                          __FILE__, __LINE__, -1);
}

KwcBlockCipher* Kwc::createCipher(CIPHER cipher)
{
    std::unique_ptr<KwcBlockCipher> made;
    switch (cipher) {
    case CIPHER_OLD_BLOWFISH:
    case CIPHER_BLOWFISH:
        made.reset(new KwcBlowfish);
        break;
    case CIPHER_AES:
        made.reset(new KwcAES);
        break;
    case CIPHER_SERPENT:
        made.reset(new KwcSerpent);
        break;
    case CIPHER_TWOFISH:
        made.reset(new KwcTwofish);
        break;
    case CIPHER_3DES:
        made.reset(new Kwc3DES);
        break;
    case CIPHER_GOST:
        made.reset(new KwcGOST);
        break;
    default:
        return nullptr;
    }
    made->cipherType = cipher;
    return made.release();
}

std::string Kwc::getCipherName(CIPHER cipher)
{
    switch (cipher) {
    case CIPHER_OLD_BLOWFISH:
        return "Old Blowfish";
    case CIPHER_BLOWFISH:
        return "Blowfish";
    case CIPHER_AES:
        return "AES";
    case CIPHER_SERPENT:
        return "Serpent";
    case CIPHER_TWOFISH:
        return "Twofish";
    case CIPHER_3DES:
        return "3DES";
    case CIPHER_GOST:
        return "GOST";
    default:
        return "UNKNOWN";
    }
}
