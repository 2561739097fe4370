#pragma once

#include <QProcess>
#include <QStandardPaths>
#include <QString>

namespace ondrel::testing {

// A D-Bus daemon of the test's own, standing in for the session or the system bus.
class PrivateBus final
{
public:
    PrivateBus() = default;
    ~PrivateBus() { stop(); }
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;

    static bool available() { return !daemonPath().isEmpty(); }

    // Starts the daemon and returns its address; empty when it did not come up.
    QString start()
    {
        daemon.start(daemonPath(),
                     {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        if (!daemon.waitForReadyRead(10000)) return {};
        return QString::fromUtf8(daemon.readLine().trimmed());
    }

    void stop()
    {
        if (daemon.state() == QProcess::NotRunning) return;
        daemon.kill();
        daemon.waitForFinished();
    }

private:
    static QString daemonPath() { return QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")); }

    QProcess daemon;
};

} // namespace ondrel::testing
