#pragma once

// ONDREL_VERSION is project()'s version in CMakeLists.txt, written into the build tree by CMake.
#include "ondrel_version.h"

#include <QString>

namespace ondrel {

inline QString clientVersion()
{
    return QStringLiteral(ONDREL_VERSION);
}

} // namespace ondrel
