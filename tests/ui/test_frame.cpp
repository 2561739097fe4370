#include "support/coro_wait.h"
#include "ui/pages/login_page.h"
#include "ui/theme.h"
#include "ui/uploader_app.h"
#include "ui_fixtures.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

using namespace ondrel;
using namespace ondrel::testing;

Q_DECLARE_METATYPE(ondrel::VersionStatus)
Q_DECLARE_METATYPE(ondrel::FrameScreen)
Q_DECLARE_METATYPE(ondrel::ThemeMode)

namespace {

QRgb appBackground()
{
    return QApplication::palette().color(QPalette::Window).rgba();
}
constexpr QRgb lightBackground = 0xFFEEF3F8;
constexpr QRgb darkBackground = 0xFF070B12;

} // namespace

class FrameTest final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void screenChoice_data()
    {
        QTest::addColumn<VersionStatus>("status");
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<FrameScreen>("expected");

        QTest::newRow("unchecked, signed out") << VersionStatus::unchecked << false << FrameScreen::login;
        QTest::newRow("unchecked, signed in") << VersionStatus::unchecked << true << FrameScreen::home;
        QTest::newRow("allowed, signed out") << VersionStatus::allowed << false << FrameScreen::login;
        QTest::newRow("allowed, signed in") << VersionStatus::allowed << true << FrameScreen::home;
        QTest::newRow("checking, signed out") << VersionStatus::checking << false << FrameScreen::versionRequired;
        QTest::newRow("checking wins over a session")
            << VersionStatus::checking << true << FrameScreen::versionRequired;
        QTest::newRow("upgrade required wins over a session")
            << VersionStatus::upgradeRequired << true << FrameScreen::versionRequired;
        QTest::newRow("upgrade required, signed out")
            << VersionStatus::upgradeRequired << false << FrameScreen::versionRequired;
        QTest::newRow("unavailable wins over a session")
            << VersionStatus::unavailable << true << FrameScreen::versionRequired;
        QTest::newRow("unavailable, signed out") << VersionStatus::unavailable << false << FrameScreen::versionRequired;
    }

    void screenChoice()
    {
        QFETCH(VersionStatus, status);
        QFETCH(bool, signedIn);
        QFETCH(FrameScreen, expected);
        QCOMPARE(frameScreenFor(status, signedIn), expected);
    }

    // A restored, signed-out state shows the login slot, in the stored language, and keeps the same page
    // (with what the user typed) across notifications that do not change the choice.
    void restoredStateShowsLoginAndKeepsIt()
    {
        auto prefs = std::make_shared<MemoryPreferenceStore>(PreferenceValues{{QStringLiteral("zh"), false}});
        // The gate must admit the client for the login screen to show.
        const AdmittingService service;
        const auto state = makeState(prefs, service.address());
        await(state->restore());
        SwitchableColorScheme desktop;
        OndrelUploaderApp frame(*state, desktop);

        QCOMPARE(frame.screen(), FrameScreen::login);
        QCOMPARE(frame.screenWidget()->objectName(), QStringLiteral("LoginPage"));
        auto *page = qobject_cast<LoginPage *>(frame.screenWidget());
        QVERIFY(page);
        auto *account = page->findChild<QLineEdit *>(QStringLiteral("login-account"));
        QVERIFY(account);
        account->setText(QStringLiteral("typed before the switch"));
        QCOMPARE(frame.applicationTitle(), QStringLiteral("Ondrel Upload 1.5.4"));

        state->setZh(true);
        QCOMPARE(frame.screenWidget(), page);
        QCOMPARE(account->text(), QStringLiteral("typed before the switch"));
        QCOMPARE(frame.applicationTitle(), QStringLiteral("Ondrel 上传 1.5.4"));
    }

    void themeFollowsMode_data()
    {
        QTest::addColumn<ThemeMode>("mode");
        QTest::addColumn<bool>("desktopDark");
        QTest::addColumn<QRgb>("background");

        QTest::newRow("light on a dark desktop") << ThemeMode::light << true << lightBackground;
        QTest::newRow("dark on a light desktop") << ThemeMode::dark << false << darkBackground;
        QTest::newRow("system, desktop dark") << ThemeMode::system << true << darkBackground;
        QTest::newRow("system, desktop light") << ThemeMode::system << false << lightBackground;
    }

    void themeFollowsMode()
    {
        QFETCH(ThemeMode, mode);
        QFETCH(bool, desktopDark);
        QFETCH(QRgb, background);

        const auto state = makeState(std::make_shared<MemoryPreferenceStore>());
        SwitchableColorScheme desktop;
        desktop.set(desktopDark);
        // Start from the other theme so the frame has to switch.
        state->setTheme(background == lightBackground ? ThemeMode::dark : ThemeMode::light);
        OndrelUploaderApp frame(*state, desktop);
        QCOMPARE(appBackground(), background == lightBackground ? darkBackground : lightBackground);

        state->setTheme(mode);
        QCOMPARE(appBackground(), background);
        QCOMPARE(frame.showsDarkTheme(), background == darkBackground);
    }

    // In system mode the frame follows the desktop switching while it runs; in a fixed mode it does not.
    void systemModeFollowsDesktopSwitch()
    {
        const auto state = makeState(std::make_shared<MemoryPreferenceStore>());
        state->setTheme(ThemeMode::system);
        SwitchableColorScheme desktop;
        OndrelUploaderApp frame(*state, desktop);
        QCOMPARE(appBackground(), lightBackground);

        desktop.set(true);
        QCOMPARE(appBackground(), darkBackground);
        desktop.set(false);
        QCOMPARE(appBackground(), lightBackground);

        state->setTheme(ThemeMode::dark);
        desktop.set(false);
        QCOMPARE(appBackground(), darkBackground);
    }

    // On screen, a switch fades the old look out over the new one; the picture of the old look must not stay.
    void themeSwitchFadeLeavesNothingBehind()
    {
        const auto state = makeState(std::make_shared<MemoryPreferenceStore>());
        SwitchableColorScheme desktop;
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        auto *frame = new OndrelUploaderApp(*state, desktop, &window);
        layout->addWidget(frame);
        window.resize(400, 300);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const auto overlays = [&window] {
            int count = 0;
            for (QObject *child : window.children())
                if (auto *label = qobject_cast<QLabel *>(child); label && !label->pixmap().isNull()) ++count;
            return count;
        };

        state->setTheme(ThemeMode::light);
        QCOMPARE(overlays(), 1);
        QCOMPARE(appBackground(), lightBackground);
        state->setTheme(ThemeMode::dark); // a second switch while the first still fades
        QTRY_COMPARE(overlays(), 0);
        QCOMPARE(appBackground(), darkBackground);
    }

    // Coming back to the foreground runs the resume hook once per return; staying active does not. The
    // platform's reports are played in by emitting them, as the offscreen platform never leaves "active".
    void resumeRunsOnReturnToForeground()
    {
        const auto state = makeState(std::make_shared<MemoryPreferenceStore>());
        SwitchableColorScheme desktop;
        OndrelUploaderApp frame(*state, desktop);
        const QSignalSpy resumed(&frame, &OndrelUploaderApp::resumed);
        auto *app = qGuiApp;

        Q_EMIT app->applicationStateChanged(Qt::ApplicationInactive);
        QCOMPARE(resumed.count(), 0);
        Q_EMIT app->applicationStateChanged(Qt::ApplicationActive);
        QCOMPARE(resumed.count(), 1);
        // The return re-checked the version; this state's service address is a closed port.
        QTRY_COMPARE(state->versionStatus(), VersionStatus::unavailable);
        Q_EMIT app->applicationStateChanged(Qt::ApplicationActive);
        QCOMPARE(resumed.count(), 1);
        Q_EMIT app->applicationStateChanged(Qt::ApplicationHidden);
        Q_EMIT app->applicationStateChanged(Qt::ApplicationSuspended);
        Q_EMIT app->applicationStateChanged(Qt::ApplicationActive);
        QCOMPARE(resumed.count(), 2);
    }
};

int runFrameTest(int argc, char **argv)
{
    FrameTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_frame.moc"
