/*
 * Reads and writes three numbers of the "Alert" section through pInfo, keeping each once read.
 * Getters go through cachedNumber, which treats a zero cache as unread. Setters go through
 * setField, which hands the cache word to KWPI_SetField. Both leave a failure's code in
 * lastErrorCode.
 */
#include "config/KWPI_Alert.h"

#include "config/KWPI_Fields.h"

KWPI_Alert::KWPI_Alert()
    : pInfo(&platformInfo), sectionName(nullptr), options(0), lowWaterMark(0), highWaterMark(0), lastErrorCode(0)
{
    initialize();
}

// pInfo always points at this object's own platformInfo, so a copied accessor would still point at
// the original's; copying is deleted.
KWPI_Alert::KWPI_Alert(EvDebug* debug)
    : platformInfo(debug), pInfo(&platformInfo), sectionName(nullptr), options(0), lowWaterMark(0), highWaterMark(0),
      lastErrorCode(0)
{
    initialize();
}

KWPI_Alert::~KWPI_Alert() {}

void KWPI_Alert::initialize()
{
    sectionName = "Alert";
    options = 0;
    lowWaterMark = 0;
    highWaterMark = 0;
    lastErrorCode = 0;
}

// Example: a stored LowWaterMark of 50 is read once and then served from the cache. A stored 0
// goes back to the field on every call.
unsigned long KWPI_Alert::cachedNumber(const char* name, bool refresh, unsigned long& cache)
{
    if (cache != 0 && !refresh)
        return cache;
    // A missing value reads as 0, which also leaves the cache unread.
    cache = KWPI_GetField(pInfo, sectionName, name, 0, lastErrorCode);
    return cache;
}

unsigned long KWPI_Alert::getLowWaterMark(bool refresh)
{
    return cachedNumber("LowWaterMark", refresh, lowWaterMark);
}

unsigned long KWPI_Alert::getHighWaterMark(bool refresh)
{
    return cachedNumber("HighWaterMark", refresh, highWaterMark);
}

unsigned long KWPI_Alert::getAlertOptions(bool refresh)
{
    return cachedNumber("Options", refresh, options);
}

unsigned long KWPI_Alert::setLowWaterMark(unsigned long value)
{
    return setField("LowWaterMark", value, &lowWaterMark);
}

unsigned long KWPI_Alert::setHighWaterMark(unsigned long value)
{
    return setField("HighWaterMark", value, &highWaterMark);
}

unsigned long KWPI_Alert::setAlertOptions(unsigned long value)
{
    return setField("Options", value, &options);
}

unsigned long KWPI_Alert::setField(const char* name, unsigned long value, unsigned long* word)
{
    return KWPI_SetField(pInfo, sectionName, name, value, word, lastErrorCode);
}
