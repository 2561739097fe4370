#include "core/state.h"

#include <QPointer>

namespace ondrel {

namespace {
constexpr int versionMonitorIntervalMs = 300 * 1000;
} // namespace

AppState::AppState(std::shared_ptr<PreferenceStore> preferenceStore, std::shared_ptr<SecretStore> secretStore,
                   QString defaultServer, QObject *parent)
    : QObject(parent), prefs(std::move(preferenceStore)), secrets(std::move(secretStore)),
      defaultAddress(std::move(defaultServer))
{
    fields.server = defaultAddress;
    fields.queueServer = defaultAddress;
    QPromise<void> settled;
    settled.start();
    settled.finish();
    fields.persistChain = settled.future();
}

AppState::~AppState() = default;

void AppState::startVersionMonitor()
{
    if (fields.versionMonitor != nullptr) return;
    fields.versionMonitor = new QTimer(this);
    fields.versionMonitor->setInterval(versionMonitorIntervalMs);
    connect(fields.versionMonitor, &QTimer::timeout, this, &AppState::onVersionMonitorTick);
    fields.versionMonitor->start();
}

void AppState::onVersionMonitorTick()
{
    // The forced version check runs from here.
}

void AppState::setZh(bool value)
{
    fields.zh = value;
    Q_EMIT changed();
    persistInBackground();
}

void AppState::setTheme(ThemeMode mode)
{
    fields.themeMode = mode;
    Q_EMIT changed();
    persistInBackground();
}

} // namespace ondrel
