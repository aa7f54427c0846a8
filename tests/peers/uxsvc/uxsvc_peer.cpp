// uxsvc_peer: a service program for the service-table tests.
//
//     uxsvc_peer REGROOT MODE [FILE [DELAY_MS]]
//
// REGROOT is the registry root prefix of the test; the instance comes from the environment
// (ORVANTA_INST), the service name from UXSERVICE_NAME. Modes:
//   checkin   checks in, then waits; on SIGTERM it waits DELAY_MS, appends the service name and
//             a newline to FILE (when given) and exits 0
//   stubborn  ignores SIGTERM, checks in and waits until it is killed
//   env       writes UXSERVICE_NAME, ORVANTA_VM and ORVANTA_INST, one a line, to FILE and exits
//   exit      exits 0 at once
// A failed check-in exits 2. Under LeakSanitizer the checkin and stubborn modes run the leak check
// before they check in, and none at exit.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/KwNamedSyncStaticStorage.h"
#include "base/KWPI_Focus.h"
#include "common/LeakCheck.h"
#include "process/UXService.h"

namespace {

void append(const char* file, const std::string& text)
{
    int fd = open(file, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0)
        return;
    (void)!write(fd, text.data(), text.size());
    close(fd);
}

std::string env(const char* name)
{
    const char* value = getenv(name);
    return value != nullptr ? value : "(unset)";
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: uxsvc_peer REGROOT MODE [FILE [DELAY_MS]]\n");
        return 64;
    }
    KWPI_Focus::setRegRoot(argv[1]);
    // The library chose its lock directory while it was loaded, from the instance in the
    // environment and the registry it saw then; under the test's root it is another directory,
    // and a check-in locked elsewhere than the test's own table lock could be overwritten.
    KwNamedSyncStaticStorage::focusChanged(KWPI_Focus::getFocus(), nullptr);
    const std::string mode = argv[2];
    const char* file = argc > 3 ? argv[3] : nullptr;
    const int delayMs = argc > 4 ? atoi(argv[4]) : 0;
    const std::string name = env("UXSERVICE_NAME");

    if (mode == "exit")
        return 0;
    if (mode == "env") {
        if (file != nullptr)
            append(file, env("UXSERVICE_NAME") + "\n" + env("ORVANTA_VM") + "\n" + env("ORVANTA_INST") + "\n");
        return 0;
    }
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    if (mode == "stubborn")
        signal(SIGTERM, SIG_IGN);
    else
        sigprocmask(SIG_BLOCK, &term, nullptr);
    // A stop counts its time-out on the clock from SIGTERM, meant to cover what a service does on
    // its way out. Under LeakSanitizer the leak check at exit would be most of this program's way
    // out, and on a machine starved of CPU it can outlast that time-out; run here, it delays the
    // check-in instead, which the tests wait for by counting polls. The check-in itself is
    // leak-checked where the tests check in from their own process.
    kwtest::CheckLeaksNowInsteadOfAtExit();
    if (uxsvc_checkin(name.c_str()) != 1)
        return 2;
    if (mode == "stubborn") {
        for (;;)
            pause();
    }
    int signalNumber = 0;
    sigwait(&term, &signalNumber);
    if (delayMs > 0)
        usleep(static_cast<useconds_t>(delayMs) * 1000);
    if (file != nullptr)
        append(file, name + "\n");
    return 0;
}
