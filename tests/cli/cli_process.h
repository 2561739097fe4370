#pragma once

// ondrel run as a process the way a user runs it, on a throw-away home: the user's own profile and keychain are
// never touched, and its messages are in English.

#include "support/interrupt.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <optional>

namespace ondrel::testing {

struct CliResult
{
    int exitCode = -1;
    QString out;
    QString err;
};

class CliProcess final
{
public:
    // `serviceUrl` is added as --service to every command; none for commands that work offline.
    CliProcess(QString homePath, std::optional<QString> serviceUrl)
        : home(std::move(homePath)), service(std::move(serviceUrl))
    {
    }

    void prepare(QProcess &process, QStringList arguments) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        env.insert(QStringLiteral("LANG"), QStringLiteral("en_US.UTF-8"));
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("en_US.UTF-8"));
        env.insert(QStringLiteral("LANGUAGE"), QStringLiteral("en_US"));
        process.setProcessEnvironment(env);
        if (service) arguments << QStringLiteral("--service") << *service;
        process.setProgram(QStringLiteral(ONDREL_CLI_PATH));
        makeInterruptible(process);
        process.setArguments(arguments);
    }

    // Runs to the end; exit code -1 when it could not start, crashed or ran out of time.
    CliResult run(const QStringList &arguments, const QByteArray &input = {}) const
    {
        QProcess process;
        prepare(process, arguments);
        process.start();
        if (!process.waitForStarted()) return {};
        if (!input.isEmpty()) process.write(input);
        process.closeWriteChannel();
        if (!process.waitForFinished(240000) || process.exitStatus() != QProcess::NormalExit) return {};
        return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
                QString::fromUtf8(process.readAllStandardError())};
    }

private:
    QString home;
    std::optional<QString> service;
};

} // namespace ondrel::testing
