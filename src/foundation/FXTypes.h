#pragma once
// Fixed-width names of the Windows-style result and text types used across the foundation.
// HRESULT is 32 bits wide on every platform: a 64-bit value would make 0x80070002 read as
// success.
#include <cstdint>

typedef int32_t HRESULT;
typedef uint32_t DWORD;
typedef const char* PCSTR;
typedef const wchar_t* PCWSTR;

// A globally unique identifier in its usual binary layout.
struct _GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

// A locally unique identifier: the low part, then the signed high part.
struct _LUID {
    uint32_t LowPart;
    int32_t HighPart;
};

#define FX_SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FX_FAILED(hr) (static_cast<HRESULT>(hr) < 0)
