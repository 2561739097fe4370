#include "core/version_gate.h"

namespace ondrel {

void VersionGate::startMonitor(QObject *owner, std::function<void()> tick)
{
    if (timer != nullptr) return;
    timer = new QTimer(owner);
    timer->setInterval(monitorInterval);
    QObject::connect(timer, &QTimer::timeout, owner, std::move(tick));
    timer->start();
}

void VersionGate::stopMonitor()
{
    if (timer != nullptr) timer->stop();
}

} // namespace ondrel
