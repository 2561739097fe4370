#include "core/app_version.h"

// Rewritten by the build only when the commit changes; this file is the only one that includes it, so a new commit
// recompiles one file.
#include "ondrel_build_commit.h"

namespace ondrel {

QString buildCommit()
{
    return QStringLiteral(ONDREL_BUILD_COMMIT);
}

QString clientVersionWithCommit()
{
    return clientVersion() + QStringLiteral(" (") + buildCommit() + QLatin1Char(')');
}

} // namespace ondrel
