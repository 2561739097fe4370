#include "core/profile_lock.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace ondrel {

ProfileLock::ProfileLock(const QString &lockFilePath) : filePath(lockFilePath), lock(lockFilePath)
{
    // Only a dead owner makes a lock stale. With an age limit a long-running first instance would lose its lock
    // to a second one after that time.
    lock.setStaleLockTime(0);
}

bool ProfileLock::tryAcquire()
{
    if (lock.isLocked()) return true;
    QDir().mkpath(QFileInfo(filePath).absolutePath());
    if (lock.tryLock(0)) return true;
    // A file without a readable owner (a crash while it was written) never turns stale by itself with the age
    // limit off; remove it unless another process still holds it, which the removal itself checks.
    qint64 pid = 0;
    QString host;
    QString application;
    if (lock.error() == QLockFile::LockFailedError && !lock.getLockInfo(&pid, &host, &application) &&
        lock.removeStaleLockFile())
        return lock.tryLock(0);
    return false;
}

} // namespace ondrel
