// The TCP connection's incoming side shared by threads and at its edges: a receive that waits for
// the rest of a message gets it whatever readiness checks another thread runs meanwhile, through
// the back-end or through the session; a peek never reaches past the read-ahead buffer and leaves
// the stream whole; a connection on a descriptor above what descriptor sets hold waits and
// receives like any other.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/JyFdset.h"
#include "session/SessionPairFixture.h"

namespace receive_path_test {

constexpr uint32_t kRawType = 0x2A000001;
// Only releases a receive that hangs: the test then fails on what the receive reports.
constexpr int kHangGuardSeconds = 20;

class ReceivePathTest : public kwtest::SessionPairFixture {
protected:
    static std::string RawFrame(const std::string& body)
    {
        return HeaderBytes(kRawType, KWS_HDR_RAW, static_cast<uint32_t>(body.size())) + body;
    }

    static std::string Pattern(size_t length)
    {
        std::string bytes(length, '\0');
        for (size_t i = 0; i < length; ++i)
            bytes[i] = static_cast<char>(i * 131 + i / 251);
        return bytes;
    }
};

// A seed of its own for every run, printed so that a failing order can be played again
// (KW_RACE_SEED=N).
unsigned RaceSeed()
{
    const char* given = std::getenv("KW_RACE_SEED");
    const unsigned seed = given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10))
                                           : std::random_device()();
    std::cout << "race seed " << seed << " (KW_RACE_SEED=" << seed << " repeats it)" << std::endl;
    return seed;
}

// Each message is written in two parts, split at a random point and a random time apart, so that
// the receive keeps taking part of a message and waiting in the socket for the rest while the
// other thread checks for data in a loop, as a second receiving thread or a health poll does. The
// next message follows only once the receive has this one: no later byte can end a wait that
// missed the rest of a message.
TEST_F(ReceivePathTest, AReceiveGetsTheRestOfItsMessageWhileAnotherThreadChecksForData)
{
    struct Case {
        const char* name;
        // The receive's time-out: a limit, or none.
        int timeout;
        std::function<void(CKwNetwork&)> check;
    };
    const Case cases[] = {
        {"the connection's check, receive time-out 3", 3,
         [](CKwNetwork& session) {
             int waiting = 0;
             bool timedOut = false;
             (void)Backend(session).CheckDataWaiting(false, &waiting, 0, timedOut);
         }},
        {"the connection's check, no receive time-out", -1,
         [](CKwNetwork& session) {
             int waiting = 0;
             bool timedOut = false;
             (void)Backend(session).CheckDataWaiting(false, &waiting, 0, timedOut);
         }},
        {"the session's check, receive time-out 3", 3,
         [](CKwNetwork& session) {
             int waiting = 0;
             bool timedOut = false;
             (void)session.CheckDataWaiting(&waiting, 0, timedOut);
         }},
        {"the session's check, no receive time-out", -1,
         [](CKwNetwork& session) {
             int waiting = 0;
             bool timedOut = false;
             (void)session.CheckDataWaiting(&waiting, 0, timedOut);
         }},
    };
    constexpr int kMessages = 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned seed = RaceSeed();
        SCOPED_TRACE("race seed " + std::to_string(seed));
        std::mt19937 random(seed);
        Connect(false, true);
        b->m_state = CKwNetwork::ATTACHED;
        std::vector<std::string> bodies;
        std::vector<size_t> splits;
        std::vector<int> gaps;
        for (int i = 0; i < kMessages; ++i) {
            bodies.push_back("message " + std::to_string(i) + std::string(random() % 300, 'a' + i % 26));
            splits.push_back(1 + random() % (RawFrame(bodies.back()).size() - 1));
            gaps.push_back(500 + static_cast<int>(random() % 2500));
        }
        const int fd = m_a.GetDescriptor();
        std::atomic<bool> done(false);
        std::mutex mutex;
        std::condition_variable progressed;
        int received = 0;
        std::thread writer([&] {
            for (int i = 0; i < kMessages; ++i) {
                const std::string frame = RawFrame(bodies[i]);
                if (send(fd, frame.data(), splits[i], MSG_NOSIGNAL) != static_cast<ssize_t>(splits[i]))
                    return;
                std::this_thread::sleep_for(std::chrono::microseconds(gaps[i]));
                const size_t rest = frame.size() - splits[i];
                if (send(fd, frame.data() + splits[i], rest, MSG_NOSIGNAL) != static_cast<ssize_t>(rest))
                    return;
                std::unique_lock<std::mutex> lock(mutex);
                progressed.wait(lock, [&] { return done.load() || received > i; });
                if (done.load())
                    return;
            }
        });
        std::thread checker([&] {
            while (!done.load())
                c.check(*b);
        });
        // A receive that hangs with its message in the buffer is released by ending the peer's
        // side: it then fails on what it found.
        std::thread guard([&] {
            std::unique_lock<std::mutex> lock(mutex);
            int seen = -1;
            while (!done.load() && received != kMessages) {
                seen = received;
                if (!progressed.wait_for(lock, std::chrono::seconds(kHangGuardSeconds),
                                         [&] { return done.load() || received != seen; }))
                    ::shutdown(fd, SHUT_WR);
            }
        });
        for (int i = 0; i < kMessages; ++i) {
            unsigned long type = kRawType;
            kwsDatabuf_v2 in;
            bool abort = false;
            CJyError error = b->ReceiveXDRMessage(&type, &in, nullptr, 0, c.timeout, abort);
            if (error.IsError()) {
                ADD_FAILURE() << "message " << i << ": " << error.AsString();
                break;
            }
            if (std::string(in.getDataBuffer(), in.getValidLen()) != bodies[i]) {
                ADD_FAILURE() << "message " << i << " came as " << std::string(in.getDataBuffer(), in.getValidLen());
                break;
            }
            std::lock_guard<std::mutex> lock(mutex);
            ++received;
            progressed.notify_all();
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
            progressed.notify_all();
        }
        guard.join();
        checker.join();
        writer.join();
        EXPECT_EQ(Backend(*b).BufferedBytes(), 0);
        EndPair();
    }
}

// 60,000 bytes are in the buffer when 10 of them are received and a peek asks for 100,000: it is
// refused with its size, as is anything beyond the buffer, while a peek of the whole buffer
// fetches what it lacks (into the buffer with read-ahead granted, else looking at the socket
// without taking). The stream stays whole, with read-ahead granted or not.
TEST_F(ReceivePathTest, APeekNeverReachesPastTheBufferAndLeavesTheStreamWhole)
{
    const std::string bytes = Pattern(110000);
    for (bool readAhead : {false, true}) {
        SCOPED_TRACE(readAhead ? "read-ahead granted" : "no read-ahead");
        Connect(false, true);
        CSessionConnectionSocket& connection = Backend(*b);
        auto receive = [&](bool ahead, char* buffer, int length, int flags, bool& timedOut, int* received) {
            return ahead ? connection.ReceiveAhead(buffer, length, flags, 5, timedOut, received)
                         : connection.ReceiveBytes(buffer, length, flags, 5, timedOut, received, nullptr);
        };
        // A read with read-ahead granted takes all 60,000 into the buffer; then the peeks run with
        // read-ahead as the case has it.
        WriteRaw(m_a, bytes.substr(0, 60000));
        AwaitQueued(m_b, 60000);
        std::string in(110000, '\0');
        bool timedOut = false;
        int received = -1;
        ASSERT_FALSE(receive(true, &in[0], 10, 0, timedOut, &received).IsError());
        EXPECT_EQ(in.substr(0, 10), bytes.substr(0, 10));
        ASSERT_EQ(connection.BufferedBytes(), 59990);
        WriteRaw(m_a, bytes.substr(60000));
        AwaitQueued(m_b, 50000);

        CJyError error = receive(readAhead, &in[0], 100000, MSG_PEEK, timedOut, &received);
        ASSERT_TRUE(error.IsError());
        EXPECT_FALSE(timedOut);
        EXPECT_NE(error.AsString().find("A peek of 100000 bytes is more than the 65536 bytes"), std::string::npos)
            << error.AsString();
        EXPECT_EQ(connection.BufferedBytes(), 59990);

        const int whole = CSessionConnectionSocket::kInboxSize;
        ASSERT_FALSE(receive(readAhead, &in[0], whole, MSG_PEEK, timedOut, &received).IsError());
        EXPECT_EQ(received, whole);
        EXPECT_TRUE(in.substr(0, whole) == bytes.substr(10, whole)) << "the peek's bytes";
        EXPECT_EQ(connection.BufferedBytes(), readAhead ? whole : 59990);

        ASSERT_FALSE(receive(readAhead, &in[0], 109990, 0, timedOut, &received).IsError());
        EXPECT_EQ(received, 109990);
        EXPECT_TRUE(in.substr(0, 109990) == bytes.substr(10)) << "the stream after the peeks";
        EXPECT_EQ(connection.BufferedBytes(), 0);
        EXPECT_TRUE(NothingWaiting(m_b));
        EndPair();
    }
}

// A server that holds many descriptors gets numbers that descriptor sets cannot hold: a
// connection there polls, waits, receives and sees its peer go as any other.
TEST_F(ReceivePathTest, AConnectionOnADescriptorAboveTheDescriptorSetsWaitsAndReceives)
{
    const int high = (kwfdset_maxsock_get() > FD_SETSIZE ? kwfdset_maxsock_get() : FD_SETSIZE) + 16;
    rlimit found{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &found), 0);
    if (found.rlim_max != RLIM_INFINITY && found.rlim_max <= static_cast<rlim_t>(high))
        GTEST_SKIP() << "descriptors stop at " << found.rlim_max << " here, below " << high;
    rlimit raised = found;
    if (raised.rlim_cur != RLIM_INFINITY && raised.rlim_cur <= static_cast<rlim_t>(high))
        raised.rlim_cur = static_cast<rlim_t>(high) + 1;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);

    Connect(false, true);
    b->m_state = CKwNetwork::ATTACHED;
    ASSERT_EQ(dup2(m_b.GetDescriptor(), high), high);
    CJySocket far;
    far.AttachConnectedSocket(high);
    Backend(*b).SetConnectedSocket(far);
    m_b.Close();
    m_b = far;

    int waiting = -1;
    bool timedOut = false;
    CJyError error = b->CheckDataWaiting(&waiting, 0, timedOut);
    EXPECT_TRUE(timedOut) << error.AsString();
    EXPECT_NE(error.AsString().find("Timed out"), std::string::npos) << error.AsString();
    EXPECT_TRUE(b->IsConnectionGood());

    std::thread writer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        WriteRaw(m_a, RawFrame("to the high descriptor"));
    });
    unsigned long type = kRawType;
    kwsDatabuf_v2 in;
    bool abort = false;
    error = b->ReceiveXDRMessage(&type, &in, nullptr, 0, kwtest::kRawTimeout, abort);
    writer.join();
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ(std::string(in.getDataBuffer(), in.getValidLen()), "to the high descriptor");

    m_a.Close();
    EXPECT_FALSE(b->IsConnectionGood());
    EndPair();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &found), 0);
}

}  // namespace receive_path_test
