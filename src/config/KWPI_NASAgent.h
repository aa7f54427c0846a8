#pragma once
// The NAS agent (agent type 13, section "NAS") and the NAS clients of the instance: one key per
// client, "~NAS/Client List/NAS_<client>", holding "sCLIENTNAME" and "sHOSTNAME".
//
// Failures give false with the role's last error code and text (the accessor's, or only the text
// for invalid arguments); nasErrorText receives a copy of the text. A client name with a "." or
// ".." component is refused by the accessor (-1), so no name reaches outside the client list.
// Nothing is logged and nothing throws.
#include <string>

#include "config/KWPI_ApplicationAgentBase.h"

class EvDebug;

class KWPI_NASAgent : public KWPI_ApplicationAgentBase {
public:
    KWPI_NASAgent();
    // The accessor keeps the module's debug log.
    explicit KWPI_NASAgent(EvDebug* debug);
    ~KWPI_NASAgent();

    // Records the client and its host name (both required), overwriting what was there.
    bool configNASClient(const char* clientName, const char* hostName);
    // Deletes the client's key with everything below it.
    bool deConfigNASClient(const char* clientName);

    // The last error text of the last failed call of the two above.
    std::string nasErrorText;

private:
    bool invalidArgument(const char* text);
    bool accessorFailure();
};
