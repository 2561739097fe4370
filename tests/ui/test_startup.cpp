#include "ui/components/spinner.h"
#include "ui/startup_app.h"
#include "ui/uploader_app.h"
#include "ui_fixtures.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

using namespace ondrel;
using namespace ondrel::testing;

namespace {

constexpr QRgb lightBackground = 0xFFEEF3F8;
constexpr QRgb darkBackground = 0xFF070B12;

QRgb appBackground()
{
    return QApplication::palette().color(QPalette::Window).rgba();
}

// What the startup screen shows, as the user sees it.
struct Shown
{
    QStringList texts; // visible labels
    bool spinner = false;
    QString button; // visible button text, empty when none
};

Shown shown(const OndrelStartupApp &startup)
{
    Shown result;
    for (const QLabel *label : startup.findChildren<QLabel *>())
        if (label->isVisibleTo(&startup)) result.texts << label->text();
    for (const Spinner *spinner : startup.findChildren<Spinner *>())
        result.spinner = result.spinner || spinner->isVisibleTo(&startup);
    for (const QPushButton *button : startup.findChildren<QPushButton *>())
        if (button->isVisibleTo(&startup)) result.button = button->text();
    return result;
}

} // namespace

class StartupTest final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Loading in the light theme whatever the stored theme; once restored the frame takes over in that theme.
    void loadsInLightThenHandsOverToFrame()
    {
        auto prefs = std::make_shared<GatedPreferenceStore>();
        prefs->stored = {{QStringLiteral("theme"), QStringLiteral("dark")}};
        // The gate must admit the client for the login screen to show.
        const AdmittingService service;
        const auto state = makeState(prefs, service.address());
        SwitchableColorScheme desktop;
        OndrelStartupApp startup(*state, desktop);

        const Shown loading = shown(startup);
        QCOMPARE(loading.texts, QStringList{QStringLiteral("正在读取本机配置并恢复登录…")});
        QVERIFY(loading.spinner);
        QVERIFY(loading.button.isEmpty());
        QVERIFY(!startup.startupReady());
        QCOMPARE(appBackground(), lightBackground);

        prefs->release();
        QTRY_VERIFY(startup.startupReady());
        QVERIFY(startup.frame());
        QCOMPARE(startup.frame()->screen(), FrameScreen::login);
        QVERIFY(startup.frame()->isVisibleTo(&startup));
        QCOMPARE(appBackground(), darkBackground);
    }

    void failureShowsRetryInStoredLanguage_data()
    {
        QTest::addColumn<bool>("zh");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("retry");
        QTest::newRow("Chinese") << true << QStringLiteral("启动未完成，请重试。") << QStringLiteral("重试启动");
        QTest::newRow("English") << false << QStringLiteral("Startup did not complete. Please retry.")
                                 << QStringLiteral("Retry startup");
    }

    // The final save of the restore fails: failure screen with a retry, and the debug line on standard error.
    // Retrying once the store works again reaches the frame on the same state.
    void failureShowsRetryInStoredLanguage()
    {
        QFETCH(bool, zh);
        QFETCH(QString, message);
        QFETCH(QString, retry);

        auto prefs = std::make_shared<MemoryPreferenceStore>(PreferenceValues{{QStringLiteral("zh"), zh}});
        prefs->failSave = true;
        const auto state = makeState(prefs);
        SwitchableColorScheme desktop;
        StderrCapture errors;
        OndrelStartupApp startup(*state, desktop);

        QTRY_VERIFY(startup.startupFailed());
        // The message, then in place of a stack trace the type of what was thrown.
        const QString written = errors.text();
        QVERIFY2(QRegularExpression(QStringLiteral("^Ondrel startup failed: preference store unavailable\n\\S.*\n$"))
                     .match(written)
                     .hasMatch(),
                 qPrintable(written));
        const Shown failed = shown(startup);
        QCOMPARE(failed.texts.size(), 1);
        QCOMPARE(failed.texts.constFirst(), message);
        QVERIFY(!failed.spinner);
        QCOMPARE(failed.button, retry);
        QVERIFY(!startup.startupReady());

        prefs->failSave = false;
        auto *button = startup.findChild<QPushButton *>();
        QVERIFY(button);
        QTest::mouseClick(button, Qt::LeftButton);
        QTRY_VERIFY(startup.startupReady());
        QVERIFY(!startup.startupFailed());
        QVERIFY(startup.frame());
        QCOMPARE(prefs->stored.count(QStringLiteral("upload_state_v2")), 1u);
    }

    // Retry goes back to the loading state while the second attempt runs.
    void retryShowsLoadingAgain()
    {
        auto prefs = std::make_shared<MemoryPreferenceStore>();
        prefs->failLoad = true;
        const auto state = makeState(prefs);
        SwitchableColorScheme desktop;
        StderrCapture errors;
        OndrelStartupApp startup(*state, desktop);
        QTRY_VERIFY(startup.startupFailed());

        // The second attempt fails too; between the two the loading state was shown again.
        QStringList seen;
        connect(&startup, &OndrelStartupApp::failedChanged, &startup, [&] {
            if (!startup.startupFailed()) seen << shown(startup).texts;
        });
        QTest::mouseClick(startup.findChild<QPushButton *>(), Qt::LeftButton);
        QTRY_VERIFY(startup.startupFailed());
        QCOMPARE(seen, QStringList{QStringLiteral("正在读取本机配置并恢复登录…")});
        // Each failed attempt wrote its own line.
        QCOMPARE(errors.text().count(QStringLiteral("Ondrel startup failed: preference store unavailable\n")), 2);
    }

    // A screen closed while the restore still runs must not be touched when the restore ends.
    void screenGoneBeforeRestoreEnds()
    {
        auto prefs = std::make_shared<GatedPreferenceStore>();
        const auto state = makeState(prefs);
        SwitchableColorScheme desktop;
        {
            OndrelStartupApp startup(*state, desktop);
        }
        prefs->release();
        // The restore ends with its save; under the sanitizers a touch of the gone screen would abort here.
        QTRY_VERIFY(prefs->stored.count(QStringLiteral("upload_state_v2")) == 1);
    }
};

int runStartupTest(int argc, char **argv)
{
    StartupTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_startup.moc"
