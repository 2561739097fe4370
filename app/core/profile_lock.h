#pragma once

#include <QLockFile>
#include <QString>

namespace ondrel {

// Keeps a second client on the same user profile from running beside the first: both would rewrite the same
// persisted queue. A lock left behind by a process that no longer runs is taken over.
class ProfileLock final
{
    Q_DISABLE_COPY_MOVE(ProfileLock)

public:
    explicit ProfileLock(const QString &lockFilePath);
    ~ProfileLock() = default;

    // True when this object now holds the profile (or already held it).
    bool tryAcquire();
    bool isHeld() const { return lock.isLocked(); }
    // After a failed acquire: another live process holds the profile (as opposed to a folder that cannot be
    // written, where there is nothing two instances could corrupt).
    bool heldByAnother() const { return !lock.isLocked() && lock.error() == QLockFile::LockFailedError; }
    QString path() const { return filePath; }

private:
    QString filePath;
    QLockFile lock;
};

} // namespace ondrel
