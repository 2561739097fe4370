/*
 * Asks the system to stay awake while the object lives. Windows answers at once; elsewhere an
 * asynchronous D-Bus call delivers a descriptor, and holding it is what keeps the inhibitor in
 * force.
 */
#include "keep_awake.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingReply>
#endif

namespace ondrel {

#ifdef _WIN32

// Returns the previous state, zero meaning failure; ES_CONTINUOUS makes the request last beyond
// this call.
KeepAwake::KeepAwake() : active(SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) != 0) {}

KeepAwake::~KeepAwake()
{
    // ES_CONTINUOUS alone withdraws the request. The state belongs to a thread, so destroy the
    // object on the one that constructed it.
    if (active) SetThreadExecutionState(ES_CONTINUOUS);
}

bool KeepAwake::isActive() const
{
    return active;
}

bool KeepAwake::settled() const
{
    return true;
}

#else

KeepAwake::KeepAwake()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    // With pending left null, settled() is true immediately.
    if (!bus.isConnected()) return;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep:idle") << QStringLiteral("Ondrel") << QStringLiteral("Uploading capture sessions")
         << QStringLiteral("block");
    pending = std::make_unique<QDBusPendingCallWatcher>(bus.asyncCall(call, 10000));
    // The watcher belongs to this object, so the answer never arrives after it is gone.
    QObject::connect(pending.get(), &QDBusPendingCallWatcher::finished, pending.get(),
                     [this](QDBusPendingCallWatcher *answered) {
                         const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *answered;
                         // An error or the 10-second timeout leaves the descriptor invalid:
                         // settled() becomes true, isActive() stays false.
                         if (reply.isValid()) inhibitor = reply.value();
                     });
}

// Dropping the descriptor (its last copy) ends the inhibitor.
KeepAwake::~KeepAwake() = default;

bool KeepAwake::isActive() const
{
    return inhibitor.isValid();
}

bool KeepAwake::settled() const
{
    return !pending || pending->isFinished();
}

#endif

} // namespace ondrel
