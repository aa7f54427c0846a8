#pragma once
// The descriptor type of every socket the library hands around: a plain signed int, -1 when
// there is no socket.
typedef int KWSOCKET;
