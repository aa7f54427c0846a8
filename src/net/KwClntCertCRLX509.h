#pragma once
// Stand-in: an authority's revocation list kept as an X.509 CRL file; only the reading that the
// store's reconciliation calls is declared, and it fails until the X.509 list files are built.
#include <string>

class CCRLX509 {
public:
    // The revoked serials of the CA name's X.509 list in the text form of crl.txt into *text;
    // false when the list cannot be read (always, in the stand-in).
    static bool readCRL(const std::string& caName, std::string* text);
};
