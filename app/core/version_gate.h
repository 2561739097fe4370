#pragma once

#include <QDateTime>
#include <QFuture>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>

namespace ondrel {

enum class VersionStatus { unchecked, checking, allowed, upgradeRequired, unavailable };

// The service's minimum-version gate: the last verdict, the check in flight and the periodic re-check. A service
// change moves the generation on, so a verdict about the previous service is dropped.
class VersionGate final
{
public:
    static constexpr std::chrono::milliseconds monitorInterval{300'000};
    // How long a successful verdict answers unforced checks without asking the service again.
    static constexpr std::chrono::milliseconds reuseWindow{60'000};

    VersionGate() = default;
    VersionGate(const VersionGate &) = delete;
    VersionGate &operator=(const VersionGate &) = delete;

    VersionStatus status = VersionStatus::unchecked;
    std::optional<QString> minimumVersion;
    std::optional<QDateTime> checkedAt;
    std::optional<QString> checkedServer;
    std::optional<QFuture<bool>> check;
    std::optional<int> checkGeneration;

    int generation() const { return versionGeneration; }
    void advanceGeneration() { ++versionGeneration; }

    // The check in flight when it was started for the current generation; callers share it.
    std::optional<QFuture<bool>> sharedCheck() const;
    // A verdict about `server` younger than reuseWindow at `now`.
    bool hasFreshVerdict(const QString &server, const QDateTime &now) const;
    // Uploads must stop: the client is too old or the verdict could not be had.
    bool blocksUploads() const
    {
        return status == VersionStatus::upgradeRequired || status == VersionStatus::unavailable;
    }
    // Another service: back to unchecked with nothing remembered.
    void forgetVerdict();

    // Starts the periodic check once, its timer a child of `owner`; later calls do nothing.
    void startMonitor(QObject *owner, std::function<void()> tick);
    void stopMonitor();
    const QTimer *monitor() const { return timer; }

private:
    int versionGeneration = 0;
    QTimer *timer = nullptr; // owned by the owner given to startMonitor
};

} // namespace ondrel
