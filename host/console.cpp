/*
 * Gives stdout and stderr a console to write to on Windows.
 */
#include "console.h"

#ifdef _WIN32
#include <windows.h>

#include <cstdio>
#include <io.h>
#include <iostream>
#endif

namespace ondrel {

void attachParentConsole()
{
#ifdef _WIN32
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) {
        // Without a debugger a failed attach ends here, leaving both streams as they were.
        if (!IsDebuggerPresent() || !AllocConsole()) return;
    }
    FILE *stream = nullptr;
    if (freopen_s(&stream, "CONOUT$", "w", stdout) != 0) _dup2(_fileno(stdout), 1);
    if (freopen_s(&stream, "CONOUT$", "w", stderr) != 0) _dup2(_fileno(stdout), 2);
    std::ios::sync_with_stdio();
#endif
}

} // namespace ondrel
