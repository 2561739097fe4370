#pragma once

#include <QString>

namespace ondrel {

// Where an export may write: the real path of the source folder and the real path of the output parent, which
// exists once the checks passed.
struct ExportLocation
{
    QString sourceRoot;
    QString outputParent;
};

// Resolves both paths and refuses an output parent that is the source folder or lies inside it, before and after
// creating it (links count by where they lead). FormatError "解密路径无效" when no ancestor of the output parent
// exists, "解密路径不能位于原始采集目录内" for an output inside the source, "缺少有效的 batch.key" when the source
// has no batch.key that is a regular file; FileSystemError when the output parent cannot be created.
ExportLocation checkExportLocation(const QString &source, const QString &outputParent);

// Whether `path` is `root` or lies below it, both absolute and normalised: letter case and the two separators do not
// count on Windows; elsewhere paths compare as the file system does (case-sensitive).
bool isSameOrInside(const QString &path, const QString &root);

} // namespace ondrel
