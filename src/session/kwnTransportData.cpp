#include "session/kwnTransportData.h"

void kwnTransportPart::release()
{
    if (owned)
        delete[] block;
    block = nullptr;
    capacity = 0;
    validLength = 0;
}

kwnTransportData::kwnTransportData(bool headerOwned, bool dataOwned)
{
    header.owned = headerOwned;
    data.owned = dataOwned;
}

kwnTransportData::~kwnTransportData()
{
    data.release();
    header.release();
}
