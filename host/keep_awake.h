#pragma once

#include <QtGlobal>

#ifndef _WIN32
#include <QDBusUnixFileDescriptor>
#endif

namespace ondrel {

// Keeps the system from sleeping on idle for as long as it lives; the display may still turn off.
// Windows: SetThreadExecutionState. Linux: a logind "sleep:idle" inhibitor, released by closing its descriptor;
// without logind (no system bus, containers) there is simply no inhibitor.
class KeepAwake final
{
    Q_DISABLE_COPY_MOVE(KeepAwake)

public:
    KeepAwake();
    ~KeepAwake();

    bool isActive() const;

private:
#ifdef _WIN32
    bool active = false;
#else
    QDBusUnixFileDescriptor inhibitor;
#endif
};

} // namespace ondrel
