#pragma once

#include "core/state.h"
#include "ui/player/video_player.h"
#include "ui/ui_services.h"

#include <QList>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <memory>
#include <optional>

class QStackedLayout;

namespace ondrel {

class ColorSchemeSource;
class NoticeBar;

// The screens the frame chooses between.
enum class FrameScreen { versionRequired, home, login };

// The gate comes first: while the version is in question nothing else is reachable, signed in or not.
FrameScreen frameScreenFor(VersionStatus status, bool signedIn);

// Whether the theme in force is the dark one for a mode and the desktop's current preference.
bool usesDarkTheme(ThemeMode mode, bool desktopPrefersDark);

// The application frame: follows the theme mode, shows the screen the state calls for and re-checks the version
// whenever the application comes back to the foreground.
class OndrelUploaderApp final : public QWidget, private ScreenNavigator
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(OndrelUploaderApp)

public:
    // Without an opener or a chooser the system's own are used.
    // Without a player backend the application's (libmpv) is used.
    OndrelUploaderApp(AppState &state, ColorSchemeSource &desktopScheme, QWidget *parent = nullptr,
                      std::unique_ptr<UrlOpener> urlOpener = {}, std::unique_ptr<FolderChooser> folderChooser = {},
                      std::unique_ptr<PlayerBackend> playerBackend = {});
    ~OndrelUploaderApp() override;

    FrameScreen screen() const { return *shownScreen; }
    QWidget *screenWidget() const { return page; }
    bool showsDarkTheme() const { return appliedDark.value_or(false); }
    // "Ondrel 上传 1.5.4" / "Ondrel Upload 1.5.4".
    QString applicationTitle() const;
    UiServices &services() { return ui; }
    // The short message shown at the bottom of the window, empty when none is.
    QString shownNotice() const;
    // The screens pushed above the frame's own, the topmost last.
    const QList<QPointer<QWidget>> &routes() const { return pushed; }
    // What must close before the window may (the preview).
    ExitGuards &exitGuards() { return guards; }

    // A capture folder handed over from outside (the command line, a second start of the program): the home screen
    // opens it as it opens a folder dropped on its jobs tab. Until the home screen can take it (signed out, the
    // version in question, a preview or a dialog open) it waits; the first home screen free to take it does, and it
    // is forgotten then. A later folder replaces one still waiting.
    void openCaptureFolder(const QStringList &paths);
    bool holdsCaptureFolder() const { return waitingFolder.has_value(); }

Q_SIGNALS:
    // After the frame's resume hook ran for a return to the foreground.
    void resumed();

private:
    void rebuild();
    void followTheme();
    void crossFade();
    void onApplicationStateChanged(Qt::ApplicationState applicationState);
    // The application is back in the foreground: the version is checked again from here.
    void onApplicationResumed();
    void push(QWidget *screen) override;
    void remove(QWidget *screen) override;
    void showTopmost();
    void handOverFolder();
    bool eventFilter(QObject *watched, QEvent *event) override;

    AppState &state;
    ColorSchemeSource &desktopScheme;
    std::unique_ptr<UrlOpener> urls;
    std::unique_ptr<FolderChooser> folders;
    std::unique_ptr<PlayerBackend> players;
    ExitGuards guards;
    Notices notices;
    UiServices ui;
    NoticeBar *noticeBar = nullptr;
    QStackedLayout *stack = nullptr;
    QPointer<QWidget> page;
    QList<QPointer<QWidget>> pushed;
    std::optional<FrameScreen> shownScreen;
    std::optional<bool> appliedDark;
    Qt::ApplicationState lastApplicationState;
    std::optional<QStringList> waitingFolder;
};

} // namespace ondrel
