#pragma once
// Accessor of the instance's section "Base": the product directories, the version, the platform
// type bits of the machine and the session-pool counts (and, through its event-manager part, the
// log directory).
//
// Text getters keep what they read for the life of the object and return a pointer into it
// (null when the value cannot be read, with the accessor's code as the last error code). The
// copy-out forms copy the text with its NUL when it fits the size and return 1; otherwise the
// buffer receives the empty string and the result is 0.
#include <cstdint>
#include <string>

#include "config/KWPI_EventManager.h"

class KWPI_Base : public KWPI_EventManager {
public:
    // The accessor with printErrors 0 and logErrors 1.
    KWPI_Base();
    // The accessor keeps the module's debug log.
    explicit KWPI_Base(EvDebug* debug);
    ~KWPI_Base();

    // Forgets the machine's platform type bits.
    void initialize();

    // "dBASEHOME".
    const char* getHomeDirectory();
    // "dORVANTAHOME".
    const char* getOrvantaDirectory();
    int getOrvantaDirectory(char* buf, unsigned size);
    // "Nexserve_DB_Path" of section "Install".
    const char* getOrvantaDBPath();
    // "dTEMP" for product type 2, else "dORVANTATEMPDIR".
    const char* getOrvantaTempDirectory();
    void getOrvantaTempDirectory(char* buf, unsigned size);
    // "dJOBCONTROLDIR".
    const char* getJobControlDirectory();
    // "sVERSION".
    const char* getVersion();
    // The decimal digits of the version before its first '(' read as one number ("11.0.0(B80)"
    // gives 1100, "(42)" 0; saturated at the int range); -1 when the version is missing or empty.
    int getVersionNumber();

    // Read on every call; the defaults when missing: 10, 10 and 200.
    unsigned long getMaxCountSessionPoolToJM();
    unsigned long getMaxCountSessionPoolToAppMan();
    unsigned long getArchiveTimeoutMinutes();
    bool setArchiveTimeoutMinutes(unsigned long minutes);

    // The product home directory followed by "/PF"; null without a product home directory.
    const char* getPassPhraseDirectory();
    int getPassPhraseDirectory(char* buf, unsigned size);

    // The machine's platform type bits (KWPlatformInfo::getKWPlatformType), kept once non-zero.
    uint32_t getPlatformType();
    // True when the bits are not 0 and hold every bit of type.
    bool isPlatformType(unsigned long type);
    // NexServe (1), Stowhand (2), Gleaner (4) and their combinations.
    bool isPlatformTypeNS();
    bool isPlatformTypeSH();
    bool isPlatformTypeNC();
    bool isPlatformTypeNSSH();
    bool isPlatformTypeNSNC();
    bool isPlatformTypeSHNC();
    bool isPlatformTypeNSSHNC();

private:
    // A number of section "Base", or defaultValue when it cannot be read.
    unsigned long readNumber(const char* name, unsigned long defaultValue);

    uint32_t platformType;
    std::string homeDirectory;
    std::string version;
    std::string orvantaDirectory;
    std::string tempDirectory;
    std::string jobControlDirectory;
    std::string dbPath;
    std::string passPhraseDirectory;
};
