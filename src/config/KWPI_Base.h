#pragma once
#include <string>

// Accessor of the focused instance's Base settings. Early form: only the temporary directory.
class KWPI_Base {
public:
    KWPI_Base();
    ~KWPI_Base();

    // The instance's temporary directory (value "dORVANTATEMPDIR" of the instance's Base key),
    // read once and kept in the object; null when there is no focus or the value cannot be read.
    char* getOrvantaTempDirectory();

private:
    std::string tempDirectory;
    bool haveTempDirectory;
};
