/*
 * Tracks whether the desktop asks for dark colours and signals when the answer changes. It starts
 * from a guess based on the palette, then asks the desktop itself: synchronously from the registry
 * on Windows, over D-Bus elsewhere. Later notices either carry the new value or trigger another
 * read, and both end in update(), which emits changed() only for a real difference.
 */
#include "ui/system_color_scheme.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>
#include <QTimer>

#ifdef _WIN32
#include <QSettings>

#include <windows.h>
#else
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#endif

namespace ondrel {
namespace {

#ifndef _WIN32
const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString portalInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearanceGroup = QStringLiteral("org.freedesktop.appearance");
const QString colorSchemeKey = QStringLiteral("color-scheme");

// Older portals wrap the value twice.
QVariant unwrapped(QVariant value)
{
    // A loop rather than a single step, so a value wrapped once and one wrapped twice both end as
    // the plain value.
    while (value.metaType() == QMetaType::fromType<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    return value;
}
#endif

// Compares background with text instead of using a fixed threshold; equal lightness counts as
// light.
bool paletteLooksDark(const QPalette &palette)
{
    return palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness();
}

} // namespace

DesktopColorScheme::DesktopColorScheme(QObject *parent)
    : ColorSchemeSource(parent), paletteSaysDark(paletteLooksDark(QGuiApplication::palette()))
{
    // The guess is taken once, at construction: after applyTheme() has replaced the application
    // palette, reading it again would report the client's own theme instead of the desktop's.
    dark = paletteSaysDark;
    if (auto *app = QCoreApplication::instance()) app->installEventFilter(this);
#ifdef _WIN32
    if (auto *app = QCoreApplication::instance()) app->installNativeEventFilter(this);
    refresh();
#else
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        // Subscribed before the first read, so that a change made between the two is not missed.
        bus.connect(portalService, portalPath, portalInterface, QStringLiteral("SettingChanged"), this,
                    SLOT(onPortalSettingChanged(QString, QString, QDBusVariant)));
        readPortal();
    }
#endif
}

DesktopColorScheme::~DesktopColorScheme()
{
    // The application object may already be gone, and then there is no filter left to remove.
    if (auto *app = QCoreApplication::instance()) {
        app->removeEventFilter(this);
#ifdef _WIN32
        app->removeNativeEventFilter(this);
#endif
    }
}

bool DesktopColorScheme::eventFilter(QObject *watched, QEvent *event)
{
    // Installed on the application object, the filter sees events for its other objects too; it
    // only takes note and does not consume them.
    if (event->type() == QEvent::ThemeChange) refreshSoon();
    return ColorSchemeSource::eventFilter(watched, event);
}

bool DesktopColorScheme::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result)
{
    Q_UNUSED(result)
#ifdef _WIN32
    if (eventType != "windows_generic_MSG") return false;
    const auto *msg = static_cast<const MSG *>(message);
    if (msg->message == WM_SETTINGCHANGE && msg->lParam != 0 &&
        lstrcmpW(reinterpret_cast<LPCWSTR>(msg->lParam), L"ImmersiveColorSet") == 0)
        refreshSoon();
#else
    Q_UNUSED(eventType)
    Q_UNUSED(message)
#endif
    return false;
}

// Every window hears of a change; one re-read per burst is enough.
void DesktopColorScheme::refreshSoon()
{
    if (refreshQueued) return;
    refreshQueued = true;
    // The zero timer fires once control is back in the event loop. With this object as context,
    // the call is dropped if the object is destroyed first.
    QTimer::singleShot(0, this, [this] {
        refreshQueued = false;
        refresh();
    });
}

void DesktopColorScheme::refresh()
{
#ifdef _WIN32
    const QSettings personalize(
        QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize"),
        QSettings::NativeFormat);
    const QVariant light = personalize.value(QStringLiteral("AppsUseLightTheme"));
    // A stored 0 means dark and 1 means light; without the value the palette's guess decides.
    update(light.isValid() ? light.toInt() == 0 : paletteSaysDark);
    answered = true;
#else
    if (QDBusConnection::sessionBus().isConnected())
        readPortal();
    else
        answered = true;
#endif
}

void DesktopColorScheme::update(bool nowDark)
{
    if (nowDark == dark) return;
    dark = nowDark;
    Q_EMIT changed();
}

#ifndef _WIN32
void DesktopColorScheme::onPortalSettingChanged(const QString &group, const QString &key, const QDBusVariant &value)
{
    if (group != appearanceGroup || key != colorSchemeKey) return;
    // A read still on its way answers for an earlier moment; this change is newer.
    ++portalChanges;
    applyPortalValue(value.variant());
}
#endif

void DesktopColorScheme::readPortal()
{
#ifndef _WIN32
    // Asynchronous: a portal that hangs must not hold up the window.
    QDBusMessage call =
        QDBusMessage::createMethodCall(portalService, portalPath, portalInterface, QStringLiteral("Read"));
    call << appearanceGroup << colorSchemeKey;
    auto *watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, 3000), this);
    // The counter is copied when the read is sent. If it was 4 then and a change signal raises it
    // to 5 before the reply arrives, the reply is outdated and its value is dropped.
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, changesBefore = portalChanges](QDBusPendingCallWatcher *finished) {
                finished->deleteLater();
                const QDBusPendingReply<QDBusVariant> reply = *finished;
                if (!reply.isError() && portalChanges == changesBefore) applyPortalValue(reply.value().variant());
                // Set after an error or timeout as well, so the wait for an answer ends; the
                // colour choice then stays as it was.
                answered = true;
            });
#endif
}

void DesktopColorScheme::applyPortalValue(const QVariant &value)
{
#ifndef _WIN32
    bool ok = false;
    const uint scheme = unwrapped(value).toUInt(&ok);
    // A value that is not a number leaves the current choice in place.
    if (!ok) return;
    // 1 prefers dark, 2 prefers light, 0 states no preference.
    update(scheme == 1 ? true : scheme == 2 ? false : paletteSaysDark);
#else
    Q_UNUSED(value)
#endif
}

} // namespace ondrel
