// The RecallService peer as a program of its own, for tests and the demo that load the product
// library beside it.
//
// Usage: recallservice_peer --instance NAME [--code N] [--close] [--delay MS]
//                           [--report-service NAME] [--size BYTES] [--report FILE] [--commsd]
//                           [--echo] [--concurrent] [--mode-file FILE]
// Prints "port <IPv4 port>" once it listens (with --commsd, " commsd <port>" follows: this
// machine's communications daemon runs beside it and knows the service's port), appends each
// request it receives to the report file (lines appType=, dstFileName=, metaData=, error=), and
// ends when its standard input closes. --echo writes each request's own document (see
// RecallServicePeer.h), --concurrent serves many clients at once. --mode-file names a file read
// for each connection and each request; its first line, when there is one, sets how the peer
// behaves from then on, so that a test can make it fail differently from one recall to the next:
//   ok            as the other switches say
//   refuse        close each connection without answering its connection request
//   drop          close the connection after the request without a reply
//   late MS       reply MS milliseconds late
//   code N        reply with code N
//   hold FIFO     hold the reply until the test's end of FIFO closes
//   link TARGET   put a symbolic link to TARGET in the staging file's place, then reply
//   fifo          put a FIFO in the staging file's place, then reply
//   directory     put a directory in the staging file's place, then reply
//   malformed K   send a malformed reply of kind K and close: above-maximum, version, type,
//                 garbage, cut-short or lying-length (see RecallServicePeer.h)
//   garbage       answer each connection request with garbage and close
//   cut-challenge speak version 14 (challenge and response, no TLS) and cut the challenge short
//   short N       write only the first N bytes of the staging file, then reply with success
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>

#include "base/KWPI_Focus.h"
#include "peers/commsd/CommsdPeer.h"
#include "peers/recallservice/RecallServicePeer.h"

namespace {

int Usage()
{
    fprintf(stderr,
            "usage: recallservice_peer --instance NAME [--code N] [--close] [--delay MS] "
            "[--report-service NAME] [--size BYTES] [--report FILE] [--commsd] [--echo] [--concurrent] "
            "[--mode-file FILE]\n");
    return 2;
}

// The malformed reply of a mode file's name for it; None for a name it does not know.
recallpeer::MalformedReply MalformedReplyNamed(const std::string& name)
{
    using recallpeer::MalformedReply;
    static const std::pair<const char*, MalformedReply> kNames[] = {
        {"above-maximum", MalformedReply::AboveMaximum}, {"version", MalformedReply::UnknownVersion},
        {"type", MalformedReply::OtherType},             {"garbage", MalformedReply::Garbage},
        {"cut-short", MalformedReply::CutShort},         {"lying-length", MalformedReply::LyingLength},
    };
    for (const auto& entry : kNames) {
        if (name == entry.first)
            return entry.second;
    }
    return MalformedReply::None;
}

// Applies the mode file's first line to the options (see the usage above); a missing file or an
// unknown line leaves them as they are.
void ApplyMode(const std::string& path, recallpeer::Options& options)
{
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line))
        return;
    std::istringstream words(line);
    std::string mode;
    words >> mode;
    if (mode == "refuse") {
        options.refuseAttach = true;
    } else if (mode == "drop") {
        options.closeWithoutReply = true;
    } else if (mode == "late") {
        words >> options.replyDelayMs;
    } else if (mode == "code") {
        words >> options.code;
    } else if (mode == "hold") {
        words >> options.holdFifo;
    } else if (mode == "link") {
        options.stagingReplacement = recallpeer::StagingReplacement::Link;
        words >> options.stagingLinkTarget;
    } else if (mode == "fifo") {
        options.stagingReplacement = recallpeer::StagingReplacement::Fifo;
    } else if (mode == "directory") {
        options.stagingReplacement = recallpeer::StagingReplacement::Directory;
    } else if (mode == "malformed") {
        std::string kind;
        words >> kind;
        options.malformedReply = MalformedReplyNamed(kind);
    } else if (mode == "garbage") {
        options.garbageConnectionResponse = true;
    } else if (mode == "cut-challenge") {
        options.cutChallenge = true;
    } else if (mode == "short") {
        words >> options.stagingBytes;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    recallpeer::Options options;
    std::string instance;
    std::string report;
    bool commsd = false;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const bool hasValue = i + 1 < argc;
        if (option == "--close") {
            options.closeWithoutReply = true;
        } else if (option == "--commsd") {
            commsd = true;
        } else if (option == "--echo") {
            options.echo = true;
        } else if (option == "--concurrent") {
            options.concurrent = true;
        } else if (!hasValue) {
            return Usage();
        } else if (option == "--instance") {
            instance = argv[++i];
        } else if (option == "--code") {
            options.code = atoi(argv[++i]);
        } else if (option == "--delay") {
            options.replyDelayMs = atoi(argv[++i]);
        } else if (option == "--report-service") {
            options.reportedService = argv[++i];
        } else if (option == "--size") {
            options.stagingSize = strtoull(argv[++i], nullptr, 10);
        } else if (option == "--report") {
            report = argv[++i];
        } else if (option == "--mode-file") {
            const std::string modeFile = argv[++i];
            options.adjust = [modeFile](recallpeer::Options& current) { ApplyMode(modeFile, current); };
        } else {
            return Usage();
        }
    }
    if (instance.empty())
        return Usage();
    KWPI_Focus::setFocus(instance.c_str());
    if (!report.empty()) {
        options.onRequest = [report](const recallpeer::Request& request) {
            // Requests served at once are reported one whole block after another.
            static std::mutex reporting;
            std::lock_guard<std::mutex> hold(reporting);
            FILE* out = fopen(report.c_str(), "a");
            if (out == nullptr)
                return;
            fputs(recallpeer::RecallServicePeer::Describe(request).c_str(), out);
            fclose(out);
        };
    }

    recallpeer::RecallServicePeer peer(options);
    CJyError error = peer.Start();
    if (error.IsError()) {
        fprintf(stderr, "recallservice_peer: %s\n", error.AsString().c_str());
        printf("failed\n");
        return 1;
    }
    commsdpeer::CommsdPeer daemon;
    if (commsd) {
        daemon.SetPort(options.service, peer.Port());
        error = daemon.Start();
        if (error.IsError()) {
            fprintf(stderr, "recallservice_peer: %s\n", error.AsString().c_str());
            printf("failed\n");
            return 1;
        }
        printf("port %u commsd %u\n", static_cast<unsigned>(peer.Port().ipv4Port),
               static_cast<unsigned>(daemon.Port()));
    } else {
        printf("port %u\n", static_cast<unsigned>(peer.Port().ipv4Port));
    }
    fflush(stdout);
    // Until the test closes our input.
    char byte;
    while (read(STDIN_FILENO, &byte, 1) > 0) {
    }
    daemon.Stop();
    peer.Stop();
    return 0;
}
