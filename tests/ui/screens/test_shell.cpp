#include "screen_fixture.h"
#include "ui/pages/home_shell.h"
#include "ui/pages/new_job_panel.h"
#include "ui/system_color_scheme.h"
#include "ui/theme.h"
#include "ui/uploader_app.h"

#include <QApplication>
#include <QDropEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

using namespace ondrel;
using namespace ondrel::testing;

namespace {

class FixedColorScheme final : public ColorSchemeSource
{
public:
    bool prefersDark() const override { return false; }
};

// A drag that enters the shell and is dropped on it, as the window system delivers one.
void dragAndDrop(QWidget &target, const QStringList &paths, bool drop = true)
{
    QMimeData data;
    QList<QUrl> urls;
    for (const QString &path : paths)
        urls.append(QUrl::fromLocalFile(path));
    data.setUrls(urls);
    const QPoint at = target.rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&target, &enter);
    if (!drop) return;
    QDropEvent dropped(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&target, &dropped);
}

void clickTab(HomeShell &shell, const char *name)
{
    auto *button = shell.findChild<QToolButton *>(QString::fromLatin1(name));
    QVERIFY(button);
    button->click();
}

} // namespace

class ShellTest final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Tabs are built on first visit and kept with what was typed in them.
    void tabsAreBuiltOnFirstVisitAndKept()
    {
        ScreenFixture fx;
        fx.signIn();
        HomeShell shell(fx.services);
        QVERIFY(shell.isTabBuilt(HomeShell::jobsTab));
        QVERIFY(shell.tabWidget(HomeShell::jobsTab)->isVisibleTo(&shell));
        for (const int tab : {HomeShell::newJobTab, HomeShell::devicesTab, HomeShell::settingsTab})
            QVERIFY(!shell.isTabBuilt(tab));

        clickTab(shell, "nav-new-job");
        QCOMPARE(shell.selectedTab(), int(HomeShell::newJobTab));
        NewJobPanel *panel = shell.newJobPanel();
        QVERIFY(panel);
        auto *folder = panel->findChild<QLineEdit *>();
        QVERIFY(folder);
        folder->setText(QStringLiteral("/typed/path"));

        clickTab(shell, "nav-settings");
        QVERIFY(shell.isTabBuilt(HomeShell::settingsTab));
        QVERIFY(shell.tabWidget(HomeShell::settingsTab)->isVisibleTo(&shell));
        QVERIFY(!shell.tabWidget(HomeShell::newJobTab)->isVisibleTo(&shell));
        QVERIFY(!shell.isTabBuilt(HomeShell::devicesTab));
        clickTab(shell, "nav-new-job");
        QCOMPARE(shell.newJobPanel(), panel);
        QCOMPARE(folder->text(), QStringLiteral("/typed/path"));
    }

    // A folder dropped on the jobs tab opens a fresh new-job panel for it, replacing a half-filled one; a drop
    // with nothing usable says so and stays; on another tab a drag shows no overlay and a drop does nothing.
    void dropsOnTheJobsTab()
    {
        ScreenFixture fx;
        fx.signIn();
        QWidget window;
        window.resize(1000, 700);
        auto *shell = new HomeShell(fx.services, &window);
        shell->resize(window.size());
        QSignalSpy notices(&fx.notices, &Notices::shown);

        dragAndDrop(*shell, {fx.scratch.filePath(QStringLiteral("missing"))});
        QCOMPARE(shell->selectedTab(), int(HomeShell::jobsTab));
        QCOMPARE(notices.count(), 1);
        QCOMPARE(notices.at(0).at(0).toString(), QStringLiteral("请拖入文件夹"));
        QVERIFY(!shell->isDragging());

        clickTab(*shell, "nav-new-job");
        NewJobPanel *halfFilled = shell->newJobPanel();
        clickTab(*shell, "nav-jobs");
        const dev::MadeCapture made = fx.capture("stereo");
        dragAndDrop(*shell, {made.files.first()}, false);
        QVERIFY(shell->isDragging());
        QVERIFY(shell->showsDropOverlay());
        dragAndDrop(*shell, {made.files.first()});
        QCOMPARE(shell->selectedTab(), int(HomeShell::newJobTab));
        QCOMPARE(shell->droppedFolder(), std::optional<QString>(made.folder));
        QVERIFY(shell->newJobPanel() != halfFilled);
        QVERIFY(!shell->showsDropOverlay());

        clickTab(*shell, "nav-devices");
        const int generation = shell->newJobGeneration();
        dragAndDrop(*shell, {made.folder}, false);
        QVERIFY(!shell->showsDropOverlay());
        dragAndDrop(*shell, {made.folder});
        QCOMPARE(shell->selectedTab(), int(HomeShell::devicesTab));
        QCOMPARE(shell->newJobGeneration(), generation);
    }

    // The frame shows the login screen signed out, the home shell once signed in, and the short messages of any
    // screen in its bar.
    void frameFollowsTheSession()
    {
        ScreenFixture fx;
        FixedColorScheme desktop;
        OndrelUploaderApp frame(fx.appState(), desktop, nullptr, std::make_unique<ScriptedUrlOpener>(),
                                std::make_unique<ScriptedFolderChooser>());
        frame.resize(1000, 700);
        frame.show();
        QCOMPARE(frame.screen(), FrameScreen::login);
        fx.signIn();
        QCOMPARE(frame.screen(), FrameScreen::home);
        QVERIFY(qobject_cast<HomeShell *>(frame.screenWidget()));
        frame.services().notices.show(QStringLiteral("请拖入文件夹"));
        QCOMPARE(frame.shownNotice(), QStringLiteral("请拖入文件夹"));
        await(fx.appState().logout());
        QCOMPARE(frame.screen(), FrameScreen::login);
    }
};

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setStyle(ondrelStyle());
    applyTheme(app, ondrelTheme(false));
    ShellTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_shell.moc"
