#include "core/stop_wait.h"

#include <QMetaObject>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <coroutine>
#include <utility>

namespace ondrel {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// QTimer counts in an int of milliseconds; longer waits are taken in pieces.
constexpr milliseconds longestNap = std::chrono::hours(24);

Clock::time_point deadlineAfter(milliseconds duration)
{
    const Clock::time_point now = Clock::now();
    // milliseconds::max() must not overflow the clock.
    if (duration >= std::chrono::duration_cast<milliseconds>(Clock::time_point::max() - now))
        return Clock::time_point::max();
    return now + duration;
}

milliseconds leftUntil(Clock::time_point deadline)
{
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return milliseconds::zero();
    return std::chrono::ceil<milliseconds>(deadline - now);
}

// One timed wait, owned by the waiting frame. Its timer and any queued interruption die with it, so nothing
// reaches a frame that has moved on or ended.
class Nap final : public QObject
{
    Q_OBJECT

public:
    explicit Nap(milliseconds length)
    {
        timer.setSingleShot(true);
        timer.setTimerType(Qt::PreciseTimer);
        connect(&timer, &QTimer::timeout, this, [this] { end(false); });
        timer.start(length);
    }

    // Any thread. Queued by name, so nothing the stopping thread writes travels inside the event.
    void interrupt() { QMetaObject::invokeMethod(this, "interrupted", Qt::QueuedConnection); }

    // QCoro 0.8 copies an lvalue awaiter; this one is awaited through a pointer. Yields true when a stop ended it.
    struct Awaiter
    {
        Nap *nap;
        bool await_ready() const noexcept { return nap->ended; }
        void await_suspend(std::coroutine_handle<> awaiting) noexcept { nap->waiting = awaiting; }
        bool await_resume() const noexcept { return nap->stopped; }
    };
    Awaiter operator co_await() noexcept { return Awaiter{this}; }

    Q_INVOKABLE void interrupted() { end(true); }

private:
    void end(bool byStop)
    {
        if (ended) return;
        ended = true;
        stopped = byStop;
        timer.stop();
        // Last: the resumed coroutine destroys this object.
        if (const std::coroutine_handle<> awaiting = std::exchange(waiting, nullptr)) awaiting.resume();
    }

    QTimer timer;
    std::coroutine_handle<> waiting;
    bool ended = false;
    bool stopped = false;
};

} // namespace

QCoro::Task<bool> sleepUnlessCancelled(milliseconds duration, std::function<bool()> cancelled)
{
    if (cancelled && cancelled()) co_return false;
    const Clock::time_point deadline = deadlineAfter(duration);
    for (;;) {
        const milliseconds left = leftUntil(deadline);
        if (left <= milliseconds::zero()) co_return true;
        Nap nap(std::min(left, cancelled ? stopPollInterval : longestNap));
        co_await nap;
        if (cancelled && cancelled()) co_return false;
    }
}

QCoro::Task<bool> sleepUnlessCancelled(milliseconds duration, std::stop_token stop)
{
    if (stop.stop_requested()) co_return false;
    const Clock::time_point deadline = deadlineAfter(duration);
    for (;;) {
        const milliseconds left = leftUntil(deadline);
        if (left <= milliseconds::zero()) co_return true;
        Nap nap(std::min(left, longestNap));
        // Declared after nap, so destroyed before it: its destructor waits out a callback running on another thread.
        const std::stop_callback onStop(stop, [&nap] { nap.interrupt(); });
        const bool stopped = co_await nap;
        if (stopped) co_return false;
    }
}

} // namespace ondrel

#include "stop_wait.moc"
