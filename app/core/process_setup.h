#pragma once

#include <QtGlobal>

#ifdef _WIN32
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#endif

namespace ondrel {

// Process-wide settings every program applies first thing, before Qt starts.
inline void prepareProcess()
{
#ifdef _WIN32
    // Lines end in "\n" as on other systems, so that what scripts read (--version, --json, the first line of
    // serve-preview) is the same everywhere; the C runtime's text mode would make every "\n" a "\r\n".
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    // Qt's regular expressions keep a JIT stack per thread in a thread_local whose destructor crashes when a
    // std::thread ends under this compiler's runtime (mingw-w64 GCC 12, emulated TLS); interpreted matching keeps
    // no such state. Read once, at the first match.
    qputenv("QT_ENABLE_REGEXP_JIT", "0");
#endif
}

} // namespace ondrel
