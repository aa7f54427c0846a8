// The fake data server as a program of its own: fake_data_server <listening descriptor> <host
// name> <transport>. It serves until it is killed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FakeDataServer.h"

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: fake_data_server <listening descriptor> <host name> <transport>\n");
        return 2;
    }
    kwtest::ServeFakeData(atoi(argv[1]), argv[2], static_cast<unsigned char>(atoi(argv[3])));
    return 0;
}
