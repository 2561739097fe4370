#pragma once

// ONDREL_VERSION is project()'s version in CMakeLists.txt, written into the build tree by CMake.
#include "ondrel_version.h"

#include <QString>

namespace ondrel {

inline QString clientVersion()
{
    return QStringLiteral(ONDREL_VERSION);
}

// The commit the build was made from: a short hash, with "-dirty" when the tree had uncommitted changes,
// "unknown" for a build outside a git checkout, or what the build named (ONDREL_BUILD_COMMIT).
QString buildCommit();

// "1.5.4 (1a2b3c4)": what a program's --version prints after its name.
QString clientVersionWithCommit();

} // namespace ondrel
