#include "console.h"
#include "core/app_version.h"
#include "core/errors.h"
#include "core/prefs.h"
#include "core/profile.h"
#include "core/profile_lock.h"
#include "core/secrets.h"
#include "core/servers.h"
#include "core/state.h"
#include "host_window.h"
#include "keep_awake.h"
#include "ui/system_color_scheme.h"
#include "ui/theme.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QEventLoop>
#include <QFutureWatcher>
#include <QIcon>
#include <QLocale>
#include <QMessageBox>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>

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

    attachParentConsole();
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Ondrel"));
    QCoreApplication::setApplicationName(QStringLiteral("ondrel_uploader"));
    QCoreApplication::setApplicationVersion(clientVersion());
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
    // An unwritable profile folder is not a second instance; the restore reports that one.
    if (!profileLock.tryAcquire() && profileLock.heldByAnother()) {
        refuseSecondInstance(app);
        // As `ondrel` does when the profile is taken.
        return 2;
    }

    const KeepAwake keepAwake;
    AppState state(std::make_shared<JsonFilePreferenceStore>(profile.folder),
                   std::make_shared<KeychainSecretStore>(profile.keychainService), defaultServer);
    state.startVersionMonitor();

    HostWindow window(state, desktopScheme);
    window.show();
    const int status = QApplication::exec();
    finishShutdown(state.shutdown());
    return status;
}
