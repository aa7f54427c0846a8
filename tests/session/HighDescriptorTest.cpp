// The TCP back-end on a descriptor beyond the 8,192 of a descriptor set: a message that has to wait
// for room on the way out arrives whole, sent either way the session sends, and bytes come in.
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/HighDescriptors.h"
#include "session/CSessionConnectionSocket.h"
#include "session/SessionPairFixture.h"

namespace high_descriptor_test {

using HighDescriptorTest = kwtest::SessionPairFixture;

// A message of bytes that tell where they stand in it.
std::vector<char> Pattern(size_t size)
{
    std::vector<char> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 13 + i / 4096) & 0xFF);
    return bytes;
}

TEST_F(HighDescriptorTest, AMessageThatWaitsForRoomArrivesWhole)
{
    kwtest::HighDescriptors high;
    if (!high.WhyNot().empty())
        GTEST_SKIP() << high.WhyNot();
    const std::vector<char> message = Pattern(8 * 1024 * 1024);
    for (const bool inParts : {false, true}) {
        SCOPED_TRACE(inParts ? "SendParts" : "SendBytes");
        Connect(false, false);
        m_b.AttachConnectedSocket(high.MoveUp(m_b.GetDescriptor()));
        ASSERT_GE(m_b.GetDescriptor(), kwtest::kHighDescriptor);
        CSessionConnectionSocket connection(m_b);
        m_b.Clear();

        // The peer starts reading only after a pause, when the sender has filled the socket.
        std::vector<char> arrived;
        std::thread reader([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            m_a.SetToBlocking();
            char buf[65536];
            while (arrived.size() < message.size()) {
                const ssize_t got = recv(m_a.GetDescriptor(), buf, sizeof buf, 0);
                if (got <= 0)
                    break;
                arrived.insert(arrived.end(), buf, buf + got);
            }
        });
        std::vector<char> copy = message;
        bool timedOut = true;
        CJyError error;
        if (inParts) {
            const SessionSendPart parts[] = {{copy.data(), 24, 0x2000},
                                             {copy.data() + 24, static_cast<int>(copy.size()) - 24, 0x40000}};
            error = connection.SendParts(parts, 2, 10, timedOut);
        } else {
            error = connection.SendBytes(copy.data(), static_cast<int>(copy.size()), 0, 10, timedOut, nullptr);
        }
        if (error.IsError())
            (void)connection.Disconnect();
        reader.join();
        EXPECT_FALSE(error.IsError()) << error.AsString();
        EXPECT_FALSE(timedOut);
        EXPECT_TRUE(arrived == message) << arrived.size() << " bytes arrived";

        // And the way in.
        WriteRaw(m_a, "back");
        char got[4] = {};
        int received = 0;
        error = connection.ReceiveBytes(got, 4, 0, kwtest::kRawTimeout, timedOut, &received, nullptr);
        EXPECT_FALSE(error.IsError()) << error.AsString();
        EXPECT_EQ(std::string(got, 4), "back");
        EndPair();
    }
}

}  // namespace high_descriptor_test
