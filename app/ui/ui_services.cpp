/*
 * Reaches the desktop for the screens: opens addresses through a platform helper process, asks for
 * a folder in the system dialog, and closes registered guards before the application ends. Opening
 * and closing are coroutines, so the event loop keeps running while they wait. The guard list
 * holds bare pointers it does not own, so a guard must be removed before it is destroyed.
 */
#include "ui/ui_services.h"

#include <QCoroFuture>
#include <QCoroProcess>
#include <QFileDialog>
#include <QProcess>

namespace ondrel {

QCoro::Task<bool> SystemUrlOpener::open(QString url)
{
    QProcess opener;
#ifdef _WIN32
    const QString program = QStringLiteral("rundll32");
    const QStringList arguments{QStringLiteral("url.dll,FileProtocolHandler"), url};
    opener.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments *args) {
        args->flags |= 0x08000000; /* CREATE_NO_WINDOW */
    });
#else
    const QString program = QStringLiteral("xdg-open");
    const QStringList arguments{url};
#endif
    opener.setProgram(program);
    opener.setArguments(arguments);
    opener.setStandardOutputFile(QProcess::nullDevice());
    opener.setStandardErrorFile(QProcess::nullDevice());
    auto process = qCoro(opener);
    if (!co_await process.start()) co_return false;
    // Waits at most a minute. On a timeout the result is false, and destroying the local QProcess
    // kills an opener that is still running.
    if (!co_await process.waitForFinished(std::chrono::milliseconds(60000))) co_return false;
    co_return opener.exitStatus() == QProcess::NormalExit &&opener.exitCode() == 0;
}

std::optional<QString> SystemFolderChooser::chooseFolder(QWidget *parent, const QString &title)
{
    const QString chosen = QFileDialog::getExistingDirectory(parent, title);
    if (chosen.isEmpty()) return std::nullopt;
    return chosen;
}

void ExitGuards::add(ExitGuard *guard)
{
    if (!guards.contains(guard)) guards.append(guard);
}

void ExitGuards::remove(ExitGuard *guard)
{
    guards.removeAll(guard);
}

QCoro::Task<bool> ExitGuards::closeAll()
{
    bool allClosed = true;
    // A copy: a guard that closes takes itself out of the list.
    const QList<ExitGuard *> pending = guards;
    for (ExitGuard *guard : pending) {
        try {
            // Guards close one after another, and a failure does not stop the rest from being
            // asked.
            co_await guard->close();
        } catch (...) {
            // The failure keeps the application open; its cause was reported where the close ran.
            allClosed = false;
        }
    }
    co_return allClosed;
}

} // namespace ondrel
