#pragma once
// One Fibre Channel initiator port of the machine: its adapter, node name and port name.
#include <string>

class UXScsiFCInitiator {
public:
    UXScsiFCInitiator(const std::string& adapter, const std::string& wwn, const std::string& wwpn)
        : adapter(adapter), wwn(wwn), wwpn(wwpn)
    {
    }

    std::string getAdapter() const { return adapter; }
    // The node name.
    std::string getWWN() const { return wwn; }
    // The port name.
    std::string getWWPN() const { return wwpn; }

private:
    std::string adapter;
    std::string wwn;
    std::string wwpn;
};
