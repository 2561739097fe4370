#pragma once

// Whether the test runs under wine rather than Windows: a few Windows services differ there in ways outside this
// project (see docs/windows.md), and the tests that need them say so and skip, under wine only.

#ifdef _WIN32
#include <windows.h>
#endif

namespace ondrel::testing {

inline bool underWine()
{
#ifdef _WIN32
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

} // namespace ondrel::testing

// Skips the rest of a test function under wine, giving the gap as the reason.
#define ONDREL_SKIP_UNDER_WINE(reason)                                                                                 \
    do {                                                                                                               \
        if (ondrel::testing::underWine()) QSKIP("wine: " reason);                                                      \
    } while (false)
