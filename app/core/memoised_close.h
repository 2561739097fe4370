#pragma once

#include <QCoroFuture>
#include <QCoroTask>
#include <QFuture>
#include <QPromise>
#include <QtGlobal>

#include <exception>
#include <functional>
#include <optional>
#include <utility>

namespace ondrel {

// An idempotent close: the first run() starts the close, every run() returns the same completion, which any number
// of awaiters may co_await and which carries the close's failure to each of them. For the owning thread only.
class MemoisedClose final
{
public:
    MemoisedClose() = default;
    Q_DISABLE_COPY_MOVE(MemoisedClose)

    QFuture<void> run(std::function<QCoro::Task<>()> close)
    {
        if (completion) return *completion;
        QPromise<void> promise;
        promise.start();
        // Kept before the close starts: a close that asks to close again gets this future, not a second run.
        completion = promise.future();
        settle(std::move(close), std::move(promise));
        return *completion;
    }

    bool started() const noexcept { return completion.has_value(); }

private:
    // Runs on its own after run() returns (QCoro keeps the frame until it ends), even if this object is gone.
    static QCoro::Task<> settle(std::function<QCoro::Task<>()> close, QPromise<void> promise)
    {
        try {
            QCoro::Task<> closing = close();
            co_await closing;
        } catch (...) {
            promise.setException(std::current_exception());
        }
        promise.finish();
    }

    std::optional<QFuture<void>> completion;
};

} // namespace ondrel
