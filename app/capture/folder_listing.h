#pragma once

#include "core/errors.h"

#include <QString>

#include <vector>

namespace ondrel {

// A listing or sizing of a capture folder failed; carries the folder and the system's reason.
class FolderReadError final : public OndrelError
{
public:
    using OndrelError::OndrelError;
};

struct ListedFile
{
    QString path; // folder joined with the name, as the caller spelled the folder
    QString name;
    qint64 sizeBytes = -1; // -1 when not asked for
};

enum class ListingSizes { Skip, Read };

// The regular files directly inside `folder` (links followed, no recursion), sorted by full path in code-unit
// order; with their sizes when asked. Entries whose link target is missing are not regular files and are left out.
// Throws FolderReadError when the folder cannot be listed or an entry's type or size cannot be read.
std::vector<ListedFile> listRegularFiles(const QString &folder, ListingSizes sizes = ListingSizes::Skip);

// Size of a file in bytes, following links. Throws FolderReadError.
qint64 fileSizeOf(const QString &path);

// True when `folder` names an existing directory (links followed).
bool isExistingDirectory(const QString &folder);

// `folder` joined with `name` by one separator.
QString joinPath(const QString &folder, const QString &name);

} // namespace ondrel
