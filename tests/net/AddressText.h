#pragma once
// Addresses from and to numeric text for the address tests.
#include <string>

#include <gtest/gtest.h>

#include "net/JyIPAddr.h"

// The address of a numeric text with a port.
inline CJyIPAddr At(const char* text, int port = 0)
{
    CJyIPAddr addr;
    EXPECT_FALSE(addr.SetAddressString(text).IsError()) << text;
    EXPECT_FALSE(addr.SetPortNumber(port).IsError());
    return addr;
}

// The numeric text of an address; empty when it has none.
inline std::string TextOf(const CJyIPAddr& addr)
{
    CJyString text;
    addr.GetAddressString(text);
    return text.c_str();
}
