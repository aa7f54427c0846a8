#include "process/UXService.h"

#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(UXService, ProcessStartTimeIsField22TimesAMillion)
{
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 1));
    std::string field;
    for (int i = 0; i < 20; ++i)
        fields >> field;
    EXPECT_EQ(UXService::getProcessStartTime(getpid()), std::stoull(field) * 1000000ULL);
    EXPECT_NE(UXService::getProcessStartTime(1), 0ULL);
}

TEST(UXService, UnreadableProcessGivesZero)
{
    EXPECT_EQ(UXService::getProcessStartTime(-1), 0ULL);
    EXPECT_EQ(UXService::getProcessStartTime(INT_MAX), 0ULL);
}

}  // namespace
