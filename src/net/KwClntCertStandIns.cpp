#include "foundation/FXErrorUtil.h"
#include "net/KwClntCertIO.h"

// Stand-in: no link to the local service yet.
CJyError cccSendToKWD(const std::map<std::string, std::string>&, std::map<std::string, std::string>*)
{
    return FXErrorUtil::ErrorInt(FXLOC, 1, "The link to the local service is not available");
}
