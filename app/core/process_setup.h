#pragma once

#include <QtGlobal>

namespace ondrel {

// Process-wide settings every program applies first thing, before Qt starts.
inline void prepareProcess()
{
#ifdef _WIN32
    // Qt's regular expressions keep a JIT stack per thread in a thread_local whose destructor crashes when a
    // std::thread ends under this compiler's runtime (mingw-w64 GCC 12, emulated TLS); interpreted matching keeps
    // no such state. Read once, at the first match.
    qputenv("QT_ENABLE_REGEXP_JIT", "0");
#endif
}

} // namespace ondrel
