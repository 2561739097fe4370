/*
 * Chooses the folder and keychain name for a run: the shared defaults without a service address,
 * or a pair derived from the address.
 */
#include "core/profile.h"

#include <QDir>
#include <QRegularExpression>
#include <QStandardPaths>

namespace ondrel {

ProfilePlace ProfilePlace::forRun(const std::optional<QString> &serviceAddress)
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (!serviceAddress) return ProfilePlace{base, QStringLiteral("Ondrel")};
    // Readable and safe as one folder name: "http://127.0.0.1:9/ondrel" becomes "http_127.0.0.1_9_ondrel".
    static const QRegularExpression unsafe(QStringLiteral("[^A-Za-z0-9.-]+"));
    QString name = QString(*serviceAddress).replace(unsafe, QStringLiteral("_"));
    while (name.endsWith(u'_'))
        name.chop(1);
    return ProfilePlace{QDir(base).filePath(QStringLiteral("services/") + name),
                        QStringLiteral("Ondrel ") + *serviceAddress};
}

QString ProfilePlace::lockPath() const
{
    // The folder is created here so that the lock file has a place to go.
    QDir().mkpath(folder);
    return QDir(folder).filePath(QStringLiteral("profile.lock"));
}

} // namespace ondrel
