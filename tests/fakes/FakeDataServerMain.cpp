// The fake data server as a program of its own: fake_data_server <listening descriptor> <host
// name> <transport> <pid of the test process>. It serves until it is killed, or until the test
// process ends: a test process that dies without its destructors (a death test's child, a crash)
// leaves no server behind.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "FakeDataServer.h"

int main(int argc, char** argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: fake_data_server <listening descriptor> <host name> <transport> <test pid>\n");
        return 2;
    }
    // The test process may have ended before this line: then its pid is no longer the parent's.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != static_cast<pid_t>(atol(argv[4])))
        return 0;
    kwtest::ServeFakeData(atoi(argv[1]), argv[2], static_cast<unsigned char>(atoi(argv[3])));
    return 0;
}
