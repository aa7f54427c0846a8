// Helpers shared by the tests of libkwcl.
#ifndef KWCL_TEST_UTIL_H
#define KWCL_TEST_UTIL_H

#include "kwcl.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kwcltest {

using Bytes = std::vector<unsigned char>;

inline Bytes unhex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline std::string hex(const unsigned char* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

inline std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }

inline Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Every test starts with the library initialised (kwcl_init is idempotent).
class KwclTest : public ::testing::Test {
protected:
    void SetUp() override {
        char err[1024] = "";
        ASSERT_EQ(0, kwcl_init("libkwcl.so", err, sizeof err)) << err;
    }
};

}  // namespace kwcltest

#endif
