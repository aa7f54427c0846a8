// Stand-in for the firewall client's routing object until the firewall subsystem's routing lands:
// a direct connection to the host of the mangled name. Weak, so that the routing's own
// definitions take precedence; this file goes when they are merged.
#include "firewall/KwFwClient.h"

#include "foundation/MangleHostName.h"
#include "net/JyIPAddr.h"
#include "net/JySocket.h"

__attribute__((weak)) KwFwClient::KwFwClient()
    : connClass(0), timeout(-1), errCode(0), noVmRedirect(false), connMethod(0)
{
}

__attribute__((weak)) CJySocket KwFwClient::connect(const char* mangledHost, int port4, int, int, int, SetupCallback,
                                                    void*, bool)
{
    std::string host;
    std::string client;
    int kwdPort = 0;
    int secondPort = 0;
    DemangleHostName(mangledHost != nullptr ? mangledHost : "", host, client, kwdPort, secondPort);
    CJySocket socket;
    CJyIPAddr address;
    CJyError error = CJyIPAddr::GetByName(host.c_str(), address, CJyIPAddr::IP_FAMILY_IPV4);
    if (!error.IsError())
        error = address.SetPortNumber(port4);
    if (!error.IsError())
        error = socket.Connect(address);
    if (!error.IsError())
        error = socket.SetToBlocking();
    if (error.IsError()) {
        errCode = -1;
        errText = error.AsString();
        socket.Close();
        return CJySocket();
    }
    connMethod = 1;
    return socket;
}
