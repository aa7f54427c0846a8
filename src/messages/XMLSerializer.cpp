#include "messages/XMLSerializer.h"

#include "messages/XMLDebug.h"

namespace {

const char* const kNoReader = "Reading XML is not available in this build";

}  // namespace

int XMLSerializer::unserialize(NNMessageBase&, const std::string&, bool)
{
    XMLDebug::getInstance().logError("XMLSerializer::unserialize", "[%s]", kNoReader);
    return 5;
}

NNMessageBase* XMLSerializer::unserialize(const std::string&, bool)
{
    XMLDebug::getInstance().logError("XMLSerializer::unserialize", "[%s]", kNoReader);
    return nullptr;
}

int XMLSerializer::unserialize(NNMessageBase&, const wchar_t*, bool, bool)
{
    XMLDebug::getInstance().logError("XMLSerializer::unserialize", "[%s]", kNoReader);
    return 5;
}
