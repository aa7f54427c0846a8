#pragma once
// The Exchange mailbox agent (agent type 6, section "MSExchangeMBAgent") with the time difference
// it allows for single-instance matching. Nothing throws.
#include <cstdint>

#include "config/KWPI_ApplicationAgentBase.h"

class EvDebug;

class KWPI_MSExchangeMBAgent : public KWPI_ApplicationAgentBase {
public:
    KWPI_MSExchangeMBAgent();
    // The accessor keeps the module's debug log.
    explicit KWPI_MSExchangeMBAgent(EvDebug* debug);
    ~KWPI_MSExchangeMBAgent();

    // "nSingleInstanceTimeDifference", kept while non-zero (a stored 0 is read on every call);
    // missing: 26, kept.
    uint32_t getSingleInstanceTimeDiff();
    // Writes the number without touching what the getter keeps: value, or 0 with the accessor's
    // code.
    uint32_t setSingleInstanceTimeDiff(unsigned long value);

    uint32_t singleInstanceTimeDiff;
};
