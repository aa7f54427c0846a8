#pragma once
// A connected TCP pair over 127.0.0.1 made with the plain socket functions, on a port the system
// chooses. Everything is closed when the object goes.
#include <unistd.h>

#include <gtest/gtest.h>

#include "net/JYLNK.h"

inline JYLNK_SockAddr LoopbackV4(int port = 0)
{
    JYLNK_SockAddr addr{};
    EXPECT_EQ(JYLNK_str2ip("127.0.0.1", &addr), 0);
    JYLNK_setport(&addr, port);
    return addr;
}

struct LoopbackPair {
    KWSOCKET listener = -1;
    KWSOCKET client = -1;
    KWSOCKET server = -1;
    JYLNK_SockAddr peer{};

    LoopbackPair()
    {
        JYLNK_SockAddr addr = LoopbackV4();
        EXPECT_EQ(JYLNK_socket(AF_INET, &listener), 0);
        EXPECT_EQ(JYLNK_bind(listener, &addr), 0);
        EXPECT_EQ(JYLNK_listen(listener, 4), 0);
        EXPECT_EQ(JYLNK_getsockname(listener, &addr), 0);
        EXPECT_EQ(JYLNK_socket(AF_INET, &client), 0);
        EXPECT_EQ(JYLNK_connect(client, &addr), 0);
        EXPECT_EQ(JYLNK_accept(listener, &server, &peer), 0);
    }

    ~LoopbackPair()
    {
        for (KWSOCKET s : {listener, client, server}) {
            if (s >= 0)
                close(s);
        }
    }

    void CloseClient()
    {
        close(client);
        client = -1;
    }
};
