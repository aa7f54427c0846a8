#pragma once
// Scratch room on the stack for one block or register of the crypto code: zeroed when made and
// wiped when it goes, since it holds plaintext, keystream or key material.
#include <cstddef>
#include <cstring>

template <size_t N>
class KwcScratch {
public:
    KwcScratch() { std::memset(bytes, 0, N); }
    ~KwcScratch()
    {
        // Called through a volatile pointer so that the wipe of a buffer about to go is not
        // optimised away, yet runs at memset's speed on scratch of some kilobytes.
        static void* (*const volatile wipe)(void*, int, size_t) = std::memset;
        wipe(bytes, 0, N);
    }
    KwcScratch(const KwcScratch&) = delete;
    KwcScratch& operator=(const KwcScratch&) = delete;

    unsigned char bytes[N];
};
