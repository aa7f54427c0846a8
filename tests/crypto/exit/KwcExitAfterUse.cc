// A program that uses the crypto library the way a host process does and then ends by returning
// from main, so that the system's static teardown runs after the library's own. Run by the crypto
// tests as a child process in a folder that holds libkwcl.so; it must exit 0.
//
// Usage: kwc_exit_after_use [use | kwcl-destroy | unload]
//   use           a cipher, a hash and the random generator, then return
//   kwcl-destroy  the same, then finalise the library through its own kwcl_destroy first
//   unload        the same, then unload the library through the loader first
#include <cstdio>
#include <cstring>

#include "crypto/Kwc.h"
#include "crypto/KwcBlockCipher.h"
#include "crypto/KwcHash.h"
#include "crypto/Kwcl.h"
#include "foundation/KwException.h"

namespace {

void useTheLibrary()
{
    KwcAES aes;
    unsigned char key[16] = {1, 2, 3};
    aes.setKey(key, sizeof key);
    unsigned char block[16] = {0}, out[16];
    aes.encECB(block, out, sizeof block);

    KwcSHA256 sha;
    sha.addData("abc", 3);
    unsigned char digest[32];
    sha._finish(digest, sizeof digest);

    unsigned char random[32];
    Kwc::getRand(random, sizeof random);
    Kwc::seedRand(random, sizeof random);
}

}  // namespace

int main(int argc, char** argv)
{
    const char* mode = argc > 1 ? argv[1] : "use";
    try {
        useTheLibrary();
        // A second cipher and hash whose handles are still open when the library is finalised.
        static KwcAES keptCipher;
        static KwcSHA1 keptHash;
        keptHash.addData("x", 1);
        if (std::strcmp(mode, "kwcl-destroy") == 0)
            Kwcl::kwcl_destroy();
        else if (std::strcmp(mode, "unload") == 0)
            Kwcl::destroy();
        else if (std::strcmp(mode, "use") != 0) {
            std::fprintf(stderr, "unknown mode %s\n", mode);
            return 2;
        }
    } catch (const KwException& e) {
        std::fprintf(stderr, "%s: %s\n", e.func_name, e.message != nullptr ? e.message : "");
        return 3;
    }
    return 0;
}
