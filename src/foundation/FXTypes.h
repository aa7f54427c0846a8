#pragma once
// Fixed-width names of the Windows-style result and text types used across the foundation.
// HRESULT is 32 bits wide on every platform: a 64-bit value would make 0x80070002 read as
// success.
#include <cstdint>

typedef int32_t HRESULT;
typedef uint32_t DWORD;
typedef const char* PCSTR;
typedef const wchar_t* PCWSTR;

#define FX_SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FX_FAILED(hr) (static_cast<HRESULT>(hr) < 0)
