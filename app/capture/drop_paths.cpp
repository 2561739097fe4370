#include "capture/drop_paths.h"

#include <QFileInfo>

namespace ondrel {

std::optional<QString> droppedSessionFolder(const QStringList &paths)
{
    for (const QString &path : paths) {
        if (path.isEmpty()) continue;
        const QFileInfo info(path); // follows links; a dangling link or missing path is neither dir nor file
        if (info.isDir()) return path;
        if (info.isFile()) return info.path();
    }
    return std::nullopt;
}

} // namespace ondrel
