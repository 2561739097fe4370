/*
 * Decides when a version check or its verdict may be reused: a running check by its generation, a
 * finished one by server and age.
 */
#include "core/version_gate.h"

namespace ondrel {

std::optional<QFuture<bool>> VersionGate::sharedCheck() const
{
    // A check registered before `advanceGeneration()` is withheld, so the next caller starts its
    // own.
    if (check && checkGeneration == versionGeneration) return check;
    return std::nullopt;
}

bool VersionGate::hasFreshVerdict(const QString &server, const QDateTime &now) const
{
    if (checkedServer != server || !checkedAt) return false;
    // A clock set back makes the verdict's age unknown: ask again.
    const qint64 age = checkedAt->msecsTo(now);
    // With the 60,000 ms window, an age of 59,999 is fresh and 60,000 is not.
    return age >= 0 && age < reuseWindow.count();
}

void VersionGate::forgetVerdict()
{
    checkedAt.reset();
    checkedServer.reset();
    minimumVersion.reset();
    status = VersionStatus::unchecked;
}

void VersionGate::startMonitor(QObject *owner, std::function<void()> tick)
{
    if (timer != nullptr) return;
    timer = new QTimer(owner);
    timer->setInterval(monitorInterval);
    QObject::connect(timer, &QTimer::timeout, owner, std::move(tick));
    timer->start();
}

void VersionGate::stopMonitor()
{
    if (timer != nullptr) timer->stop();
}

} // namespace ondrel
