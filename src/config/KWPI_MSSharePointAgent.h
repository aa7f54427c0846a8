#pragma once
// The two SharePoint agents (agent types 31, section "MSSharePoint", and 47, section
// "MSSharepointDocAgent") with their switch "bKEEPSTAGEDFILES": whether staged files are kept.
// A missing value gives false and leaves the last error alone. Nothing throws.
#include <cstdint>

#include "config/KWPI_ApplicationAgentBase.h"

class EvDebug;

class KWPI_MSSharePointAgent : public KWPI_ApplicationAgentBase {
public:
    KWPI_MSSharePointAgent();
    // The accessor keeps the module's debug log.
    explicit KWPI_MSSharePointAgent(EvDebug* debug);
    ~KWPI_MSSharePointAgent();

    // Read on every call into keepStagedFiles.
    bool isKeepStagedFiles();

    uint32_t keepStagedFiles;
};

class KWPI_MSSharePointDocAgent : public KWPI_ApplicationAgentBase {
public:
    KWPI_MSSharePointDocAgent();
    // The accessor keeps the module's debug log.
    explicit KWPI_MSSharePointDocAgent(EvDebug* debug);
    ~KWPI_MSSharePointDocAgent();

    // Read on every call into keepStagedFiles.
    bool isKeepStagedFiles();

    uint32_t keepStagedFiles;
};
