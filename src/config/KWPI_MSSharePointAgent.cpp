/*
 * Gives the two SharePoint agents, types 31 and 47, one shared reader of the staged-files switch.
 * The two readers differ only in the section name they pass to it.
 */
#include "config/KWPI_MSSharePointAgent.h"

namespace {

typedef KWPI_ApplicationAgentBase::KWPI_ApplicationAgentType AgentType;

// "bKEEPSTAGEDFILES" of section into cache; false when missing.
bool KeepStagedFiles(KWPlatformInfo* info, const char* section, uint32_t& cache)
{
    // When the value is missing, cache keeps its previous content and false is returned, so
    // keepStagedFiles may still show an older read.
    unsigned long value = 0;
    if (!info->getNumber(section, "bKEEPSTAGEDFILES", &value))
        return false;
    cache = static_cast<uint32_t>(value);
    // Any non-zero number counts as true, but only the low 32 bits decide: 4294967296 (2^32) reads
    // as 0 and false.
    return cache != 0;
}

}  // namespace

// Agent type 31 goes to the base; the document agent below uses 47.
KWPI_MSSharePointAgent::KWPI_MSSharePointAgent()
    : KWPI_ApplicationAgentBase(static_cast<AgentType>(31)), keepStagedFiles(0)
{
}

KWPI_MSSharePointAgent::KWPI_MSSharePointAgent(EvDebug* debug)
    : KWPI_ApplicationAgentBase(static_cast<AgentType>(31), debug), keepStagedFiles(0)
{
}

KWPI_MSSharePointAgent::~KWPI_MSSharePointAgent() {}

bool KWPI_MSSharePointAgent::isKeepStagedFiles()
{
    return KeepStagedFiles(pInfo, "MSSharePoint", keepStagedFiles);
}

KWPI_MSSharePointDocAgent::KWPI_MSSharePointDocAgent()
    : KWPI_ApplicationAgentBase(static_cast<AgentType>(47)), keepStagedFiles(0)
{
}

KWPI_MSSharePointDocAgent::KWPI_MSSharePointDocAgent(EvDebug* debug)
    : KWPI_ApplicationAgentBase(static_cast<AgentType>(47), debug), keepStagedFiles(0)
{
}

KWPI_MSSharePointDocAgent::~KWPI_MSSharePointDocAgent() {}

bool KWPI_MSSharePointDocAgent::isKeepStagedFiles()
{
    return KeepStagedFiles(pInfo, "MSSharepointDocAgent", keepStagedFiles);
}
