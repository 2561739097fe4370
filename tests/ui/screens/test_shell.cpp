#include "screen_fixture.h"
#include "support/screen_services.h"
#include "ui/pages/home_shell.h"
#include "ui/pages/new_job_panel.h"
#include "ui/theme.h"
#include "ui/uploader_app.h"

#include <QApplication>
#include <QDialog>
#include <QDropEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

using namespace ondrel;
using namespace ondrel::testing;

namespace {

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

// The application frame over a fixture's state, shown at a desktop size, with scripted system services.
struct ShownFrame
{
    explicit ShownFrame(ScreenFixture &fx)
        : frame(fx.appState(), desktop, nullptr, std::make_unique<ScriptedUrlOpener>(),
                std::make_unique<ScriptedFolderChooser>())
    {
        frame.resize(1000, 700);
        frame.show();
    }

    LightDesktop desktop;
    OndrelUploaderApp frame;
};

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

    // A folder handed over from outside waits through the login screen, opens in the wizard on the first home
    // screen, and is forgotten then: signing in again later does not bring it back.
    void folderFromOutsideWaitsForTheHomeScreen()
    {
        ScreenFixture fx;
        ShownFrame onScreen(fx);
        OndrelUploaderApp &frame = onScreen.frame;
        const dev::MadeCapture made = fx.capture("stereo");
        frame.openCaptureFolder({made.folder});
        QCOMPARE(frame.screen(), FrameScreen::login);
        QVERIFY(frame.holdsCaptureFolder());

        fx.signIn();
        auto *shell = qobject_cast<HomeShell *>(frame.screenWidget());
        QVERIFY(shell);
        QCOMPARE(shell->selectedTab(), int(HomeShell::newJobTab));
        QCOMPARE(shell->droppedFolder(), std::optional<QString>(made.folder));
        QVERIFY(shell->newJobPanel());
        QVERIFY(!frame.holdsCaptureFolder());

        await(fx.appState().logout());
        fx.signIn();
        shell = qobject_cast<HomeShell *>(frame.screenWidget());
        QVERIFY(shell);
        QCOMPARE(shell->selectedTab(), int(HomeShell::jobsTab));
        QVERIFY(!shell->droppedFolder());
    }

    // Unlike a drop, a folder from outside opens from any tab, replacing a panel filled in as a drop does; a path
    // that is no folder says so as a drop does and changes nothing.
    void folderFromOutsideOpensFromAnyTab()
    {
        ScreenFixture fx;
        fx.signIn();
        ShownFrame onScreen(fx);
        OndrelUploaderApp &frame = onScreen.frame;
        auto *shell = qobject_cast<HomeShell *>(frame.screenWidget());
        QVERIFY(shell);
        QSignalSpy notices(&frame.services().notices, &Notices::shown);

        clickTab(*shell, "nav-new-job");
        NewJobPanel *halfFilled = shell->newJobPanel();
        halfFilled->findChild<QLineEdit *>(QStringLiteral("folderEdit"))->setText(QStringLiteral("/typed/path"));
        clickTab(*shell, "nav-devices");
        const int generation = shell->newJobGeneration();
        frame.openCaptureFolder({fx.scratch.filePath(QStringLiteral("missing"))});
        QCOMPARE(notices.count(), 1);
        QCOMPARE(notices.at(0).at(0).toString(), QStringLiteral("请拖入文件夹"));
        QCOMPARE(shell->selectedTab(), int(HomeShell::devicesTab));
        QCOMPARE(shell->newJobGeneration(), generation);
        QCOMPARE(shell->newJobPanel(), halfFilled);

        const dev::MadeCapture made = fx.capture("quad");
        frame.openCaptureFolder({made.files.first()});
        QCOMPARE(shell->selectedTab(), int(HomeShell::newJobTab));
        QCOMPARE(shell->droppedFolder(), std::optional<QString>(made.folder));
        QVERIFY(shell->newJobPanel() != halfFilled);
        QCOMPARE(notices.count(), 1);

        // From the new-job tab itself too.
        NewJobPanel *shown = shell->newJobPanel();
        const dev::MadeCapture other = fx.capture("stereo");
        frame.openCaptureFolder({other.folder});
        QCOMPARE(shell->droppedFolder(), std::optional<QString>(other.folder));
        QVERIFY(shell->newJobPanel() != shown);
    }

    // A preview on top, or an open dialog, may belong to the panel the folder would replace: the folder waits
    // until it is gone.
    void folderFromOutsideWaitsForPreviewsAndDialogs()
    {
        ScreenFixture fx;
        fx.signIn();
        ShownFrame onScreen(fx);
        OndrelUploaderApp &frame = onScreen.frame;
        auto *shell = qobject_cast<HomeShell *>(frame.screenWidget());
        QVERIFY(shell);
        const dev::MadeCapture first = fx.capture("stereo");
        const dev::MadeCapture second = fx.capture("quad");

        auto *preview = new QWidget;
        frame.services().navigator->push(preview);
        frame.openCaptureFolder({first.folder});
        QVERIFY(frame.holdsCaptureFolder());
        QCOMPARE(shell->selectedTab(), int(HomeShell::jobsTab));
        frame.services().navigator->remove(preview);
        QVERIFY(!frame.holdsCaptureFolder());
        QCOMPARE(shell->droppedFolder(), std::optional<QString>(first.folder));

        QDialog dialog(&frame);
        dialog.setModal(true);
        dialog.show();
        QTRY_COMPARE(QApplication::activeModalWidget(), &dialog);
        NewJobPanel *before = shell->newJobPanel();
        frame.openCaptureFolder({second.folder});
        QVERIFY(frame.holdsCaptureFolder());
        QCOMPARE(shell->newJobPanel(), before);
        dialog.hide();
        QTRY_VERIFY(!frame.holdsCaptureFolder());
        QCOMPARE(shell->droppedFolder(), std::optional<QString>(second.folder));
        QVERIFY(shell->newJobPanel() != before);
    }

    // The frame shows the login screen signed out, the home shell once signed in, and the short messages of any
    // screen in its bar.
    void frameFollowsTheSession()
    {
        ScreenFixture fx;
        ShownFrame onScreen(fx);
        OndrelUploaderApp &frame = onScreen.frame;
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
