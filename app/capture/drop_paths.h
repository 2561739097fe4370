#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace ondrel {

// The session folder of a drag and drop: the first dropped path that is a directory (as it is) or a regular file
// (its parent folder), links followed; anything else is passed over. None when no path qualifies.
std::optional<QString> droppedSessionFolder(const QStringList &paths);

} // namespace ondrel
