#pragma once

#include <QCoroSignal>
#include <QCoroTask>
#include <QFuture>
#include <QFutureWatcher>

#include <chrono>
#include <optional>

namespace ondrel {

// Waits on the calling thread's event loop, without blocking it, for a future that another thread fulfils through
// its QPromise: the result, or nothing when the time ran out or the promise was dropped unfulfilled (cancelled).
template <class T> QCoro::Task<std::optional<T>> awaitFutureFor(QFuture<T> future, std::chrono::milliseconds limit)
{
    if (!future.isFinished()) {
        QFutureWatcher<T> watcher;
        watcher.setFuture(future);
        // A future that finished in between still reports it through the watcher.
        if (!future.isFinished()) co_await qCoro(&watcher, &QFutureWatcher<T>::finished, limit);
    }
    if (!future.isFinished() || future.isCanceled() || future.resultCount() == 0) co_return std::nullopt;
    co_return future.result();
}

// The same for a future without a result: true when it finished and was not cancelled in time.
inline QCoro::Task<bool> awaitFutureFor(QFuture<void> future, std::chrono::milliseconds limit)
{
    if (!future.isFinished()) {
        QFutureWatcher<void> watcher;
        watcher.setFuture(future);
        if (!future.isFinished()) co_await qCoro(&watcher, &QFutureWatcher<void>::finished, limit);
    }
    co_return future.isFinished() && !future.isCanceled();
}

} // namespace ondrel
