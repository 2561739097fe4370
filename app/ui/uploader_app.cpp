#include "ui/uploader_app.h"

#include "core/app_version.h"
#include "core/bilingual.h"
#include "core/detached_task.h"
#include "ui/components/notice_bar.h"
#include "ui/pages/home_shell.h"
#include "ui/pages/login_page.h"
#include "ui/pages/version_required_page.h"
#ifdef ONDREL_WITH_PLAYER
#include "ui/player/mpv_player_backend.h"
#endif
#include "ui/system_color_scheme.h"
#include "ui/theme.h"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QLabel>
#include <QPropertyAnimation>
#include <QStackedLayout>

#include <utility>

namespace ondrel {
namespace {

constexpr int themeFadeMs = 200;

// One place that knows which widget fills each slot.
QWidget *createScreen(FrameScreen screen, UiServices &ui, QWidget *parent)
{
    switch (screen) {
    case FrameScreen::versionRequired:
        return new VersionRequiredPage(ui, parent);
    case FrameScreen::home:
        return new HomeShell(ui, parent);
    case FrameScreen::login:
        return new LoginPage(ui, parent);
    }
    return nullptr;
}

const char *screenObjectName(FrameScreen screen)
{
    switch (screen) {
    case FrameScreen::versionRequired:
        return "VersionRequiredPage";
    case FrameScreen::home:
        return "HomeShell";
    case FrameScreen::login:
        return "LoginPage";
    }
    return "";
}

// None in a build without the video engine: the screens then offer no preview.
std::unique_ptr<PlayerBackend> defaultPlayerBackend()
{
#ifdef ONDREL_WITH_PLAYER
    return makeMpvPlayerBackend();
#else
    return nullptr;
#endif
}

} // namespace

FrameScreen frameScreenFor(VersionStatus status, bool signedIn)
{
    switch (status) {
    case VersionStatus::upgradeRequired:
    case VersionStatus::unavailable:
    case VersionStatus::checking:
        return FrameScreen::versionRequired;
    case VersionStatus::unchecked:
    case VersionStatus::allowed:
        break;
    }
    return signedIn ? FrameScreen::home : FrameScreen::login;
}

bool usesDarkTheme(ThemeMode mode, bool desktopPrefersDark)
{
    switch (mode) {
    case ThemeMode::light:
        return false;
    case ThemeMode::dark:
        return true;
    case ThemeMode::system:
        return desktopPrefersDark;
    }
    return true;
}

OndrelUploaderApp::OndrelUploaderApp(AppState &appState, ColorSchemeSource &scheme, QWidget *parent,
                                     std::unique_ptr<UrlOpener> urlOpener, std::unique_ptr<FolderChooser> folderChooser,
                                     std::unique_ptr<PlayerBackend> playerBackend)
    : QWidget(parent), state(appState), desktopScheme(scheme),
      urls(urlOpener ? std::move(urlOpener) : std::make_unique<SystemUrlOpener>()),
      folders(folderChooser ? std::move(folderChooser) : std::make_unique<SystemFolderChooser>()),
      players(playerBackend ? std::move(playerBackend) : defaultPlayerBackend()), ui{state,    notices, *urls,
                                                                                     *folders, this,    players.get(),
                                                                                     &guards},
      stack(new QStackedLayout(this)), lastApplicationState(QGuiApplication::applicationState())
{
    stack->setContentsMargins(0, 0, 0, 0);
    noticeBar = new NoticeBar(this);
    connect(&notices, &Notices::shown, noticeBar, &NoticeBar::showNotice);
    connect(&state, &AppState::changed, this, &OndrelUploaderApp::rebuild);
    connect(&desktopScheme, &ColorSchemeSource::changed, this, &OndrelUploaderApp::followTheme);
    connect(qApp, &QGuiApplication::applicationStateChanged, this, &OndrelUploaderApp::onApplicationStateChanged);
    rebuild();
}

OndrelUploaderApp::~OndrelUploaderApp()
{
    // Pushed screens use the player backend and the exit guards, members that are gone before the children are.
    for (const QPointer<QWidget> &screen : std::as_const(pushed))
        delete screen.data();
}

QString OndrelUploaderApp::shownNotice() const
{
    return noticeBar->text();
}

QString OndrelUploaderApp::applicationTitle() const
{
    return tr2(state.zh(), "Ondrel 上传", "Ondrel Upload") + QLatin1Char(' ') + clientVersion();
}

void OndrelUploaderApp::rebuild()
{
    setWindowTitle(applicationTitle());
    setAccessibleName(applicationTitle());
    followTheme();

    const FrameScreen wanted = frameScreenFor(state.versionStatus(), state.signedIn());
    if (shownScreen == wanted && page) return; // the screen itself follows the state's changes
    QWidget *next = createScreen(wanted, ui, this);
    next->setObjectName(QString::fromLatin1(screenObjectName(wanted)));
    stack->addWidget(next);
    if (page) page->deleteLater();
    page = next;
    shownScreen = wanted;
    showTopmost();
    handOverFolder();
}

void OndrelUploaderApp::openCaptureFolder(const QStringList &paths)
{
    waitingFolder = paths;
    handOverFolder();
}

void OndrelUploaderApp::handOverFolder()
{
    if (!waitingFolder) return;
    auto *home = qobject_cast<HomeShell *>(page.data());
    if (!home) return;
    // The preview on top stays as it is, with the wizard it was opened from underneath.
    pushed.removeAll(nullptr);
    if (!pushed.isEmpty()) return;
    // A dialog may belong to the new-job panel that the folder replaces (a folder chooser, the device registration)
    // and return into it; the folder waits until no dialog is open.
    if (QApplication::activeModalWidget()) {
        window()->installEventFilter(this);
        return;
    }
    home->openFolder(*std::exchange(waitingFolder, std::nullopt));
}

bool OndrelUploaderApp::eventFilter(QObject *watched, QEvent *event)
{
    // Sent when a dialog that blocked the window has closed; its caller has not returned yet, hence the wait.
    if (event->type() == QEvent::WindowUnblocked && watched == window()) {
        window()->removeEventFilter(this);
        QMetaObject::invokeMethod(this, &OndrelUploaderApp::handOverFolder, Qt::QueuedConnection);
    }
    return QWidget::eventFilter(watched, event);
}

void OndrelUploaderApp::push(QWidget *screen)
{
    if (!screen || pushed.contains(screen)) return;
    stack->addWidget(screen);
    pushed.append(screen);
    showTopmost();
}

void OndrelUploaderApp::remove(QWidget *screen)
{
    if (!screen || !pushed.removeOne(screen)) return;
    stack->removeWidget(screen);
    screen->hide();
    screen->deleteLater();
    showTopmost();
    handOverFolder();
}

// A pushed screen stays above the frame's own, also when the frame changes screen underneath it.
void OndrelUploaderApp::showTopmost()
{
    pushed.removeAll(nullptr);
    QWidget *top = pushed.isEmpty() ? page.data() : pushed.constLast().data();
    if (top) stack->setCurrentWidget(top);
    noticeBar->raise();
}

void OndrelUploaderApp::followTheme()
{
    const bool dark = usesDarkTheme(state.themeMode(), desktopScheme.prefersDark());
    if (appliedDark == dark) return;
    const bool firstTime = !appliedDark.has_value();
    appliedDark = dark;
    if (!firstTime) crossFade();
    if (auto *app = qobject_cast<QApplication *>(QCoreApplication::instance())) applyTheme(*app, ondrelTheme(dark));
}

// The old look stays on top as a picture and fades out over the new one.
void OndrelUploaderApp::crossFade()
{
    QWidget *top = window();
    if (!top->isVisible()) return;
    auto *snapshot = new QLabel(top);
    snapshot->setAttribute(Qt::WA_TransparentForMouseEvents);
    snapshot->setPixmap(top->grab());
    snapshot->setGeometry(top->rect());
    auto *effect = new QGraphicsOpacityEffect(snapshot);
    snapshot->setGraphicsEffect(effect);
    snapshot->show();
    snapshot->raise();
    auto *fade = new QPropertyAnimation(effect, "opacity", snapshot);
    fade->setDuration(themeFadeMs);
    fade->setStartValue(1.0);
    fade->setEndValue(0.0);
    connect(fade, &QPropertyAnimation::finished, snapshot, &QObject::deleteLater);
    fade->start();
}

void OndrelUploaderApp::onApplicationStateChanged(Qt::ApplicationState applicationState)
{
    const bool resumedNow = applicationState == Qt::ApplicationActive && lastApplicationState != Qt::ApplicationActive;
    lastApplicationState = applicationState;
    if (resumedNow) onApplicationResumed();
}

void OndrelUploaderApp::onApplicationResumed()
{
    // The state outlives the frame and guards its own waits, so nothing here needs to await it.
    startDetached(state.retryVersion(), QStringLiteral("the version check on return to the foreground"));
    Q_EMIT resumed();
}

} // namespace ondrel
