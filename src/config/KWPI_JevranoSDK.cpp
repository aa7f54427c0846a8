/*
 * Constructs the SDK role accessor, with or without a debug log; the destructor does nothing.
 */
#include "config/KWPI_JevranoSDK.h"

KWPI_JevranoSDK::KWPI_JevranoSDK() : KWPI_PlatformBase(KWPI_PLATFORM_JEVRANOSDK) {}

KWPI_JevranoSDK::KWPI_JevranoSDK(EvDebug* debug) : KWPI_PlatformBase(KWPI_PLATFORM_JEVRANOSDK, debug) {}

KWPI_JevranoSDK::~KWPI_JevranoSDK() {}
