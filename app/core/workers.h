#pragma once

#include "core/errors.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QException>
#include <QFuture>
#include <QRunnable>
#include <QThreadPool>
#include <QtGlobal>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>

#if defined(__SANITIZE_THREAD__)
#define ONDREL_WORKERS_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ONDREL_WORKERS_TSAN 1
#endif
#endif
#ifdef ONDREL_WORKERS_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace ondrel {

// Separate pools, so that an upload's part reads never queue behind a folder scan or a long hash. Owned by whoever
// runs the work: there is no global pool. The destructor waits for every task, queued ones included, so request
// their stops first; the tasks' own stop checks bound the wait.
class WorkerPools final
{
public:
    WorkerPools();
    ~WorkerPools();
    Q_DISABLE_COPY_MOVE(WorkerPools)

    // Upload part reads: a few threads, enough to keep the transfers fed.
    QThreadPool &diskReads() noexcept { return reads; }
    // CPU-bound hashing: one thread per core.
    QThreadPool &hashing() noexcept { return hashes; }
    // Folder scans and the encoding of saves.
    QThreadPool &background() noexcept { return chores; }

private:
    QThreadPool reads;
    QThreadPool hashes;
    QThreadPool chores;
};

// What the awaiter of runWorker gets when the function gave up on a stop and the caller chose no failure.
class WorkerStopped final : public OndrelError
{
public:
    WorkerStopped() : OndrelError(QStringLiteral("stopped")) {}
};

// Called on the awaiting thread with the latest (done, total) a worker reported. A call can outlive whoever
// started it, so guard what the sink captures (QPointer). A sink that throws fails the call once the worker ended.
using ProgressSink = std::function<void(qint64 done, qint64 total)>;

// How a worker call can be stopped: request_stop() on the token's source, from any thread. failure is what the
// awaiter then gets (null: WorkerStopped). A default WorkerStop never stops.
struct WorkerStop
{
    std::stop_token token;
    std::exception_ptr failure;
};

namespace detail {

// The part of one call shared by the pool thread and the awaiting thread.
class WorkerCallCore
{
public:
    WorkerCallCore(std::stop_token token, bool withProgress) : stop(std::move(token)), reportsProgress(withProgress) {}
    Q_DISABLE_COPY_MOVE(WorkerCallCore)

    // Pool thread, while the function runs.
    bool stopRequested() noexcept;
    void reportProgress(qint64 done, qint64 total);
    void setFailure(std::exception_ptr error) noexcept { failure = std::move(error); }
    void finish();

    // Awaiting thread.
    struct Wake
    {
        std::optional<std::pair<qint64, qint64>> progress;
        bool finished = false;
    };
    void attach(QObject *receiver);
    void detach();
    Wake takeWake();
    // After finish() was seen.
    bool sawStop() const noexcept { return stopSeen; }
    std::exception_ptr takeFailure() noexcept { return std::exchange(failure, nullptr); }

private:
    void wakeLocked();

    const std::stop_token stop;
    const bool reportsProgress;
    // Written by the pool thread before finish(), read by the awaiting thread after it.
    bool stopSeen = false;
    std::exception_ptr failure;

    std::mutex mutex;
    QObject *receiver = nullptr;
    bool wakePending = false;
    bool finished = false;
    bool progressFresh = false;
    qint64 progressDone = 0;
    qint64 progressTotal = 0;
};

template <class R> class WorkerCallState final : public WorkerCallCore
{
public:
    using WorkerCallCore::WorkerCallCore;
    // Written by the pool thread before finish(), taken by the awaiting thread after it.
    std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> value;
};

template <class F, class R> class WorkerRunnable;
class WorkerWaitReceiver;

// The awaiting thread's side of a call: delivers progress, then resumes the awaiter once the function returned.
class WorkerWait final
{
public:
    WorkerWait(std::shared_ptr<WorkerCallCore> call, ProgressSink sink);
    ~WorkerWait();
    Q_DISABLE_COPY_MOVE(WorkerWait)

    // QCoro 0.8 copies an lvalue awaiter; this one is awaited through a pointer.
    struct Awaiter
    {
        WorkerWait *wait;
        bool await_ready() const noexcept { return wait->finished(); }
        void await_suspend(std::coroutine_handle<> awaiting) noexcept { wait->suspend(awaiting); }
        void await_resume() const noexcept {}
    };
    Awaiter operator co_await() noexcept { return Awaiter{this}; }

    // Throws what the awaiter gets instead of the result, if anything.
    void rethrowOutcome(std::exception_ptr stopFailure);

private:
    bool finished() const noexcept;
    void suspend(std::coroutine_handle<> awaiting) noexcept;

    std::shared_ptr<WorkerCallCore> call;
    std::unique_ptr<WorkerWaitReceiver> receiver;
};

} // namespace detail

// What a worker function gets: valid only while it runs, on the pool thread.
class WorkerControl final
{
public:
    // Ask between blocks; a function that saw true should return at once (its result is then discarded).
    bool stopRequested() const noexcept { return call.stopRequested(); }
    // Cheap enough for a tight loop: only the latest value reaches the awaiting thread.
    void reportProgress(qint64 done, qint64 total) { call.reportProgress(done, total); }

private:
    template <class F, class R> friend class detail::WorkerRunnable;
    explicit WorkerControl(detail::WorkerCallCore &shared) : call(shared) {}

    detail::WorkerCallCore &call;
};

template <class F> using WorkerResult = std::invoke_result_t<F &, WorkerControl &>;

namespace detail {

// ThreadSanitizer cannot see the hand-off through a QThreadPool's queue (Debian's Qt is not instrumented), so every
// task would look like a race with the thread that built it; these name that edge in a ThreadSanitizer build.
inline void releaseToPool([[maybe_unused]] QRunnable *task) noexcept
{
#ifdef ONDREL_WORKERS_TSAN
    __tsan_release(task);
#endif
}

inline void acquireFromPool([[maybe_unused]] QRunnable *task) noexcept
{
#ifdef ONDREL_WORKERS_TSAN
    __tsan_acquire(task);
#endif
}

template <class F, class R> class WorkerRunnable final : public QRunnable
{
public:
    WorkerRunnable(F function, std::shared_ptr<WorkerCallState<R>> call)
        : fn(std::move(function)), state(std::move(call))
    {
    }

    ~WorkerRunnable() override
    {
        // Dropped from the pool's queue without running (QThreadPool::clear): the awaiter must not wait forever.
        if (!state) return;
        state->setFailure(std::make_exception_ptr(StateError(QStringLiteral("the worker was dropped before it ran"))));
        state->finish();
    }

    void run() override
    {
        acquireFromPool(this);
        const std::shared_ptr<WorkerCallState<R>> call = std::move(state);
        {
            WorkerControl control(*call);
            if (!control.stopRequested()) {
                try {
                    if constexpr (std::is_void_v<R>) {
                        std::invoke(*fn, control);
                        call->value.emplace();
                    } else {
                        call->value.emplace(std::invoke(*fn, control));
                    }
                } catch (...) {
                    call->setFailure(std::current_exception());
                }
            }
        }
        // The captures go on this thread, before the awaiter resumes.
        fn.reset();
        call->finish();
    }

private:
    std::optional<F> fn;
    std::shared_ptr<WorkerCallState<R>> state;
};

} // namespace detail

// Runs fn(WorkerControl &) on pool and awaits its result on the calling thread, which must run an event loop.
// progress (may be empty) gets the reported values on this thread, in order and coalesced, all of them before the
// awaiter resumes. The awaiter resumes only after fn has returned, so nothing fn uses is freed under it.
// Outcome: fn's own exception reaches the awaiter as thrown; if fn saw stopRequested() return true (or the stop
// came before it started, when it does not run at all), the awaiter gets stop.failure and fn's result is dropped;
// a function that finished without seeing the stop returns its result normally even if a stop was requested.
// Keep the task in a named local before co_await (GCC 12 destroys a co_awaited temporary's lambda twice).
template <class F>
QCoro::Task<WorkerResult<F>> runWorker(QThreadPool &pool, WorkerStop stop, ProgressSink progress, F fn)
{
    using R = WorkerResult<F>;
    static_assert(!std::is_reference_v<R>, "a worker hands its result over by value");
    auto call = std::make_shared<detail::WorkerCallState<R>>(stop.token, static_cast<bool>(progress));
    detail::WorkerWait wait(call, std::move(progress));
    auto *task = new detail::WorkerRunnable<F, R>(std::move(fn), call);
    detail::releaseToPool(task);
    pool.start(task);
    co_await wait;
    wait.rethrowOutcome(std::move(stop.failure));
    if constexpr (std::is_void_v<R>)
        co_return;
    else
        co_return std::move(*call->value);
}

// Awaits a QtConcurrent future. QtConcurrent wraps what the worker threw in a QUnhandledException; the caller
// gets the original failure instead. Keep the future in a named local at the call site too: GCC 12 destroys
// a co_awaited temporary (and the lambda captures inside it) twice.
template <class T> QCoro::Task<T> awaitWorker(QFuture<T> future)
{
    try {
        if constexpr (std::is_void_v<T>)
            co_await future;
        else
            co_return co_await future;
    } catch (const QUnhandledException &wrapped) {
        if (wrapped.exception()) std::rethrow_exception(wrapped.exception());
        throw;
    }
}

} // namespace ondrel
