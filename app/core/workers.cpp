#include "core/workers.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>

namespace ondrel {

WorkerPools::WorkerPools()
{
    reads.setObjectName(QStringLiteral("ondrel-disk-reads"));
    reads.setMaxThreadCount(4);
    hashes.setObjectName(QStringLiteral("ondrel-hashing"));
    hashes.setMaxThreadCount(QThread::idealThreadCount());
    chores.setObjectName(QStringLiteral("ondrel-background"));
    chores.setMaxThreadCount(2);
}

WorkerPools::~WorkerPools()
{
    // All three drain before any is destroyed: a task in one may still hand work to another.
    chores.waitForDone();
    hashes.waitForDone();
    reads.waitForDone();
}

namespace detail {

// Lives on the awaiting thread. The pool thread wakes it by a queued call by name, so nothing it writes travels
// inside the event (ThreadSanitizer cannot see Qt's own locks); the news travel under WorkerCallCore's mutex.
class WorkerWaitReceiver final : public QObject
{
    Q_OBJECT

public:
    WorkerWaitReceiver(WorkerCallCore &shared, ProgressSink onProgress) : call(shared), sink(std::move(onProgress)) {}

    Q_INVOKABLE void wake();

    WorkerCallCore &call;
    ProgressSink sink;
    std::optional<std::pair<qint64, qint64>> delivered;
    std::exception_ptr sinkFailure;
    std::coroutine_handle<> waiting;
    bool finished = false;
};

void WorkerWaitReceiver::wake()
{
    const WorkerCallCore::Wake news = call.takeWake();
    if (news.progress && news.progress != delivered && sink && !sinkFailure) {
        delivered = news.progress;
        // A throwing sink must not unwind through the event loop; its failure goes to the awaiter instead.
        try {
            sink(news.progress->first, news.progress->second);
        } catch (...) {
            sinkFailure = std::current_exception();
        }
    }
    if (!news.finished || finished) return;
    finished = true;
    // Last: the resumed coroutine may destroy this object.
    if (const std::coroutine_handle<> awaiting = std::exchange(waiting, nullptr)) awaiting.resume();
}

bool WorkerCallCore::stopRequested() noexcept
{
    if (stopSeen) return true;
    if (!stop.stop_requested()) return false;
    stopSeen = true;
    return true;
}

void WorkerCallCore::reportProgress(qint64 done, qint64 total)
{
    if (!reportsProgress) return;
    const std::lock_guard lock(mutex);
    progressDone = done;
    progressTotal = total;
    progressFresh = true;
    wakeLocked();
}

void WorkerCallCore::finish()
{
    const std::lock_guard lock(mutex);
    finished = true;
    wakeLocked();
}

void WorkerCallCore::attach(QObject *target)
{
    const std::lock_guard lock(mutex);
    receiver = target;
}

void WorkerCallCore::detach()
{
    const std::lock_guard lock(mutex);
    receiver = nullptr;
}

WorkerCallCore::Wake WorkerCallCore::takeWake()
{
    const std::lock_guard lock(mutex);
    wakePending = false;
    Wake news;
    if (progressFresh) news.progress.emplace(progressDone, progressTotal);
    progressFresh = false;
    news.finished = finished;
    return news;
}

void WorkerCallCore::wakeLocked()
{
    // One wake in flight at most: a tight progress loop cannot flood the awaiting thread's queue.
    if (wakePending || !receiver) return;
    wakePending = true;
    QMetaObject::invokeMethod(receiver, "wake", Qt::QueuedConnection);
}

WorkerWait::WorkerWait(std::shared_ptr<WorkerCallCore> shared, ProgressSink sink)
    : call(std::move(shared)), receiver(std::make_unique<WorkerWaitReceiver>(*call, std::move(sink)))
{
    call->attach(receiver.get());
}

WorkerWait::~WorkerWait()
{
    call->detach();
}

bool WorkerWait::finished() const noexcept
{
    return receiver->finished;
}

void WorkerWait::suspend(std::coroutine_handle<> awaiting) noexcept
{
    receiver->waiting = awaiting;
}

void WorkerWait::rethrowOutcome(std::exception_ptr stopFailure)
{
    if (std::exception_ptr failure = call->takeFailure()) std::rethrow_exception(failure);
    if (receiver->sinkFailure) std::rethrow_exception(receiver->sinkFailure);
    if (call->sawStop()) std::rethrow_exception(stopFailure ? stopFailure : std::make_exception_ptr(WorkerStopped()));
}

} // namespace detail
} // namespace ondrel

#include "workers.moc"
