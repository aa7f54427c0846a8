#include "base/KwSocket.h"

#include <cstring>

#include "events/EvEvent.h"

struct hostent* _KW_gethostbyname_(const char* name, char* record, int raiseEvent)
{
    memset(record, 0, KW_HOSTENT_RECORD_SIZE);
    if (name == nullptr)
        return nullptr;
    struct hostent* entry = reinterpret_cast<struct hostent*>(record);
    struct hostent* result = nullptr;
    int hostError = 0;
    int rc = gethostbyname_r(name, entry, record + sizeof(struct hostent), KW_HOSTENT_DATA_SIZE, &result,
                             &hostError);
    if (rc == 0)
        return result;
    if (raiseEvent != 0 && name != nullptr) {
        EvEvent event;
        event.Debug("KW_gethostbynameU()",
                    "Failed to resolve host name \"%s\". Please make sure that the DNS settings are appropriate.",
                    name);
        event.addArgument(name, 11);
        event.MajorEvent(0x1000000C, 0, 0);
    }
    return nullptr;
}
