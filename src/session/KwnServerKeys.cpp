// The data keys agreed inside a TLS channel.
#include "session/KwnServerKeys.h"

#include <string.h>

#include <memory>

#include "crypto/Kwc.h"
#include "certs/KwClntCertRSA.h"
#include "session/KwnAuthShared.h"

using kwnauth::kKeyBytes;
using kwnauth::kKeyMaterial;
using kwnauth::MakeDataCipher;

CJyError KwnOpenSealedKeyHalf(const void* pkey, const std::string& blobHex, std::vector<unsigned char>* theirs)
{
    // The hex text becomes bytes and is copied into a vector for the RSA decryption.
    KwcBucket sealed = Kwc::hex2bin(blobHex.c_str());
    CJyError error =
        cccRSADecrypt(pkey, std::vector<unsigned char>(sealed.data(), sealed.data() + sealed.size()), theirs);
    // On failure, bytes already written are wiped before the vector is emptied, so no partial half
    // stays in memory.
    if (error.IsError()) {
        explicit_bzero(theirs->data(), theirs->size());
        theirs->clear();
    }
    return error;
}

CJyError KwnMakeServerDataKeys(const void* x509, std::vector<unsigned char>& theirs, std::string* sealedHex,
                               KwcBlockCipher** send, KwcBlockCipher** receive)
{
    // Pads a short half with zeros or cuts a long one to kKeyMaterial, so the XOR below reads only
    // sized bytes.
    theirs.resize(kKeyMaterial, 0);
    unsigned char own[kKeyMaterial];
    Kwc::getRand(own, static_cast<int>(kKeyMaterial));
    std::vector<unsigned char> plain(own, own + kKeyMaterial);
    std::vector<unsigned char> sealed;
    CJyError error = cccRSAEncrypt(x509, plain, &sealed);
    // The plain copy of the own half is wiped once sealed; on failure both halves are wiped too.
    explicit_bzero(plain.data(), plain.size());
    if (error.IsError()) {
        explicit_bzero(own, sizeof own);
        explicit_bzero(theirs.data(), theirs.size());
        return error;
    }
    unsigned char material[kKeyMaterial];
    // Each material byte is the XOR of the two halves, so neither half alone fixes the keys.
    for (size_t i = 0; i < kKeyMaterial; ++i)
        material[i] = static_cast<unsigned char>(theirs[i] ^ own[i]);
    explicit_bzero(own, sizeof own);
    explicit_bzero(theirs.data(), theirs.size());
    // Sending uses material from 0 and kKeyBytes, receiving from 2*kKeyBytes and 3*kKeyBytes; the
    // unique_ptrs free both until release hands them over.
    std::unique_ptr<KwcBlockCipher> sending(MakeDataCipher(material, material + kKeyBytes));
    std::unique_ptr<KwcBlockCipher> receiving(MakeDataCipher(material + 2 * kKeyBytes, material + 3 * kKeyBytes));
    explicit_bzero(material, sizeof material);
    *sealedHex = Kwc::bin2hex(sealed.data(), static_cast<int>(sealed.size()));
    *send = sending.release();
    *receive = receiving.release();
    return CJyError();
}
