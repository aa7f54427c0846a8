// The UTF-16 text members of a typed message, which this platform never fills.
#include "messages/NNMessageBase.h"
#include "messages/XMLChstring.h"

void NNMessageBase::setLastErrorEnglishW(const XMLCh*, ...) {}

void NNMessageBase::setLastErrorEnglishStrW(const XMLChstring&) {}

const XMLCh* NNMessageBase::getLastErrorEnglishW() const
{
    return nullptr;
}

XMLChstring NNMessageBase::getLastErrorEnglishStrW() const
{
    return m_wsLastErrorEnglish != nullptr ? *m_wsLastErrorEnglish : XMLChstring();
}

const XMLCh* NNMessageBase::getSerializedXMLStringUTF16() const
{
    return nullptr;
}
