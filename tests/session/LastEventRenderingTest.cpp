// The last event handed to the owner of a session: copied into an event container, or rendered
// as the text a user reads.
#include "events/EvMessageContainer.h"
#include "session/SessionFixture.h"

// Each test builds its own session under the shared session fixture.
class LastEventRenderingTest : public kwtest::SessionFixture {};

TEST_F(LastEventRenderingTest, TheContainerIsCopiedOut)
{
    CKwNetwork session;
    // A detailed connect failure with four arguments; recording keeps only the generic twin
    // 0x0900005E with the host as its one argument.
    session.m_lastEvent.SetLastEvMsgContainer(0x09000010, "ssds", "", "hostA", 111, "Connection refused");
    // The container is filled with a stale id, drive and two arguments to show that copying out
    // overwrites it rather than merging into it.
    EvMessageContainer out;
    out.messageId = 7;
    out.entities.driveId = 3;
    const char stale[] = "stale";
    out.arguments.AddArgument(stale, 11);
    out.arguments.AddArgument(stale, 11);
    ASSERT_FALSE(session.GetLastEvMsgContainer(out).IsError());
    EXPECT_EQ(out.messageId, 0x0900005Eu);
    EXPECT_EQ(out.severity, 400u);
    EXPECT_EQ(out.entities.driveId, 0);
    EXPECT_EQ(out.entities.mediaId, 0);
    // Both stale arguments are gone: the copy replaces the list instead of appending to it.
    ASSERT_EQ(out.arguments.NoOfArgs(), 1);
    EXPECT_STREQ(out.arguments.data, "hostA");
}

TEST_F(LastEventRenderingTest, GenericTexts)
{
    CKwNetwork session;
    unsigned long id = 99;
    std::string text;
    // With nothing recorded, the id preset to 99 is overwritten with 0 and the text falls back to
    // a fixed phrase.
    ASSERT_FALSE(session.GetLastErrorGenericText(&id, text, 0).IsError());
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(text, "Unspecified error");

    struct Case {
        uint32_t recorded;
        unsigned long shown;
        const char* text;
    };
    // The internal error text names the session's remote host, so one is set.
    session.m_lastEvent.remoteHost = "hostA";
    const Case cases[] = {
        {0x09000010, 0x0900005E, "Unable to connect to remote machine [hostA].  Please check Network Connectivity."},
        {0x0900001F, 0x0900005C, "Timed out waiting for a response."},
        {0x09000001, 0x09000056,
         "Internal Error [150994945] in KWSession while communicating with remote host [hostA].  [Remote system "
         "[hostA]. Protocol version is invalid.]"},
    };
    for (const Case& c : cases) {
        // Only the connect mapping needs the four-argument format.
        if (c.recorded == 0x09000010)
            session.m_lastEvent.SetLastEvMsgContainer(c.recorded, "ssds", "", "hostA", 111, "refused");
        else
            session.m_lastEvent.SetLastEvMsgContainer(c.recorded, "ss", "", "hostA");
        ASSERT_FALSE(session.GetLastErrorGenericText(&id, text, 0).IsError());
        EXPECT_EQ(id, c.shown);
        EXPECT_EQ(text, c.text);
    }
    // A null id pointer is accepted, and the text is still rendered.
    ASSERT_FALSE(session.GetLastErrorGenericText(nullptr, text, 0).IsError());
    EXPECT_EQ(text, cases[2].text) << "rendering twice gives the same text";
}
