#pragma once
// The instance of FirewallInstanceTest with the tunnel-daemon test peer as its daemon: the peer
// publishes its ports in the instance and records every command, greeting and connection end;
// the debug log is captured.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FirewallRegistryFixture.h"
#include "common/CapturingDebugLog.h"
#include "common/KwfwdPeer.h"

class FirewallPeerTest : public FirewallInstanceTest {
protected:
    // One line of the peer's record: the command's body in hexadecimal and its rendering.
    struct Recorded {
        std::string hex;
        std::string text;
    };

    // Starts a new peer with options (the previous one ends) and a record of its own.
    void start(std::vector<std::string> options = {})
    {
        record = folder / ("record" + std::to_string(++peers) + ".txt");
        const std::vector<std::string> common{"--record", record, "--record-sessions", "1", "--regroot", dir.path(),
                                              "--instance", "Instance001"};
        options.insert(options.end(), common.begin(), common.end());
        peer.reset(new kwtest::KwfwdPeer(options));
        ASSERT_TRUE(peer->ready());
    }
    std::vector<Recorded> recorded() const
    {
        std::vector<Recorded> lines;
        std::ifstream in(record);
        for (std::string line; std::getline(in, line);) {
            const std::string::size_type tab = line.find('\t');
            lines.push_back({line.substr(0, tab), line.substr(tab + 1)});
        }
        return lines;
    }
    // The renderings of the record.
    std::vector<std::string> texts() const
    {
        std::vector<std::string> found;
        for (const Recorded& line : recorded())
            found.push_back(line.text);
        return found;
    }
    // The renderings once the record holds count "CLOSED" lines (waiting at most 120 s, a guard
    // against a hang only).
    std::vector<std::string> afterClosed(size_t count) const
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (;;) {
            std::vector<std::string> found = texts();
            size_t closed = 0;
            for (const std::string& text : found)
                closed += text == "CLOSED" ? 1 : 0;
            if (closed >= count || std::chrono::steady_clock::now() > until)
                return found;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Whether a captured line from the from-th on holds text.
    bool logged(const std::string& text, size_t from = 0)
    {
        const std::vector<CapturedLine> lines = log.Lines();
        for (size_t i = from; i < lines.size(); ++i) {
            if (lines[i].text.find(text) != std::string::npos)
                return true;
        }
        return false;
    }

    CapturingDebugLog log{10};
    std::unique_ptr<kwtest::KwfwdPeer> peer;
    std::string record;
    int peers = 0;
};
