#pragma once
// An application agent of a client of the instance. Inside the configuration classes an agent is
// known by its agent type (KWPI_ApplicationAgentType, 0 to 116), in the suite's messages by its
// AM type (1 to 1139). This class converts between the two, names each type, maps the agent type
// to the registry section where the agent keeps its settings, and reads the agent's install
// status on a client, its version and its home directory.
//
// Built on the client role (KWPI_NexClient). The section and the agent type are fixed at
// construction; the install status, version and home directory are kept from their first
// successful read until the object dies (only a refreshing status read reads again). A type
// without a section reads nothing: its status is 0 and its version and directory are null. A
// failed read leaves the accessor's code in the last error code. Nothing throws.
#include <cstdint>
#include <string>

#include "config/KWPI_NexClient.h"

class EvDebug;

class KWPI_ApplicationAgentBase : public KWPI_NexClient {
public:
    // The agent types; 0 is no agent, 115 and 116 stand for AM types 90 and 89.
    enum KWPI_ApplicationAgentType : int32_t {
        KWPI_AAT_UNKNOWN = 0,
        KWPI_AAT_FILESYSTEM = 1,
        KWPI_AAT_LAST_WITH_AM_TYPE = 114,
        KWPI_AAT_LAST = 116,
    };

    // Agent type 1.
    KWPI_ApplicationAgentBase();
    explicit KWPI_ApplicationAgentBase(KWPI_ApplicationAgentType type);
    KWPI_ApplicationAgentBase(KWPI_ApplicationAgentType type, EvDebug* debug);
    // The agent type of the AM type.
    explicit KWPI_ApplicationAgentBase(unsigned long amType);
    KWPI_ApplicationAgentBase(unsigned long amType, EvDebug* debug);
    ~KWPI_ApplicationAgentBase();

    // Section none, last error 0, version and status unread, the type, then setSectionName().
    void initialize(KWPI_ApplicationAgentType type);
    // The section of the agent type, unless one is set already; a type without one logs
    // "Unknown AgentType=<type>" to the process-wide debug log.
    void setSectionName();

    KWPI_ApplicationAgentType getClassEnumAAT() const;
    // The agent type of an AM type, 0 when it has none.
    static KWPI_ApplicationAgentType convertAMToEnumAAT(unsigned long amType);
    // The AM type of an agent type, 0 when it has none.
    static unsigned long convertEnumToAMAAT(KWPI_ApplicationAgentType type);
    unsigned long getClassAMAAT() const;
    // The English display name of an AM type (empty when it has none), in the object's buffer,
    // valid until the next call.
    const char* getAATName(unsigned long amType);
    const char* getAATName(KWPI_ApplicationAgentType type);
    const char* getAATName();

    // "nINSTALL" of Machines/<client>/<section>: 1 active, 2 inactive, 3 failed, 0 absent. A
    // non-zero status is kept unless refresh is asked.
    uint32_t getAgentInstallStatus(const char* client, bool refresh);
    // The agent is not installed on the client (a kept status answers without a read).
    bool invalidApplicationAgentType(const char* client);
    bool isAgentInstallStatus(const char* client, unsigned long status);
    bool isAgentInstallActive(const char* client);
    bool isAgentInstallInactive(const char* client);
    bool isAgentInstallFailed(const char* client);
    // "sVERSION" (at most 256 characters) and "dHOME" of the agent's section; null when the agent
    // is not installed on the client, the type has no section or the value cannot be read.
    const char* getAgentVersion(const char* client);
    const char* getAgentDirectory(const char* client);

protected:
    // The agent's registry section (a static text), null when the type has none.
    const char* sectionName;
    KWPI_ApplicationAgentType agentType;
    uint32_t agentInstallStatus;
    std::string agentDirectory;
    char agentVersion[257];
    char aatName[128];
};

// True for the application types of Unix file-system backup sets.
bool IsUnixFsBackupSetType(int type);
// The application type of this agent family: 29.
int GetAppType();
// Turns every "\" of path into "/" in place; the address of its terminating NUL (null for null).
char* pathconvert(char* path);
