#pragma once

#include <QtGlobal>

#ifndef _WIN32
#include <QDBusPendingCallWatcher>
#include <QDBusUnixFileDescriptor>

#include <memory>
#endif

namespace ondrel {

// Keeps the system from sleeping on idle for as long as it lives; the display may still turn off.
// Windows: SetThreadExecutionState. Linux: a logind "sleep:idle" inhibitor, released by closing its descriptor;
// without logind (no system bus, containers) there is simply no inhibitor. It is asked for without waiting, so a
// slow bus never holds up the start; it becomes active when logind answers.
class KeepAwake final
{
    Q_DISABLE_COPY_MOVE(KeepAwake)

public:
    KeepAwake();
    ~KeepAwake();

    bool isActive() const;
    // True once logind has answered, or when there is nobody to ask.
    bool settled() const;

private:
#ifdef _WIN32
    bool active = false;
#else
    QDBusUnixFileDescriptor inhibitor;
    std::unique_ptr<QDBusPendingCallWatcher> pending;
#endif
};

} // namespace ondrel
