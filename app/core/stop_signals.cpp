#include "stop_signals.h"

#include <csignal>

#ifdef _WIN32
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#else
#include <QSocketNotifier>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace ondrel {

#ifdef _WIN32
namespace {

// The handler is a plain function the system calls on a thread of its own, so the instance it reports to is the one
// piece of process-wide state; the mutex keeps the instance alive while a report is queued to it.
std::mutex handlerMutex;
std::condition_variable handlerReleased;
StopSignals *handlerTarget = nullptr;

BOOL WINAPI onConsoleControl(DWORD type)
{
    int signalNumber = 0;
    switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
        signalNumber = SIGINT;
        break;
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        signalNumber = SIGTERM;
        break;
    default:
        return FALSE;
    }
    std::unique_lock lock(handlerMutex);
    if (!handlerTarget) return FALSE;
    QMetaObject::invokeMethod(handlerTarget, "onConsoleEvent", Qt::QueuedConnection, Q_ARG(int, signalNumber));
    // After a close, sign-off or shutdown the system ends the process as soon as this returns (and after a few
    // seconds in any case): wait for the program to wind down and let go of its handler.
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT)
        handlerReleased.wait_for(lock, std::chrono::seconds(20), [] { return handlerTarget == nullptr; });
    return TRUE;
}

} // namespace

StopSignals::StopSignals(QObject *parent) : QObject(parent)
{
    {
        const std::lock_guard lock(handlerMutex);
        handlerTarget = this;
    }
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

StopSignals::~StopSignals()
{
    SetConsoleCtrlHandler(onConsoleControl, FALSE);
    {
        const std::lock_guard lock(handlerMutex);
        if (handlerTarget == this) handlerTarget = nullptr;
    }
    handlerReleased.notify_all();
}

#else
namespace {

int pipeEnds[2] = {-1, -1};
struct sigaction previousInt
{
};
struct sigaction previousTerm
{
};

extern "C" void onStopSignal(int signalNumber)
{
    const int saved = errno;
    const auto byte = static_cast<char>(signalNumber);
    // Only async-signal-safe calls here; a full pipe just means a wake-up is already pending.
    [[maybe_unused]] const ssize_t written = ::write(pipeEnds[1], &byte, 1);
    errno = saved;
}

} // namespace

StopSignals::StopSignals(QObject *parent) : QObject(parent)
{
    if (::pipe(pipeEnds) != 0) return;
    for (const int end : pipeEnds) {
        ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK);
        ::fcntl(end, F_SETFD, FD_CLOEXEC);
    }
    notifier = new QSocketNotifier(pipeEnds[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &StopSignals::onReadable);

    struct sigaction action
    {
    };
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &previousInt);
    ::sigaction(SIGTERM, &action, &previousTerm);
}

StopSignals::~StopSignals()
{
    if (!notifier) return;
    ::sigaction(SIGINT, &previousInt, nullptr);
    ::sigaction(SIGTERM, &previousTerm, nullptr);
    delete notifier;
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    pipeEnds[0] = pipeEnds[1] = -1;
}

void StopSignals::onReadable()
{
    char buffer[16];
    // Each byte is the number of a signal that came, in order.
    while (::read(pipeEnds[0], buffer, sizeof buffer) > 0)
        report(buffer[0]);
}
#endif

void StopSignals::report(int signalNumber)
{
    if (first == 0) first = signalNumber;
    if (stopped) return;
    stopped = true;
    Q_EMIT stopRequested();
}

} // namespace ondrel
