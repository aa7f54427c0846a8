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
        volatile unsigned char* p = bytes;
        for (size_t i = 0; i < N; ++i)
            p[i] = 0;
    }
    KwcScratch(const KwcScratch&) = delete;
    KwcScratch& operator=(const KwcScratch&) = delete;

    unsigned char bytes[N];
};
