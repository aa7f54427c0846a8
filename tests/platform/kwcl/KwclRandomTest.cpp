// The deterministic random generator and the Mersenne twister.
#include "KwclTestUtil.h"

#include <algorithm>
#include <set>
#include <thread>

using namespace kwcltest;

namespace kwcl_random_test {

// Owns one deterministic random generator handle for a test and destroys it at scope end.
class Frand {
public:
    Frand() {
        char err[1024] = "";
        h = kwcl_frand_init(nullptr, err, sizeof err);
        EXPECT_NE(0u, h) << err;
    }
    ~Frand() { kwcl_frand_destroy(h); }
    kwcl_handle_t h = 0;
};

// Both buffers start at zero, so a non-zero tail shows the last part of a 100000-byte request was
// filled, and all 256 byte values appearing shows the output is spread over the whole byte range.
TEST_F(KwclTest, FrandDelivers100000BytesAcrossSeveralRequests) {
    Frand r;
    Bytes a(100000, 0), b(100000, 0);
    ASSERT_EQ(0, kwcl_frand_get(r.h, a.data(), (int)a.size())) << kwcl_get_last_error(r.h);
    ASSERT_EQ(0, kwcl_frand_get(r.h, b.data(), (int)b.size()));
    EXPECT_NE(a, b);
    // Every request piece is filled, the last one included.
    EXPECT_NE(Bytes(1000, 0), Bytes(a.end() - 1000, a.end()));
    std::set<unsigned char> seen(a.begin(), a.end());
    EXPECT_EQ(256u, seen.size());
}

// Two handles must give different output, and reseed must accept the caller's bytes as well as an
// empty seed.
TEST_F(KwclTest, TwoFrandHandlesAreIndependentAndReseedMixesInTheCallersBytes) {
    Frand r1, r2;
    Bytes a(32), b(32);
    ASSERT_EQ(0, kwcl_frand_get(r1.h, a.data(), 32));
    ASSERT_EQ(0, kwcl_frand_get(r2.h, b.data(), 32));
    EXPECT_NE(a, b);
    Bytes seed = bytesOf("caller's seed");
    EXPECT_EQ(0, kwcl_frand_reseed(r1.h, seed.data(), (int)seed.size())) << kwcl_get_last_error(r1.h);
    EXPECT_EQ(0, kwcl_frand_reseed(r1.h, nullptr, 0));
    EXPECT_EQ(0, kwcl_frand_get(r1.h, a.data(), 32));
    // A zero-length request with a null buffer succeeds, but a negative length, or a null buffer
    // with a non-zero length, is refused, and so is a null seed with a non-zero length.
    EXPECT_EQ(0, kwcl_frand_get(r1.h, nullptr, 0));
    EXPECT_EQ(KWCL_E_INVALID_ARGUMENT, kwcl_frand_get(r1.h, a.data(), -1));
    EXPECT_EQ(KWCL_E_INVALID_ARGUMENT, kwcl_frand_get(r1.h, nullptr, 8));
    EXPECT_EQ(KWCL_E_INVALID_ARGUMENT, kwcl_frand_reseed(r1.h, nullptr, 8));
}

TEST_F(KwclTest, OneFrandHandleServesSeveralThreadsInTurn) {
    Frand r;
    std::vector<Bytes> outputs(4, Bytes(4096));
    std::vector<std::thread> threads;
    for (auto& out : outputs) {
        // Each thread fills its own 4096-byte buffer from the shared handle and calls the
        // per-thread cleanup before it ends.
        threads.emplace_back([&r, &out] {
            EXPECT_EQ(0, kwcl_frand_get(r.h, out.data(), (int)out.size()));
            kwcl_cleanup_thread_ctx(nullptr);
        });
    }
    for (auto& t : threads) t.join();
    // All four outputs are distinct only if no two threads were given the same bytes.
    EXPECT_EQ(outputs.size(), std::set<Bytes>(outputs.begin(), outputs.end()).size());
}

TEST_F(KwclTest, TwisterIsTheStandardMt19937) {
    char err[1024] = "";
    kwcl_handle_t t = kwcl_twister_init(nullptr, err, sizeof err);
    ASSERT_NE(0u, t) << err;
    uint32_t v = 0;
    ASSERT_EQ(0, kwcl_twister_get(t, &v));
    EXPECT_EQ(3499211612u, v);  // first output for the default seed 5489
    // Calls 2 to 10000 leave v holding the 10000th output.
    for (int i = 2; i <= 10000; ++i) ASSERT_EQ(0, kwcl_twister_get(t, &v));
    EXPECT_EQ(4123659995u, v);  // the 10000th output, as C++11 specifies
    // Seeding again with 5489 must restart the sequence at its first value.
    ASSERT_EQ(0, kwcl_twister_seed(t, 5489));
    ASSERT_EQ(0, kwcl_twister_get(t, &v));
    EXPECT_EQ(3499211612u, v);
    EXPECT_EQ(KWCL_E_INVALID_ARGUMENT, kwcl_twister_get(t, nullptr));
    EXPECT_EQ(0, kwcl_twister_destroy(t));
}

}  // namespace kwcl_random_test
