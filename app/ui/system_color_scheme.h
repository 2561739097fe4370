#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>
#ifndef _WIN32
#include <QDBusVariant>
#endif

namespace ondrel {

// Whether the operating system asks applications for dark colours; the "system" theme mode follows it.
class ColorSchemeSource : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ColorSchemeSource)

public:
    using QObject::QObject;
    ~ColorSchemeSource() override = default;

    virtual bool prefersDark() const = 0;

Q_SIGNALS:
    void changed();
};

// The desktop's own setting. Windows: the "AppsUseLightTheme" registry value, re-read when Windows broadcasts a
// change of its colour set (Qt 6.4 turns that into no event of its own unless started with darkmode=2). Linux: the
// desktop portal's "color-scheme" setting, followed through its change signal; where there is no portal (or it states
// no preference) the desktop palette seen at start decides.
class DesktopColorScheme final : public ColorSchemeSource, public QAbstractNativeEventFilter
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DesktopColorScheme)

public:
    explicit DesktopColorScheme(QObject *parent = nullptr);
    ~DesktopColorScheme() override;

    bool prefersDark() const override { return dark; }
    // True once the desktop's own setting has answered (or failed to); until then the palette's guess stands.
    bool desktopAnswered() const { return answered; }

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

#ifndef _WIN32
private Q_SLOTS:
    void onPortalSettingChanged(const QString &group, const QString &key, const QDBusVariant &value);
#endif

private:
    void refresh();
    void refreshSoon();
    void update(bool nowDark);
    void readPortal();
    void applyPortalValue(const QVariant &value);

    bool dark = false;
    bool paletteSaysDark = false;
    bool refreshQueued = false;
    bool answered = false;
    int portalChanges = 0;
};

} // namespace ondrel
