/*
 * Tests that DesktopColorScheme takes its dark or light answer from the desktop and follows later
 * changes. The platform decides which of two classes named ColorSchemeTest is compiled. Outside
 * Windows a fake settings portal on a private D-Bus bus answers Read and emits SettingChanged; on
 * Windows the test writes a registry value and passes a hand-made message to the native event
 * filter. In the bus variant the order matters: bus address first, then the session connection,
 * then the portal, and only then the object under test.
 */
#include "ui/system_color_scheme.h"
#include "ui/theme.h"

#ifndef _WIN32
// The desktop portal on a private session bus; the Windows registry is at the end.
#include "support/private_bus.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusVariant>
#include <QSignalSpy>
#include <QTest>

using namespace ondrel;

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString appearance = QStringLiteral("org.freedesktop.appearance");
const QString colorScheme = QStringLiteral("color-scheme");

} // namespace

// The desktop portal's settings interface, as desktops publish it on the session bus.
class FakePortalSettings final : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

public:
    // Sent with the next Read: 1 stands for dark, 2 for light, 0 for no preference. Assigning it
    // emits nothing; a running reader learns of a change through SettingChanged.
    uint scheme = 0;
    bool wrapTwice = true; // older portals answer Read with a variant inside a variant

public Q_SLOTS:
    QDBusVariant Read(const QString &group, const QString &key)
    {
        // Any other setting gets an empty string instead of a number, so a reader asking for the
        // wrong group or key never receives the scheme.
        if (group != appearance || key != colorScheme) return QDBusVariant(QVariant(QString()));
        const QDBusVariant value{QVariant(scheme)};
        // With scheme 1 the answer is variant(variant(1)) when wrapped twice and variant(1)
        // otherwise.
        return wrapTwice ? QDBusVariant(QVariant::fromValue(value)) : value;
    }

Q_SIGNALS:
    void SettingChanged(const QString &group, const QString &key, const QDBusVariant &value);
};

// Runs a private session bus with a portal on it; skipped where there is no D-Bus daemon to run.
class ColorSchemeTest final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (!testing::PrivateBus::available()) QSKIP("no dbus-daemon on this machine");
        const QByteArray address = bus.start().toUtf8();
        QVERIFY(!address.isEmpty());
        // Before the first use of the session bus in this process.
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);
        // Qt opens this shared connection on first use and keeps it, so changing the address
        // afterwards would have no effect.
        QVERIFY(QDBusConnection::sessionBus().isConnected());

        // The portal has a connection of its own, so calls from the session connection cross the
        // bus as they would to another program.
        portalBus = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QString::fromUtf8(address), QStringLiteral("fake-portal")));
        QVERIFY(portalBus->isConnected());
        QVERIFY(portalBus->registerService(portalService));
        // The slots flag makes Read callable and the signals flag carries SettingChanged onto the
        // bus; the interface name comes from the class info.
        QVERIFY(portalBus->registerObject(portalPath, &portal,
                                          QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
    }

    // The palette belongs to the application, so a row that set the dark one would otherwise
    // affect the next.
    void init() { QApplication::setPalette(ondrelTheme(false).palette); }

    void cleanupTestCase()
    {
        // Still null if initTestCase() skipped or failed early, since Qt Test calls this function
        // even then.
        if (portalBus) {
            portalBus->unregisterObject(portalPath);
            portalBus.reset();
            QDBusConnection::disconnectFromBus(QStringLiteral("fake-portal"));
        }
        bus.stop();
    }

    void readsPortalAtStart_data()
    {
        QTest::addColumn<uint>("scheme");
        QTest::addColumn<bool>("wrapTwice");
        QTest::addColumn<bool>("darkPalette"); // the desktop palette at start
        QTest::addColumn<bool>("expected");

        QTest::newRow("prefers dark") << 1u << true << false << true;
        QTest::newRow("prefers dark, wrapped once") << 1u << false << false << true;
        QTest::newRow("prefers light over a dark palette") << 2u << true << true << false;
        QTest::newRow("no preference: light palette decides") << 0u << true << false << false;
        QTest::newRow("no preference: dark palette decides") << 0u << true << true << true;
    }

    void readsPortalAtStart()
    {
        QFETCH(uint, scheme);
        QFETCH(bool, wrapTwice);
        QFETCH(bool, darkPalette);
        QFETCH(bool, expected);
        portal.scheme = scheme;
        portal.wrapTwice = wrapTwice;
        // Set before the object is built, because the palette supplies its guess until the portal
        // answers.
        QApplication::setPalette(ondrelTheme(darkPalette).palette);

        const DesktopColorScheme desktop;
        // The portal answers asynchronously; "no preference" rows keep the palette's guess, so wait for the answer.
        QTRY_VERIFY(desktop.desktopAnswered());
        QCOMPARE(desktop.prefersDark(), expected);
    }

    void followsPortalWhileRunning()
    {
        // Light agrees with the palette from init(), so the portal's first answer changes nothing
        // and the spy counts only what the signals cause.
        portal.scheme = 2;
        const DesktopColorScheme desktop;
        const QSignalSpy changed(&desktop, &ColorSchemeSource::changed);
        QTRY_VERIFY(!desktop.prefersDark());

        Q_EMIT portal.SettingChanged(appearance, colorScheme, QDBusVariant(QVariant(1u)));
        QTRY_VERIFY(desktop.prefersDark());
        QCOMPARE(changed.count(), 1);

        // Other settings do not count.
        Q_EMIT portal.SettingChanged(QStringLiteral("org.gnome.desktop.interface"), colorScheme,
                                     QDBusVariant(QVariant(2u)));
        Q_EMIT portal.SettingChanged(appearance, QStringLiteral("accent-color"), QDBusVariant(QVariant(2u)));
        Q_EMIT portal.SettingChanged(appearance, colorScheme, QDBusVariant(QVariant(2u)));
        QTRY_VERIFY(!desktop.prefersDark());
        // The spy is not cleared: one change to dark plus one back to light.
        QCOMPARE(changed.count(), 2);
    }

private:
    testing::PrivateBus bus;
    // A pointer, because the connection can be made only once the bus has an address.
    std::unique_ptr<QDBusConnection> portalBus;
    FakePortalSettings portal;
};

#else

#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include <windows.h>

using namespace ondrel;

namespace {

const QString personalizeKey =
    QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize");

void setAppsUseLightTheme(int value)
{
    QSettings personalize(personalizeKey, QSettings::NativeFormat);
    personalize.setValue(QStringLiteral("AppsUseLightTheme"), value);
    // Writes the value out now, so that it is in the registry before the object under test looks.
    personalize.sync();
}

} // namespace

// The registry value, and Windows' broadcast that its colour set changed, through the program's native event filter.
class ColorSchemeTest final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cleanupTestCase()
    {
        QSettings(personalizeKey, QSettings::NativeFormat).remove(QStringLiteral("AppsUseLightTheme"));
    }

    void followsTheRegistryValue()
    {
        setAppsUseLightTheme(0);
        DesktopColorScheme desktop;
        // No event loop runs in between: the registry has to be read during construction, unlike
        // the portal.
        QVERIFY(desktop.desktopAnswered());
        QVERIFY(desktop.prefersDark());
        QSignalSpy changed(&desktop, &ColorSchemeSource::changed);

        setAppsUseLightTheme(1);
        MSG broadcast{};
        broadcast.message = WM_SETTINGCHANGE;
        // The message names the changed area through lParam, which points at this array, so the
        // array must outlive the call.
        wchar_t area[] = L"ImmersiveColorSet";
        broadcast.lParam = reinterpret_cast<LPARAM>(area);
        // False lets the message travel on to other receivers.
        QVERIFY(!desktop.nativeEventFilter("windows_generic_MSG", &broadcast, nullptr));
        QTRY_VERIFY(!desktop.prefersDark());
        QCOMPARE(changed.count(), 1);

        // Other settings that change say nothing of the colours.
        setAppsUseLightTheme(0);
        // The registry now says dark, so reacting to this area would show as a flip.
        wchar_t other[] = L"Environment";
        broadcast.lParam = reinterpret_cast<LPARAM>(other);
        desktop.nativeEventFilter("windows_generic_MSG", &broadcast, nullptr);
        // There is no event to wait for when nothing should happen, so a late reaction is given 50
        // ms to appear.
        QTest::qWait(50);
        QVERIFY(!desktop.prefersDark());
    }
};

#endif

int runColorSchemeTest(int argc, char **argv)
{
    ColorSchemeTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_color_scheme.moc"
