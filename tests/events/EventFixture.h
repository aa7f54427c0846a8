#pragma once
// A focused instance of the event tests' own: its registry (a management server whose event
// manager is 127.0.0.1 and whose client name is "server1", with direct connections), a base home
// directory, the event sender's process-wide state reset, and connected socket pairs.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/KwRegKey.h"
#include "common/CapturingDebugLog.h"
#include "common/OwnRegistry.h"
#include "common/TempFolder.h"
#include "base/KWPI_Focus.h"
#include "crypto/KwcKeySettings.h"
#include "events/EvEvent.h"
#include "events/EvSocket.h"
#include "net/JySocket.h"

struct EvItem {
    uint32_t type;
    uint32_t size;
    std::vector<unsigned char> data;
};

// One received message, in host order.
struct EvFrame {
    unsigned long type = 0;
    std::vector<unsigned char> body;

    uint32_t word(size_t at) const
    {
        uint32_t value = 0;
        memcpy(&value, body.data() + at, sizeof value);
        return value;
    }
    long long job() const
    {
        int64_t value = 0;
        memcpy(&value, body.data(), sizeof value);
        return value;
    }
    uint32_t kind() const { return word(8); }
    std::vector<EvItem> items() const
    {
        std::vector<EvItem> list;
        size_t at = 16;
        for (uint32_t i = 0; i < word(12) && at + 8 <= body.size(); ++i) {
            EvItem item{word(at), word(at + 4), {}};
            item.data.assign(body.begin() + static_cast<long>(at + 8),
                             body.begin() + static_cast<long>(std::min(body.size(), at + 8 + item.size)));
            list.push_back(item);
            at += 8 + item.size;
        }
        return list;
    }
};

class EventTest : public testing::Test {
protected:
    static constexpr const char* kInstance = "Instance001";

    void SetUp() override
    {
        EvEvent::resetForTesting();
        EvSocket::resetDecodeDataForTesting();
        EvSocket::setSocketTimeout(0);
        KwcKeySettings::resetForTest();
        unsetenv("KWREG");
        regRoot = dir.path() + "/reg";
        kwtest::UseOwnRegistry(regRoot);
        home = dir.path() + "/home";
        std::filesystem::create_directories(home);
        KWPI_Focus::setFocus(kInstance);
        put("Base", "dBASEHOME", home);
        put("Base", "nPLATTYPE", "1");
        put("NexServe", "sNSHOSTNAME", "127.0.0.1");
        put("NexServe", "sNSCLIENTNAME", "server1");
        put("Firewall", "nCLNT_FORCE_TUNNEL", "0");
        put("Firewall", "nCLNT_AUTO_TUNNEL", "0");
    }
    void TearDown() override
    {
        for (CJySocket& socket : sockets)
            socket.Close();
        EvEvent::resetForTesting();
        EvSocket::setSocketTimeout(0);
        KwcKeySettings::resetForTest();
        KWPI_Focus::resetForTest();
    }

    // Writes one value of a section of the instance.
    void put(const std::string& section, const std::string& name, const std::string& value)
    {
        KwRegKey key(true);
        key.open((std::string("Orvanta/") + kInstance + "/" + section).c_str(), false);
        key.setValue(name.c_str(), value.c_str());
    }

    // Two connected blocking sockets over loopback, closed after the test.
    void pair(CJySocket& a, CJySocket& b)
    {
        ASSERT_FALSE(CJySocket::CreateSocketPair(&a, &b).IsError());
        a.SetToBlocking();
        b.SetToBlocking();
        sockets.push_back(a);
        sockets.push_back(b);
    }

    // Closes a socket of pair() at once, with an abortive close (a reset) when reset is set.
    void closeNow(CJySocket& socket, bool reset)
    {
        if (reset) {
            struct linger abort = {1, 0};
            socket.SetSockOpt(SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&abort), sizeof abort);
        }
        sockets.erase(std::remove(sockets.begin(), sockets.end(), socket), sockets.end());
        socket.Close();
    }
    // A second descriptor of socket, closed after the test unless the code under test closes it
    // (forget() it then).
    CJySocket duplicate(const CJySocket& socket)
    {
        CJySocket copy;
        copy.AttachConnectedSocket(dup(socket.GetDescriptor()));
        sockets.push_back(copy);
        return copy;
    }
    void forget(int descriptor)
    {
        sockets.erase(std::remove_if(sockets.begin(), sockets.end(),
                                     [descriptor](const CJySocket& s) { return s.GetDescriptor() == descriptor; }),
                      sockets.end());
    }

    // Bytes waiting on the socket (without reading them).
    static int pending(const CJySocket& socket)
    {
        unsigned n = 0;
        CJySocket copy = socket;
        copy.GetReadQueueLen(&n);
        copy.Clear();
        return static_cast<int>(n);
    }

    // Reads exactly n raw bytes.
    static std::vector<unsigned char> readRaw(const CJySocket& socket, size_t n)
    {
        std::vector<unsigned char> bytes(n);
        int got = 0;
        int timedOut = 0;
        socket.RecvWithTimeout(bytes.data(), static_cast<int>(n), 120, &timedOut, 0, &got);
        bytes.resize(static_cast<size_t>(std::max(got, 0)));
        return bytes;
    }

    // Whether a captured line's text contains text.
    static bool logged(CapturingDebugLog& log, const std::string& text)
    {
        for (const CapturedLine& line : log.Lines()) {
            if (line.text.find(text) != std::string::npos)
                return true;
        }
        return false;
    }

    // Every message waiting on socket, decoded.
    static std::vector<EvFrame> framesOn(const CJySocket& socket)
    {
        std::vector<EvFrame> list;
        EvSocket receiver;
        while (pending(socket) > 0) {
            EvFrame frame;
            frame.body.resize(EvSocket::kMaxBody);
            unsigned long length = frame.body.size();
            if (!receiver.receiveMessage(socket, &frame.type, frame.body.data(), &length))
                break;
            frame.body.resize(length);
            list.push_back(frame);
        }
        return list;
    }


    kwtest::TempFolder dir;
    std::string regRoot;
    std::string home;
    std::vector<CJySocket> sockets;
};
