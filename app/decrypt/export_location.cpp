#include "decrypt/export_location.h"

#include "core/errors.h"

#include <QDir>
#include <QFileInfo>

namespace ondrel {

namespace {

[[noreturn]] void failInside()
{
    throw FormatError(QStringLiteral("解密路径不能位于原始采集目录内"));
}

QString comparable(QString path)
{
#ifdef _WIN32
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    path = path.toLower();
#endif
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')) && !path.endsWith(QLatin1String(":/")))
        path.chop(1);
    return path;
}

} // namespace

bool isSameOrInside(const QString &path, const QString &root)
{
    const QString candidate = comparable(path);
    const QString base = comparable(root);
    if (candidate == base) return true;
    const QString prefix = base.endsWith(QLatin1Char('/')) ? base : base + QLatin1Char('/');
    return candidate.startsWith(prefix);
}

ExportLocation checkExportLocation(const QString &source, const QString &outputParent)
{
    const QString sourceRoot = QFileInfo(source).canonicalFilePath();
    const QString wanted = QDir::cleanPath(QFileInfo(outputParent).absoluteFilePath());

    // The nearest ancestor that exists decides where the output really goes, links included.
    QString existing = wanted;
    QString below;
    while (!QFileInfo(existing).isDir()) {
        const QString up = QFileInfo(existing).path();
        if (up == existing || existing.isEmpty()) throw FormatError(QStringLiteral("解密路径无效"));
        below = below.isEmpty() ? QFileInfo(existing).fileName() : QFileInfo(existing).fileName() + u'/' + below;
        existing = up;
    }
    const QString resolvedWanted =
        QDir::cleanPath(below.isEmpty() ? QFileInfo(existing).canonicalFilePath()
                                        : QFileInfo(existing).canonicalFilePath() + u'/' + below);
    if (!sourceRoot.isEmpty() && isSameOrInside(resolvedWanted, sourceRoot)) failInside();

    if (!QDir().mkpath(wanted))
        throw FileSystemError(QStringLiteral("cannot create the folder %1").arg(QDir::toNativeSeparators(wanted)));
    const QString created = QFileInfo(wanted).canonicalFilePath();
    if (created.isEmpty())
        throw FileSystemError(QStringLiteral("cannot open the folder %1").arg(QDir::toNativeSeparators(wanted)));
    if (!sourceRoot.isEmpty() && isSameOrInside(created, sourceRoot)) failInside();

    const QFileInfo batchKey(sourceRoot + QStringLiteral("/batch.key"));
    if (sourceRoot.isEmpty() || batchKey.isSymLink() || !batchKey.isFile())
        throw FormatError(QStringLiteral("缺少有效的 batch.key"));
    return {sourceRoot, created};
}

} // namespace ondrel
