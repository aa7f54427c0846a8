/*
 * Defines the agent accessors. Each class's two constructors pass one fixed argument to the agent
 * base, which sets the section and state from it, and the destructors add nothing to the base's.
 * The debug-log constructor passes the given log on, and the default one calls the base without a
 * log. Every class but the last passes an agent type; the last passes an AM type and so reaches
 * the base's AM-type constructors.
 */
#include "config/KWPI_ApplicationAgents.h"

namespace {

// A short name for the base's agent-type enum, used by the casts in the definitions below.
typedef KWPI_ApplicationAgentBase::KWPI_ApplicationAgentType AgentType;

}  // namespace

// base is pasted unchanged into both base-class initialisers, so its type alone decides which base
// overload runs.
#define KWPI_DEFINE_AGENT(Name, base)                      \
    Name::Name() : KWPI_ApplicationAgentBase(base) {}             \
    Name::Name(EvDebug* debug) : KWPI_ApplicationAgentBase(base, debug) {} \
    Name::~Name() {}

// The cast matters. An int literal does not convert to the enum implicitly but does convert to
// unsigned long, so without the cast the number would pick the AM-type constructor and be read as
// an AM type.
KWPI_DEFINE_AGENT(KWPI_Win2KFileSystemAgent, static_cast<AgentType>(1))
KWPI_DEFINE_AGENT(KWPI_WinXPFileSystemAgent, static_cast<AgentType>(33))
KWPI_DEFINE_AGENT(KWPI_WinXP64FileSystemAgent, static_cast<AgentType>(34))
KWPI_DEFINE_AGENT(KWPI_WinDOTNET32FileSystemAgent, static_cast<AgentType>(43))
KWPI_DEFINE_AGENT(KWPI_WinDOTNET64FileSystemAgent, static_cast<AgentType>(44))
KWPI_DEFINE_AGENT(KWPI_OnlineContentIndexingAgent, static_cast<AgentType>(74))
KWPI_DEFINE_AGENT(KWPI_ProxyHostAgent, static_cast<AgentType>(25))
KWPI_DEFINE_AGENT(KWPI_VivovirEXDBAgent, static_cast<AgentType>(26))
KWPI_DEFINE_AGENT(KWPI_VivovirEXMBAgent, static_cast<AgentType>(27))
KWPI_DEFINE_AGENT(KWPI_VivovirEX2KDBAgent, static_cast<AgentType>(28))
KWPI_DEFINE_AGENT(KWPI_VivovirEX2KMBAgent, static_cast<AgentType>(29))
KWPI_DEFINE_AGENT(KWPI_VivovirFSAgent, static_cast<AgentType>(30))
KWPI_DEFINE_AGENT(KWPI_NDSAgent, static_cast<AgentType>(10))
KWPI_DEFINE_AGENT(KWPI_LotusNotesDOCAgent, static_cast<AgentType>(2))
KWPI_DEFINE_AGENT(KWPI_UnixLotusNotesDOCAgent, static_cast<AgentType>(53))
KWPI_DEFINE_AGENT(KWPI_LotusNotesDBAgent, static_cast<AgentType>(3))
KWPI_DEFINE_AGENT(KWPI_UnixLotusNotesDBAgent, static_cast<AgentType>(51))
KWPI_DEFINE_AGENT(KWPI_UnixLotusNotes6DBAgent, static_cast<AgentType>(102))
KWPI_DEFINE_AGENT(KWPI_MSExchangeDBAgent, static_cast<AgentType>(5))
KWPI_DEFINE_AGENT(KWPI_MSWinFSDataMigratorAgent, static_cast<AgentType>(64))
KWPI_DEFINE_AGENT(KWPI_SANVolBkp, static_cast<AgentType>(32))
KWPI_DEFINE_AGENT(KWPI_FSImage, static_cast<AgentType>(73))
KWPI_DEFINE_AGENT(KWPI_MSExchangeMBPubFolderAgent, static_cast<AgentType>(35))
KWPI_DEFINE_AGENT(KWPI_MSExchange2KPubFolderAgent, static_cast<AgentType>(45))
KWPI_DEFINE_AGENT(KWPI_MSExchange2KDataMigratorAgent, static_cast<AgentType>(46))
KWPI_DEFINE_AGENT(KWPI_MSExchange2KDataArchiverAgent, static_cast<AgentType>(79))
KWPI_DEFINE_AGENT(KWPI_MSExchangeOnlineCIAgent, static_cast<AgentType>(114))
KWPI_DEFINE_AGENT(KWPI_GranularADAgent, static_cast<AgentType>(39))
KWPI_DEFINE_AGENT(KWPI_MSSharePointSRMAgent, static_cast<AgentType>(113))
// The Exchange public folder archiver is known by its AM type.
KWPI_DEFINE_AGENT(KWPI_MSExchangePubFolderDMAgent, 82ul)
