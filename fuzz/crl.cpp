// Revocation lists: an authority's crl.txt text, which the local service and the management
// server write into the certificate store, and its crl.pem file, a signed X.509 list. The input is
// taken as both: parsed into ranges and searched as the store's reader and cache do, and stored as
// the authority's crl.pem and read back into the text form, which is parsed again.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "OwnFolder.h"
#include "base/KwRegKey.h"
#include "base/KWPI_Focus.h"
#include "certs/CCC_CRL.h"
#include "certs/KwClntCertCRLX509.h"
#include "certs/KwClntCertStore.h"

namespace {

const char kAuthority[] = "FuzzAuthority";

// The focused instance's configuration directory is a folder of the target's own.
const std::string& PemPath()
{
    static const std::string path = [] {
        kwfuzz::UseOwnRegistry();
        const std::string configDir = kwfuzz::OwnFolder() / "cfg";
        KwRegKey key(true);
        key.open("Orvanta/Instance001/Base", false);
        key.setValue("sConfigDir", configDir.c_str());
        KWPI_Focus::setFocus("Instance001");
        const std::string folder = configDir + "/certificates/" + kAuthority;
        if (!kwtest::MakeFolders(folder))
            abort();
        return folder + "/crl.pem";
    }();
    return path;
}

void Search(const std::string& text)
{
    ccc_snr* ranges = nullptr;
    int count = 0;
    ccc_parse_crl(text.c_str(), &ranges, &count);
    for (int serial : {0, 1, 2, 17, 1000, 65535, 2147483646, 2147483647, -1})
        ccc_is_revoked(serial, ranges, count);
    free(ranges);
    const CCC_CRL list(text);
    for (int serial : {1, 12, 2147483647})
        list.find(serial);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    Search(bytes);
    std::ofstream(PemPath(), std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(size));
    std::string text;
    CCRLX509::readCRL(kAuthority, &text);
    Search(text);
    return 0;
}
