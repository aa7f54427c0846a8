#pragma once
// The agent accessors: each fixes the agent type of one application agent and otherwise is the
// agent base. Each has a default constructor and one that hands the given debug log to the
// accessor.
#include "config/KWPI_ApplicationAgentBase.h"
#include "config/KWPI_FileSystemAgent.h"
#include "config/KWPI_MSExchangeMBAgent.h"
#include "config/KWPI_MSSharePointAgent.h"
#include "config/KWPI_MSSqlAgent.h"
#include "config/KWPI_NASAgent.h"

class EvDebug;

#define KWPI_DECLARE_AGENT(Name)                   \
    class Name : public KWPI_ApplicationAgentBase { \
    public:                                        \
        Name();                                    \
        explicit Name(EvDebug* debug);             \
        ~Name();                                   \
    }

// Agent type 1.
KWPI_DECLARE_AGENT(KWPI_Win2KFileSystemAgent);
// Agent type 33.
KWPI_DECLARE_AGENT(KWPI_WinXPFileSystemAgent);
// Agent type 34.
KWPI_DECLARE_AGENT(KWPI_WinXP64FileSystemAgent);
// Agent type 43.
KWPI_DECLARE_AGENT(KWPI_WinDOTNET32FileSystemAgent);
// Agent type 44.
KWPI_DECLARE_AGENT(KWPI_WinDOTNET64FileSystemAgent);
// Agent type 74.
KWPI_DECLARE_AGENT(KWPI_OnlineContentIndexingAgent);
// Agent type 25.
KWPI_DECLARE_AGENT(KWPI_ProxyHostAgent);
// Agent type 26.
KWPI_DECLARE_AGENT(KWPI_VivovirEXDBAgent);
// Agent type 27.
KWPI_DECLARE_AGENT(KWPI_VivovirEXMBAgent);
// Agent type 28.
KWPI_DECLARE_AGENT(KWPI_VivovirEX2KDBAgent);
// Agent type 29.
KWPI_DECLARE_AGENT(KWPI_VivovirEX2KMBAgent);
// Agent type 30.
KWPI_DECLARE_AGENT(KWPI_VivovirFSAgent);
// Agent type 10.
KWPI_DECLARE_AGENT(KWPI_NDSAgent);
// Agent type 2.
KWPI_DECLARE_AGENT(KWPI_LotusNotesDOCAgent);
// Agent type 53.
KWPI_DECLARE_AGENT(KWPI_UnixLotusNotesDOCAgent);
// Agent type 3.
KWPI_DECLARE_AGENT(KWPI_LotusNotesDBAgent);
// Agent type 51.
KWPI_DECLARE_AGENT(KWPI_UnixLotusNotesDBAgent);
// Agent type 102.
KWPI_DECLARE_AGENT(KWPI_UnixLotusNotes6DBAgent);
// Agent type 5.
KWPI_DECLARE_AGENT(KWPI_MSExchangeDBAgent);
// Agent type 64.
KWPI_DECLARE_AGENT(KWPI_MSWinFSDataMigratorAgent);
// Agent type 32.
KWPI_DECLARE_AGENT(KWPI_SANVolBkp);
// Agent type 73.
KWPI_DECLARE_AGENT(KWPI_FSImage);
// Agent type 35.
KWPI_DECLARE_AGENT(KWPI_MSExchangeMBPubFolderAgent);
// Agent type 45.
KWPI_DECLARE_AGENT(KWPI_MSExchange2KPubFolderAgent);
// Agent type 46.
KWPI_DECLARE_AGENT(KWPI_MSExchange2KDataMigratorAgent);
// Agent type 79.
KWPI_DECLARE_AGENT(KWPI_MSExchange2KDataArchiverAgent);
// Agent type 114.
KWPI_DECLARE_AGENT(KWPI_MSExchangeOnlineCIAgent);
// Agent type 39.
KWPI_DECLARE_AGENT(KWPI_GranularADAgent);
// Agent type 113.
KWPI_DECLARE_AGENT(KWPI_MSSharePointSRMAgent);
// Built from AM type 82 (agent type 95).
KWPI_DECLARE_AGENT(KWPI_MSExchangePubFolderDMAgent);

#undef KWPI_DECLARE_AGENT
