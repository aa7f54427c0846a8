/*
 * Runs VMArgsAdjust over fixed argument vectors and checks the count it leaves, the VM and client
 * names it reads, its missing flags, and that the vector's own pointers stay in place. A pair is
 * cut only at the end: with client names, both trailing pairs go, so six arguments become two. A
 * pair elsewhere is still read but kept, an upper-case "-VM" is not recognized, and of two "-vm"
 * pairs the last one's value wins.
 */
#include "config/VMArgsAdjust.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vm_args_adjust_test {

struct Case {
    std::vector<std::string> args;
    bool withClientName;
    int argc;
    const char* name;
    const char* client;
};

TEST(VMArgsAdjustTest, TrailingPairsAreCutAndOthersRead)
{
    // Both getters give this text when a name is absent; the flags are checked by comparing each
    // case's pointer with this one.
    const char* missing = "**FatalError**";
    const Case cases[] = {
        {{"prog", "x", "-cn", "c", "-vm", "i"}, true, 2, "i", "c"},
        {{"prog", "x", "-cn", "c", "-vm", "i"}, false, 4, "i", missing},
        {{"prog", "-vm", "i", "x"}, true, 4, "i", missing},
        {{"prog", "-cn", "c", "-vm", "i", "x"}, true, 6, "i", "c"},
        {{"prog", "x", "-vm", "i"}, true, 2, "i", missing},
        {{"prog", "-vm"}, true, 2, missing, missing},
        {{"prog", "x", "-VM", "i"}, true, 4, missing, missing},
        {{"prog", "-vm", "a", "x", "-vm", "b"}, true, 4, "b", missing},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv;
        for (const std::string& arg : c.args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        // The copy shows the vector itself is not changed; only argc is lowered.
        std::vector<char*> before = argv;
        int argc = static_cast<int>(argv.size());
        VMArgsAdjust adjust(argc, argv.data(), c.withClientName);
        std::string label = c.args.back() + (c.withClientName ? " with client" : "");
        EXPECT_EQ(argc, c.argc) << label;
        EXPECT_STREQ(adjust.getName(), c.name) << label;
        EXPECT_STREQ(adjust.getClientName(), c.client) << label;
        EXPECT_EQ(adjust.vmNameMissing(), c.name == missing) << label;
        EXPECT_EQ(adjust.clientNameMissing(), c.client == missing) << label;
        EXPECT_EQ(argv, before) << "the vector itself is untouched";
    }
}

}  // namespace vm_args_adjust_test
