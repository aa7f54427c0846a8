// The RecallService peer as a program of its own, for tests and the demo that load the product
// library beside it.
//
// Usage: recallservice_peer --instance NAME [--code N] [--close] [--delay MS]
//                           [--report-service NAME] [--size BYTES] [--report FILE] [--commsd]
// Prints "port <IPv4 port>" once it listens (with --commsd, " commsd <port>" follows: this
// machine's communications daemon runs beside it and knows the service's port), appends each
// request it receives to the report file (lines appType=, dstFileName=, metaData=, error=), and
// ends when its standard input closes.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/KWPI_Focus.h"
#include "peers/commsd/CommsdPeer.h"
#include "peers/recallservice/RecallServicePeer.h"

namespace {

int Usage()
{
    fprintf(stderr,
            "usage: recallservice_peer --instance NAME [--code N] [--close] [--delay MS] "
            "[--report-service NAME] [--size BYTES] [--report FILE] [--commsd]\n");
    return 2;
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
        } else {
            return Usage();
        }
    }
    if (instance.empty())
        return Usage();
    KWPI_Focus::setFocus(instance.c_str());
    if (!report.empty()) {
        options.onRequest = [report](const recallpeer::Request& request) {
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
