#pragma once
// Accessor of one platform role of the machine: the role this object stands for (its class
// platform type), the role's home and configuration directories, its install status, whether it
// names its NexServe host itself, and the NexServe's host and client name as the role knows them.
// The role classes of the client, the management server and the other roles are built on it.
//
// The object reads through the accessor of its KWPI_Base member. An operation that needs a valid
// role first checks that the machine's platform type bits hold the class type; when they do not,
// it gives its failure result (null, 0 or -1) without reading, and the last error code is
// 0x1400000B (or the base member's code when the bits are 0). Caches fill on first read and stay
// for the life of the object. Nothing throws; nothing is reported but the last error.
#include <cstdint>
#include <string>

#include "config/KWPI_Base.h"
#include "crypto/KWPassword.h"

class EvDebug;

class KWPI_PlatformBase {
public:
    // The roles; the numbers are also the platform type bits of the machine.
    enum KWPI_PlatformType {
        KWPI_PLATFORM_UNKNOWN = 0,
        KWPI_PLATFORM_NEXSERVE = 1,
        KWPI_PLATFORM_STOWHAND = 2,
        KWPI_PLATFORM_GLEANER = 4,
        // Always present beside KWPI_PLATFORM_NEXSERVE in the machine's bits.
        KWPI_PLATFORM_NEXSERVE_COMPANION = 8,
        KWPI_PLATFORM_NEXNET = 16,
        KWPI_PLATFORM_JEVRANOSDK = 128,
        KWPI_PLATFORM_RESERVED = 256,
    };

    // Install status values of a role (0: unknown or not installed).
    static const uint32_t INSTALL_ACTIVE = 1;
    static const uint32_t INSTALL_INACTIVE = 2;
    static const uint32_t INSTALL_FAILED = 3;

    // The class type from the machine: NexServe when its bits hold 1, else Gleaner (4), else
    // Stowhand (2), else 0.
    KWPI_PlatformBase();
    // That class type; 0 takes it from the machine.
    explicit KWPI_PlatformBase(KWPI_PlatformType type);
    // The role of the number; a number that is not a single role takes it from the machine.
    explicit KWPI_PlatformBase(unsigned long type);
    // As above; the base member's accessor keeps the module's debug log.
    KWPI_PlatformBase(KWPI_PlatformType type, EvDebug* debug);
    KWPI_PlatformBase(unsigned long type, EvDebug* debug);
    ~KWPI_PlatformBase();
    KWPI_PlatformBase(const KWPI_PlatformBase&) = delete;
    KWPI_PlatformBase& operator=(const KWPI_PlatformBase&) = delete;

    // Override unchecked (-1), install status 0, last error 0, and the class type (0: from the
    // machine's bits, read afresh). Returns 0.
    int initialize(KWPI_PlatformType type);
    // Focuses the accessor (also the base member's) on another instance: 1, or 0 for a null or
    // empty name. Values already kept stay.
    int setFocus(const char* name);

    // The number when it is one of 1, 2, 4, 8, 16, 128, 256, else 0.
    static unsigned long validatePIDPlatformType(unsigned long type);
    static unsigned long convertEnumToPIDPlatformType(KWPI_PlatformType type);
    static KWPI_PlatformType convertPIDToEnumPlatformType(unsigned long type);

    KWPI_PlatformType getKWPlatformType();
    KWPI_PlatformType getClassEnumPlatformType() const;
    unsigned long getClassPIDPlatformType() const;
    // The machine's bits through the base member.
    uint32_t getSystemKWPlatformType();
    // "Varizuzod" (1), "Stowhand" (2), "Gleaner" (4), else "UnKnown".
    const char* getPlatformTypeName(unsigned long type);
    const char* getPlatformTypeName(KWPI_PlatformType type);
    const char* getPlatformTypeName();

    // True when the machine's bits are not 0 and hold every bit of type.
    bool verifyCurrentPlatformType(KWPI_PlatformType type);
    // The machine lacks the class type.
    bool invalidKWPlatform();

    // Value "dHOME" of the role's section ("NexServe" for 1 and 8, "Stowhand", "Gleaner",
    // "NexNet"); null for other roles.
    const char* getHomeDirectory();
    // Whether a Stowhand or Gleaner role names its NexServe host ("sNSHOSTNAME" of its section):
    // 1 it does, 0 the value is missing (and for every other role), -1 invalid role or a failed
    // read. Kept in the object (an invalid role leaves what was kept).
    int checkVarizuzodOverride();
    // The kept override; checks again when unchecked or with refresh.
    int getVarIzuzodOverride(bool refresh);
    // Value "dCONFIGDIR" of "Stowhand" or "Gleaner"; null for other roles.
    const char* getConfigDirectoryBase();
    // Value "nINSTALL" of Machines/<client>/Stowhand (Stowhand role; client required), "Gleaner"
    // or "NexServe"; 0 when unknown. Kept once non-zero unless refresh is asked.
    uint32_t getInstallStatus(const char* client, bool refresh);
    // The status, read again, is not 0 and equals status.
    bool isInstallStatus(const char* client, unsigned long status);
    bool isInstallActive(const char* client);
    bool isInstallInactive(const char* client);
    bool isInstallFailed(const char* client);

    // The patch list text of an application type's package, through the role's accessor.
    const char* getPatchList(int applicationType);

    // Forwarded to the base member.
    const char* getBaseHomeDirectory();
    int getBaseHomeDirectory(char* buf, unsigned size);
    const char* getOrvantaDirectory();
    const char* getOrvantaDBPath();
    const char* getOrvantaTempDirectory();
    const char* getJobControlDirectory();
    const char* getVersion();
    const char* getBaseVersion();
    const char* getLogFilesDirectory();

    // The NexServe host name as the class role knows it (for a NexServe object its own section,
    // for a Stowhand or Gleaner object the role section, then "NexServe"), in the local NexCell
    // or the cell given. The first answer is kept for the life of the object, whatever cell a
    // later call names. Null for an invalid role, another class type or a missing name.
    const char* getVarIzuzodHostName(std::string cell);
    const char* getVarIzuzodHostName();
    // Copies of the local answer: 1 when it fits with its NUL, else 0 with buf untouched.
    int getVarIzuzodHostName(char* buf, int size);
    int getNexServeHostName(char* buf, unsigned int size);
    // The same for the NexServe client name.
    const char* getVarIzuzodClientName(std::string cell);
    const char* getVarIzuzodClientName();

    // The role's network password, read into the object's own member: null for an invalid role
    // or when none can be read.
    KWPassword* getNetworkPassword();
    // Sets the role's network password from a clear password (version 3) or a protected text.
    // 1 on success; 0 for an invalid role, a null text, a password that cannot be taken (last
    // error code: the password's), when no network password is stored yet, or when the write
    // fails (the old password is written back; 0x1400001F when that fails too). The member keeps
    // the old password.
    int setNetworkPassword(const char* text, bool isProtected);

    int32_t varIzuzodOverride;
    int32_t lastErrorCode;
    std::string lastErrorText;
    KWPlatformInfo* pInfo;

protected:
    KWPI_Base base;
    KWPI_Base* pBase;
    uint32_t installStatus;
    KWPI_PlatformType classPlatformType;
    std::string homeDirectory;
    std::string nsHostName;
    std::string nsClientName;
    std::string configDirectory;
    KWPassword networkPassword;

private:
    // The name through the accessor getter of the class role into cache.
    typedef int (KWPlatformInfo::*NameGetter)(char*, int, std::string);
    const char* getNexServeName(const std::string& cell, std::string& cache, NameGetter stowhand,
                                NameGetter gleaner, NameGetter nexServe);
    // "Stowhand" for class type 2, "Gleaner" for 4, else null.
    const char* roleSection() const;
};
