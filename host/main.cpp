#include "console.h"
#include "core/app_version.h"
#include "core/diagnostic_log.h"
#include "core/errors.h"
#include "core/prefs.h"
#include "core/process_setup.h"
#include "core/profile.h"
#include "core/profile_lock.h"
#include "core/secrets.h"
#include "core/servers.h"
#include "core/state.h"
#ifndef _WIN32
#include "core/stop_signals.h"
#endif
#include "host_window.h"
#include "instance_channel.h"
#include "keep_awake.h"
#include "ui/system_color_scheme.h"
#include "ui/theme.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QEventLoop>
#include <QFutureWatcher>
#include <QIcon>
#include <QLocale>
#include <QMessageBox>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>

namespace {

void refuseSecondInstance(QApplication &app)
{
    const QString text =
        QStringLiteral("Ondrel 上传已在运行。同一用户只能同时运行一个客户端，请切换到已打开的窗口。\n\n"
                       "Ondrel Upload is already running. Only one client can run for the same user; "
                       "switch to the window that is already open.");
    // Also for a start from a terminal or a script, where nobody may look at the screen.
    std::fprintf(stderr, "%s\n", text.toUtf8().constData());
    std::fflush(stderr);
    ondrel::applyTheme(app, ondrel::ondrelTheme(false));
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Ondrel 上传"), text, QMessageBox::Ok);
    box.exec();
}

// True when "--service" stands without its value (the parser then leaves the option unset).
bool serviceValueMissing(const QStringList &arguments)
{
    return std::any_of(arguments.cbegin(), arguments.cend(), [](const QString &argument) {
        return argument == QLatin1String("--service") || argument == QLatin1String("--service=");
    });
}

// The folders named on the command line, absolute (relative ones from the folder the program started in).
QStringList folderArguments(const QStringList &positional)
{
    QStringList folders;
    for (const QString &argument : positional)
        if (!argument.isEmpty()) folders.append(QDir::cleanPath(QDir::current().absoluteFilePath(argument)));
    return folders;
}

// The shutdown writes the saves asked for just before the window closed, which needs the event loop; a hung disk
// must not keep the process alive for long.
void finishShutdown(const QFuture<void> &shutdown)
{
    if (shutdown.isFinished()) return;
    QEventLoop loop;
    QFutureWatcher<void> watcher;
    QObject::connect(&watcher, &QFutureWatcher<void>::finished, &loop, &QEventLoop::quit);
    watcher.setFuture(shutdown);
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    if (!shutdown.isFinished()) loop.exec();
}

} // namespace

int main(int argc, char *argv[])
{
    using namespace ondrel;
    // After the console is attached: attaching opens standard output and error anew.
    attachParentConsole();
    prepareProcess();
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Ondrel"));
    QCoreApplication::setApplicationName(QStringLiteral("ondrel_uploader"));
    QCoreApplication::setApplicationVersion(clientVersionWithCommit());
    // The desktop entry's name: docks (on Wayland the window's application id) match the window to the entry.
    QGuiApplication::setDesktopFileName(QStringLiteral("example.kelvane.OndrelUploader"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/ondrel/ondrel_uploader.png")));
    // The client's texts never depend on the system language; the toolkit gets one fixed locale.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // Read before any theme of ours replaces the desktop palette.
    DesktopColorScheme desktopScheme;
    QApplication::setStyle(ondrelStyle());
    QApplication::setFont(ondrelFont(QApplication::font()));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Ondrel Upload"));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    const QCommandLineOption service(QStringLiteral("service"),
                                     QStringLiteral("Service address for this run (loopback addresses only)."),
                                     QStringLiteral("URL"));
    parser.addOption(service);
    parser.addPositionalArgument(QStringLiteral("folder"),
                                 QStringLiteral("Capture session folder to open in the new-job wizard; a program "
                                                "already running on the same profile opens it instead."),
                                 QStringLiteral("[folder]"));
    // Arguments the client does not know are passed over, not refused.
    if (!parser.parse(QCoreApplication::arguments()) && !parser.isSet(service) &&
        serviceValueMissing(QCoreApplication::arguments())) {
        std::fprintf(stderr, "ondrel_uploader: %s\n", qUtf8Printable(parser.errorText()));
        return 2;
    }
    if (parser.isSet(help)) parser.showHelp(0);
    if (parser.isSet(version)) parser.showVersion();

    QString defaultServer = builtInDefaultServer();
    if (parser.isSet(service)) {
        try {
            defaultServer = clientServer(parser.value(service));
        } catch (const ServerAddressError &e) {
            const char *why = e.rejection() == ServerAddressError::Rejection::kelvaneOnly
                                  ? "neither the built-in service nor a loopback address (127.0.0.1, [::1], localhost)"
                                  : "not an http or https address (a user name or password is not allowed)";
            std::fprintf(stderr, "ondrel_uploader: --service %s: %s (%s)\n", qUtf8Printable(parser.value(service)), why,
                         qUtf8Printable(e.message()));
            return 2;
        }
    }

    // A development service gets a profile of its own: the user's queue and token stay out of its reach.
    const ProfilePlace profile = ProfilePlace::forRun(
        defaultServer == builtInDefaultServer() ? std::nullopt : std::optional<QString>(defaultServer));
    ProfileLock profileLock(profile.lockPath());
    const QString channelName = instanceChannelName(profileLock.path());
    const QStringList folders = folderArguments(parser.positionalArguments());
    // An unwritable profile folder is not a second instance; the restore reports that one.
    if (!profileLock.tryAcquire() && profileLock.heldByAnother()) {
        // The program already running on the profile takes the folder over and comes to the front.
        if (!folders.isEmpty() && sendOpenRequest(channelName, folders, std::chrono::seconds(5))) return 0;
        refuseSecondInstance(app);
        // As `ondrel` does when the profile is taken.
        return 2;
    }
#ifndef _WIN32
    // Ctrl-C in a terminal, `kill`, or a desktop session ending without session management close the window as the
    // user would: a preview is closed first and the queue saved, instead of the process dying mid-save. Installed
    // before anything starts, so a signal during startup closes in order too.
    const StopSignals stopSignals;
#endif
    // Only the program holding the profile writes its log; it outlives the state, the window and the shutdown.
    std::optional<DiagnosticLog> diagnosticLog;
    if (profileLock.isHeld()) diagnosticLog.emplace(profile.folder, defaultServer);
    // Listening as early as possible: a second start finds the profile taken from this moment on. Requests wait in
    // the event loop until the window is there to take them.
    InstanceChannelServer channel;
    if (profileLock.isHeld() && !channel.listen(channelName))
        std::fprintf(stderr, "ondrel_uploader: folders from later starts cannot be received: %s\n",
                     qUtf8Printable(channel.errorString()));

    const KeepAwake keepAwake;
    AppState state(std::make_shared<JsonFilePreferenceStore>(profile.folder),
                   std::make_shared<KeychainSecretStore>(profile.keychainService), defaultServer);
    state.startVersionMonitor();

    HostWindow window(state, desktopScheme);
    QObject::connect(&channel, &InstanceChannelServer::openRequested, &window, &HostWindow::openCaptureFolder);
#ifndef _WIN32
    QObject::connect(&stopSignals, &StopSignals::stopRequested, &window, &QWidget::close);
#endif
    window.show();
    if (!folders.isEmpty()) window.openCaptureFolder(folders);
    const int status = QApplication::exec();
    // The window has closed: a folder handed over now would be taken and never opened.
    channel.close();
    finishShutdown(state.shutdown());
    return status;
}
