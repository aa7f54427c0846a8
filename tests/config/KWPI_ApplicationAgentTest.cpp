// Agent types, their AM types, names and sections, and what an agent reads of a client.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "ConfigTest.h"
#include "config/KWPI_ApplicationAgentBase.h"
#include "config/KWPI_ApplicationAgents.h"

namespace kwpi_application_agent_test {

typedef KWPI_ApplicationAgentBase Agent;
// AAT is the agent-type enum nested in the base class; Type below casts plain ints to it so the
// tests can pass values such as 115, 200 or -1.
typedef Agent::KWPI_ApplicationAgentType AAT;

const std::string kInstance = "Orvanta/Instance001/";

// The cast builds enum values that no enumerator names, which the unknown-type cases need.
AAT Type(int type)
{
    return static_cast<AAT>(type);
}

// Deriving from InstanceTest makes every agent read its sections under Orvanta/Instance001 in the
// test's own registry.
class AgentTest : public InstanceTest {
protected:
    // The number of "Unknown AgentType=<type>" lines the log caught.
    static int unknownLines(ScopedCapturingDebugLog& log, int type)
    {
        // Counts exact matches rather than checking for one, so a test can see a second line
        // appear after a later call.
        int count = 0;
        for (const CapturedLine& line : log->Lines()) {
            if (line.text == "Unknown AgentType=" + std::to_string(type))
                ++count;
        }
        return count;
    }
};

// The two conversions are not inverses: several AM types give one agent type (13 and 88 give 13,
// 46 and 78 give 47, 1000 and 1012 give 55), and unknown AM types such as 105 or 999 give 0.
TEST_F(AgentTest, TypeConversions)
{
    struct Case {
        unsigned long amType;
        int agentType;
    };
    for (const Case& c : {Case{90, 115}, Case{89, 116}, Case{13, 13}, Case{88, 13}, Case{46, 47}, Case{78, 47},
                          Case{1000, 55}, Case{1012, 55}, Case{1008, 65}, Case{1013, 65}, Case{105, 0}, Case{0, 0},
                          Case{82, 95}, Case{7, 2}, Case{1004, 38}, Case{999, 0}})
        EXPECT_EQ(Agent::convertAMToEnumAAT(c.amType), c.agentType) << c.amType;
    // Agent types 115, 116, 113, 117, 23 and -1 have no AM type and give 0, while 114 gives 105,
    // which the first table turns back into 0.
    for (const Case& c : {Case{0, 115}, Case{0, 116}, Case{105, 114}, Case{0, 113}, Case{0, 0}, Case{1, 1},
                          Case{0, 23}, Case{77, 102}, Case{0, 117}, Case{0, -1}})
        EXPECT_EQ(Agent::convertEnumToAMAAT(Type(c.agentType)), c.amType) << c.agentType;
    // Every agent type with an AM type of its own converts back to itself, save the two exceptions.
    for (int type = 1; type <= 114; ++type) {
        unsigned long am = Agent::convertEnumToAMAAT(Type(type));
        // A 0 means the type has no AM type to convert back, and 114 is skipped because its AM
        // type 105 converts to 0, not 114.
        if (am != 0 && type != 114) {
            EXPECT_EQ(Agent::convertAMToEnumAAT(am), type) << type;
        }
    }
}

TEST_F(AgentTest, DisplayNames)
{
    Agent agent;
    struct Case {
        unsigned long amType;
        const char* name;
    };
    // Names come back as stored, double space included; unknown AM types such as 1006, 0 and 5000
    // give an empty string rather than null.
    for (const Case& c : {Case{90, "Domino Mailbox Archiver"}, Case{89, "SharePoint Archiver"},
                          Case{88, "Network Area Storage"}, Case{1, "File System"}, Case{1070, "Desktop Search Server"},
                          Case{120, "SharePoint Search  Connector"}, Case{600, "Deprecated message."},
                          Case{1006, ""}, Case{0, ""}, Case{5000, ""}, Case{10, "Novell Directory Services"}})
        EXPECT_STREQ(agent.getAATName(c.amType), c.name) << c.amType;
    // The enum overload finds a name for 114 even though its AM type 105 has none.
    EXPECT_STREQ(agent.getAATName(Type(114)), "Content Indexing For Exchange Mailbox");
    // Without an argument the name is that of the agent's own type, here the file-system type of
    // the default constructor.
    EXPECT_STREQ(agent.getAATName(), "File System");
    EXPECT_STREQ(KWPI_NDSAgent().getAATName(), "Novell Directory Services");
    EXPECT_STREQ(KWPI_ProxyHostAgent().getAATName(), "Proxy Host");
}

TEST_F(AgentTest, SectionsAndUnknownTypes)
{
    // The version is read from the agent's section, the install flag from
    // Machines/<client>/<section>.
    put(kInstance + "NAS", "sVERSION", "11.2");
    put(kInstance + "Machines/c1/NAS", "nINSTALL", "1");
    // AM types 13 and 88 build the same agent, whose section is "NAS".
    for (unsigned long am : {13ul, 88ul}) {
        // The unsigned long constructor takes an AM type; 88 is brought to type 13, so both agents
        // use the NAS section.
        Agent nas(am);
        EXPECT_EQ(nas.getClassEnumAAT(), 13);
        EXPECT_EQ(nas.getClassAMAAT(), 13ul);
        EXPECT_STREQ(nas.getAgentVersion("c1"), "11.2") << am;
    }
    EXPECT_STREQ(KWPI_NASAgent().getAgentVersion("c1"), "11.2");

    // For each type without a section the constructor logs once and every getter answers 0, "" or
    // null.
    for (int type : {0, 115, 116, 200}) {
        ScopedCapturingDebugLog log;
        Agent unknown(Type(type));
        EXPECT_EQ(unknownLines(log, type), 1) << type;
        EXPECT_EQ(unknown.getClassAMAAT(), 0ul);
        EXPECT_STREQ(unknown.getAATName(), "");
        EXPECT_EQ(unknown.getAgentVersion("c1"), nullptr);
        EXPECT_EQ(unknown.getAgentDirectory("c1"), nullptr);
        unknown.setSectionName();
        EXPECT_EQ(unknownLines(log, type), 2) << "each call without a section logs";
    }

    // Types 10 and 25 have names but no section, so nothing is ever installed.
    put(kInstance + "Machines/c1/ProxyHost", "nINSTALL", "1");
    // The casts give the initializer list one element type, Agent*.
    for (Agent* agent : {static_cast<Agent*>(new KWPI_NDSAgent()), static_cast<Agent*>(new KWPI_ProxyHostAgent())}) {
        // The ProxyHost flag written above is ignored, since the agent has no section to look it
        // up under.
        EXPECT_EQ(agent->getAgentInstallStatus("c1", true), 0u);
        EXPECT_TRUE(agent->invalidApplicationAgentType("c1"));
        delete agent;
    }
}

TEST_F(AgentTest, ASecondSectionCallKeepsTheFirst)
{
    put(kInstance + "Machines/c1/FileSystemAgent", "nINSTALL", "1");
    put(kInstance + "FileSystemAgent", "dHOME", "/opt/fs");
    // The constructor has already chosen the FileSystemAgent section, so the explicit
    // setSectionName call keeps it and the directory is read from there.
    KWPI_WinXPFileSystemAgent fs;
    fs.setSectionName();
    EXPECT_STREQ(fs.getAgentDirectory("c1"), "/opt/fs");
    EXPECT_EQ(fs.getClassEnumAAT(), 33);
    // The file-share archiver for filers has a section no other type uses.
    put(kInstance + "Machines/c1/FileShareArchiverForFilers", "nINSTALL", "2");
    // Agent 73 reads its own section, and the stored install status 2 counts as inactive.
    EXPECT_TRUE(Agent(73ul).isAgentInstallInactive("c1"));
}

TEST_F(AgentTest, InstallStatusVersionAndDirectory)
{
    const std::string key = kInstance + "Machines/c1/LotusNotesDBAgent";
    KWPI_UnixLotusNotesDBAgent notes;
    // With no install key the status is 0 and lastErrorCode is -2.
    EXPECT_EQ(notes.getAgentInstallStatus("c1", false), 0u);
    EXPECT_EQ(notes.lastErrorCode, -2);
    EXPECT_EQ(notes.getAgentInstallStatus(nullptr, true), 0u);
    EXPECT_EQ(notes.getAgentVersion("c1"), nullptr);

    put(key, "nINSTALL", "1");
    // The status read here is kept: with false a later call returns it unread, while true reads
    // the store again and picks up 3, the failed status.
    EXPECT_EQ(notes.getAgentInstallStatus("c1", false), 1u);
    put(key, "nINSTALL", "3");
    EXPECT_EQ(notes.getAgentInstallStatus("c1", false), 1u) << "kept";
    EXPECT_TRUE(notes.isAgentInstallActive("c1"));
    EXPECT_EQ(notes.getAgentInstallStatus("c1", true), 3u);
    EXPECT_TRUE(notes.isAgentInstallFailed("c1"));
    // Client c2 has no key, yet the kept status of c1 decides the answer.
    EXPECT_FALSE(notes.invalidApplicationAgentType("c2")) << "a kept status answers for any client";

    EXPECT_EQ(notes.getAgentVersion("c1"), nullptr);
    EXPECT_EQ(notes.lastErrorCode, -2) << "no section key yet";
    EXPECT_EQ(notes.getAgentDirectory("c1"), nullptr);
    put(kInstance + "LotusNotesDBAgent", "sVERSION", "8.5");
    put(kInstance + "LotusNotesDBAgent", "dHOME", "/opt/ln");
    EXPECT_STREQ(notes.getAgentVersion("c1"), "8.5");
    EXPECT_STREQ(notes.getAgentDirectory("c1"), "/opt/ln");
    put(kInstance + "LotusNotesDBAgent", "sVERSION", "9");
    // Once a version has been read it is kept, so the rewritten 9 is not seen.
    EXPECT_STREQ(notes.getAgentVersion("c1"), "8.5") << "kept";

    put(kInstance + "LotusNotesDBAgent", "sVERSION", std::string(256, 'v'));
    // A fresh agent is needed because the first one would return its kept 8.5.
    EXPECT_EQ(KWPI_UnixLotusNotesDBAgent().getAgentVersion("c1"), nullptr) << "256 characters do not fit";
}

TEST_F(AgentTest, SubclassesAndFreeFunctions)
{
    struct Case {
        Agent* agent;
        int type;
    };
    // Both constructors of the public-folder agent, with and without an argument, give type 95.
    for (const Case& c : {Case{new KWPI_MSExchangePubFolderDMAgent(), 95}, Case{new KWPI_MSExchangeOnlineCIAgent(), 114},
                          Case{new KWPI_MSSharePointSRMAgent(nullptr), 113}, Case{new KWPI_FSImage(nullptr), 73},
                          Case{new KWPI_MSExchangePubFolderDMAgent(nullptr), 95}, Case{new KWPI_GranularADAgent(), 39}}) {
        EXPECT_EQ(c.agent->getClassEnumAAT(), c.type);
        EXPECT_EQ(c.agent->getClassPIDPlatformType(), 4ul) << "the client role";
        delete c.agent;
    }

    // Types 1, 11, 29, 41, 58 and 106 count as Unix file-system backup-set types; 0, 2, 13, 90,
    // 107 and -1 do not.
    for (int type : {1, 11, 29, 41, 58, 106})
        EXPECT_TRUE(IsUnixFsBackupSetType(type)) << type;
    for (int type : {0, 2, 13, 90, 107, -1})
        EXPECT_FALSE(IsUnixFsBackupSetType(type)) << type;
    EXPECT_EQ(GetAppType(), 29);

    char empty[] = "";
    // For an empty string the returned end pointer is the string's own start.
    EXPECT_EQ(pathconvert(empty), empty);
    // Each backslash becomes a slash in place, so a double backslash turns into two slashes, and
    // the return value points at the terminating null.
    char path[] = "a\\b\\\\c/d";
    EXPECT_EQ(pathconvert(path), path + strlen(path));
    EXPECT_STREQ(path, "a/b//c/d");
}

}  // namespace kwpi_application_agent_test
