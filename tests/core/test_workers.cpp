/*
 * Checks how work handed to thread pools, and coroutine waits on one thread, report results,
 * progress, stops and failures back to the awaiting thread. The tests start a call, steer it with
 * latches, signals or stop sources, and then run it to its end through await, failureOf or
 * outcomeOf, which turn the outcome into something to compare. Worker lambdas capture test locals
 * by reference, so a call has to finish before those locals go. Most orderings are forced by
 * hand-overs rather than by sleeping, since a test that merely hoped for a particular interleaving
 * would pass by luck.
 */
#include "core/detached_task.h"
#include "core/errors.h"
#include "core/memoised_close.h"
#include "core/stop_wait.h"
#include "core/workers.h"
#include "support/coro_wait.h"

#include "support/wine.h"
#include <QCoreApplication>
#include <QCoroTimer>
#include <QPointer>
#include <QPromise>
#include <QTemporaryFile>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace ondrel;
using namespace std::chrono_literals;
using ondrel::testing::await;
using ondrel::testing::failureAs;
using ondrel::testing::failureOf;

namespace {

// A one-shot hand-over between two threads. Not std::binary_semaphore: under mingw-w64's libstdc++ 12 (no futex on
// Windows) a release could leave the other thread asleep.
class Signal final
{
public:
    explicit Signal(int initial) : count(initial) {}
    // A release made before the matching acquire is not lost: the count stays above zero until
    // someone takes it.
    void release()
    {
        {
            const std::lock_guard lock(mutex);
            ++count;
        }
        // Notifying after the inner scope has dropped the lock spares the woken thread from
        // blocking on the mutex straight away.
        changed.notify_one();
    }
    void acquire()
    {
        std::unique_lock lock(mutex);
        // The predicate covers both a release that came first, where there is no sleep at all, and
        // a spurious wake-up, which goes back to sleep.
        changed.wait(lock, [this] { return count > 0; });
        --count;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    // Guarded by mutex; the number of releases not yet taken.
    int count;
};

using Progress = std::pair<qint64, qint64>;

// The failure a caller chose for a stopped call.
class TestPause final : public std::runtime_error
{
public:
    TestPause() : std::runtime_error("paused") {}
};

// QtConcurrent stores a QException through clone(); runWorker must hand it over as the very object thrown.
class ChunkException final : public QException
{
public:
    explicit ChunkException(int index) : chunk(index) {}
    void raise() const override { throw *this; }
    // Copies with the full derived type, so chunk survives where copying through the base class
    // would slice it off.
    ChunkException *clone() const override { return new ChunkException(*this); }
    int chunk;
};

// Exactly one half of the pair is set: a value with a null exception_ptr, or nullopt with the
// exception. This lets a test check a call that may end either way without its own try block.
template <class T> std::pair<std::optional<T>, std::exception_ptr> outcomeOf(QCoro::Task<T> task)
{
    try {
        return {await(std::move(task)), nullptr};
    } catch (...) {
        return {std::nullopt, std::current_exception()};
    }
}

// Notes, at the moment the awaiter resumes, whether the worker function had returned.
template <class T> QCoro::Task<T> noteOnResume(QCoro::Task<T> call, const std::atomic<bool> *returned, bool *noted)
{
    try {
        // The flag is read straight after this resumes and again in the catch branch, so success
        // and failure are both observed before any outer awaiter runs.
        T value = co_await call;
        *noted = *returned;
        co_return value;
    } catch (...) {
        *noted = *returned;
        throw;
    }
}

// Wraps a plain future in a task, the form that await takes. The future is passed by value, so the
// coroutine frame holds its own handle for as long as it is suspended.
QCoro::Task<> awaitFuture(QFuture<void> future)
{
    co_await future;
}

// Sets ended before it throws, so a caller looping on the flag gets out in the failing case as
// well.
QCoro::Task<> endAfterAWait(bool fail, bool *ended)
{
    QCoro::Task<> pause = QCoro::sleepFor(1ms);
    co_await pause;
    *ended = true;
    if (fail) throw FormatError(QStringLiteral("disk full"));
}

QCoro::Task<> failAtOnce(bool *ended)
{
    *ended = true;
    throw FormatError(QStringLiteral("disk full"));
    // Never reached, but its presence makes this function a coroutine. Without it the exception
    // would leave the call itself instead of being stored in the returned task.
    co_return;
}

// Counts the run before its first suspension, so a second run would show up even while the gate is
// still shut.
QCoro::Task<> closeAfter(QFuture<void> gate, int *runs, bool fail)
{
    ++*runs;
    co_await gate;
    if (fail) throw FormatError(QStringLiteral("close failed"));
}

// Takes the flag by reference and rereads it after each batch of events. The flag must be set by
// something running on this thread's event loop, because the loop sleeps until an event arrives.
// If the flag is already true, no event is processed.
void runEventsUntil(const bool &done)
{
    while (!done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// Counts the queued calls delivered on this thread while it is installed.
class QueuedCallCounter final : public QObject
{
public:
    // A filter on the application object sees the events of every object in the main thread, so
    // the counter need not know which receiver the calls are queued to.
    QueuedCallCounter() { QCoreApplication::instance()->installEventFilter(this); }
    ~QueuedCallCounter() override { QCoreApplication::instance()->removeEventFilter(this); }
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Qt delivers a queued call as a MetaCall event. The event is only counted; the base class
        // returns false, so it still reaches its receiver.
        if (event->type() == QEvent::MetaCall) ++count;
        return QObject::eventFilter(watched, event);
    }
    int count = 0;
};

enum class StopBy { alreadyStopped, thisThreadDuringWait, otherThreadDuringWait, nothing, tokenWithoutSource };

} // namespace

// Lets the enum travel through the test data table, which stores its cells as meta-typed values.
Q_DECLARE_METATYPE(StopBy)

namespace {

// Starts a one-hour wait, as a back-off would, and goes away mid-wait; what it does after the wait must not touch it.
class WaitingOwner final : public QObject
{
public:
    // Ends the wait that was given the token. QPointer is cleared later, in the QObject
    // destructor, so a coroutine resumed from inside this call would still see a non-null owner
    // and fail the sawOwnerGone check.
    ~WaitingOwner() override { stop.request_stop(); }

    // Held through a shared_ptr by both test and coroutine, so it can be written after the owner
    // has died. An empty fullTime means the wait never ended.
    struct Outcome
    {
        std::optional<bool> fullTime;
        bool sawOwnerGone = false;
    };

    QCoro::Task<> backOff(bool polled, std::shared_ptr<Outcome> outcome)
    {
        // Lives in the coroutine frame, not in the owner, so it can still be asked after the
        // owner's deletion.
        const QPointer<WaitingOwner> self(this);
        // The check captures the QPointer by value and tests it first; reading stopping before
        // that would touch a destroyed owner. The other branch needs only the token, which shares
        // the stop state and stays valid without its source.
        QCoro::Task<bool> wait = polled ? sleepUnlessCancelled(1h, [self] { return !self || self->stopping; })
                                        : sleepUnlessCancelled(1h, stop.get_token());
        outcome->fullTime = co_await wait;
        // Between the wait and this test only frame locals and outcome may be used. Members, such
        // as the counter below, are reachable only once the owner is known to be alive.
        if (!self) {
            outcome->sawOwnerGone = true;
            co_return;
        }
        ++wakeUps;
    }

    std::stop_source stop;
    bool stopping = false;
    int wakeUps = 0;
};

} // namespace

// Qt Test runs each private slot as a test; a slot ending in _data fills the rows with which its
// namesake is run, once per row.
class WorkersTest final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void aSaturatedBackgroundPoolHoldsUpNeitherReadsNorHashing()
    {
        WorkerPools pools;
        const int threads = pools.background().maxThreadCount();
        // Sized to the pool's thread limit, so it opens only when that many tasks are running at
        // the same time, which is what saturated means here.
        std::latch allBusy(threads);
        std::latch release(1);
        std::vector<QCoro::Task<int>> blocked;
        for (int i = 0; i < threads; ++i)
            blocked.push_back(runWorker(pools.background(), {}, {}, [&](WorkerControl &) {
                allBusy.count_down();
                release.wait();
                return 1;
            }));
        // And one more queued behind them.
        blocked.push_back(runWorker(pools.background(), {}, {}, [](WorkerControl &) { return 1; }));
        // Without this wait the calls below might run before the pool is full and prove nothing.
        allBusy.wait();

        // Both calls have to finish while release is still closed. If they shared threads with the
        // blocked tasks, await would not return.
        QCOMPARE(await(runWorker(pools.diskReads(), {}, {}, [](WorkerControl &) { return 2; })), 2);
        QCOMPARE(await(runWorker(pools.hashing(), {}, {}, [](WorkerControl &) { return 3; })), 3);

        release.count_down();
        for (QCoro::Task<int> &task : blocked)
            QCOMPARE(await(std::move(task)), 1);
    }

    void destroyingThePoolsWaitsForTheirTasks()
    {
        std::atomic<bool> finished{false};
        QCoro::Task<int> call;
        {
            WorkerPools pools;
            std::latch started(1);
            call = runWorker(pools.background(), {}, {}, [&](WorkerControl &) {
                started.count_down();
                std::this_thread::sleep_for(20ms);
                finished = true;
                return 5;
            });
            // Makes sure the function is already running when the block ends and the pools are
            // destroyed, rather than still waiting in the queue.
            started.wait();
        }
        // The worker sets this only after its 20 ms sleep, so a destructor that did not wait would
        // leave it false here.
        QVERIFY(finished);
        // The awaiter still gets its result once the pools are gone.
        QCOMPARE(await(std::move(call)), 5);
    }

    void progressArrivesInOrderOnTheAwaitingThread()
    {
        WorkerPools pools;
        constexpr qint64 total = 200000;
        QThread *const awaiting = QThread::currentThread();
        std::vector<Progress> seen;
        bool offThread = false;
        const qint64 result = await(runWorker(
            pools.hashing(), {},
            [&](qint64 done, qint64 all) {
                // Once true it stays true, so a single delivery on the wrong thread is enough to
                // fail the test.
                offThread = offThread || QThread::currentThread() != awaiting;
                seen.emplace_back(done, all);
            },
            [](WorkerControl &control) {
                for (qint64 done = 1; done <= total; ++done)
                    control.reportProgress(done, total);
                return total;
            }));
        QCOMPARE(result, total);
        QVERIFY(!offThread);
        QVERIFY(!seen.empty());
        // The last report arrives before the result does.
        QCOMPARE(seen.back(), Progress(total, total));
        // Looks for a neighbouring pair that does not strictly increase. Reports may be skipped
        // but not repeated or reordered: 5, 900, 200000 passes, while 5, 5 or 900, 5 fails.
        QVERIFY(std::adjacent_find(seen.begin(), seen.end(), [](const Progress &a, const Progress &b) {
                    return b.first <= a.first;
                }) == seen.end());
    }

    void progressFromATightLoopFoldsIntoOneDelivery()
    {
        WorkerPools pools;
        Signal allReported(0);
        Signal mayReturn(0);
        std::vector<Progress> seen;
        QCoro::Task<int> call = runWorker(
            pools.hashing(), {}, [&](qint64 done, qint64 total) { seen.emplace_back(done, total); },
            [&](WorkerControl &control) {
                for (qint64 done = 1; done <= 1000; ++done)
                    control.reportProgress(done, 1000);
                allReported.release();
                // Holds the worker back so that its end cannot be queued together with the
                // progress under test.
                mayReturn.acquire();
                return 0;
            });
        // No event runs here until every report is in; then everything queued so far is delivered at once. The
        // reports must have folded into one queued call, plus at most one for the end.
        allReported.acquire();
        // Installed after the reports were made but before any was delivered. It counts
        // deliveries, so calls already waiting in the queue are included.
        const QueuedCallCounter queued;
        QCoreApplication::processEvents();
        mayReturn.release();
        QCOMPARE(await(std::move(call)), 0);
        // A thousand reports leave one entry, the newest, and the end of the call does not deliver
        // that value a second time.
        QCOMPARE(seen, std::vector<Progress>{Progress(1000, 1000)});
        QVERIFY2(queued.count <= 2, qPrintable(QString::number(queued.count)));
    }

    void aStopEndsTheWorkerBetweenBlocks()
    {
        WorkerPools pools;
        std::stop_source stop;
        std::atomic<qint64> blocks{0};
        std::atomic<bool> returned{false};
        bool returnedBeforeTheAwaiter = false;
        QCoro::Task<qint64> call = runWorker(
            pools.diskReads(), WorkerStop{stop.get_token(), std::make_exception_ptr(TestPause())},
            [&](qint64 done, qint64) {
                // Runs on the awaiting thread while the worker goes on reporting. Folding can make
                // done jump, say from 1 to 500, so the test is for at least 3 rather than exactly
                // 3.
                if (done >= 3) stop.request_stop();
            },
            [&](WorkerControl &control) {
                // Its destructor sets the flag while the function is being left, after the return
                // value is made, so the flag covers every way out of the function.
                struct Exit
                {
                    std::atomic<bool> &returned;
                    ~Exit() { returned = true; }
                } exit{returned};
                // Endless unless stopped: a worker that never sees the stop never ends.
                for (qint64 block = 1;; ++block) {
                    // The returned number is discarded: having seen the stop, the call ends with
                    // the chosen TestPause instead of a value.
                    if (control.stopRequested()) return block;
                    ++blocks;
                    control.reportProgress(block, -1);
                }
            });
        const std::exception_ptr failure =
            failureOf(noteOnResume(std::move(call), &returned, &returnedBeforeTheAwaiter));
        QVERIFY(failureAs<TestPause>(failure));
        QVERIFY(returnedBeforeTheAwaiter);
        QVERIFY(blocks >= 3);
    }

    void stopOutcomes_data()
    {
        QTest::addColumn<bool>("stopBeforeStart");
        QTest::addColumn<bool>("functionLooks");
        QTest::addColumn<bool>("failureChosen");
        QTest::addColumn<QString>("expected");
        QTest::newRow("stopped before it ran") << true << true << true << QStringLiteral("chosen failure");
        QTest::newRow("saw the stop") << false << true << true << QStringLiteral("chosen failure");
        QTest::newRow("saw the stop, no failure chosen") << false << true << false << QStringLiteral("WorkerStopped");
        // A stop that the function never looked at does not take away a finished result, so 42
        // arrives although a failure was chosen.
        QTest::newRow("finished without looking") << false << false << true << QStringLiteral("result");
    }

    void stopOutcomes()
    {
        QFETCH(bool, stopBeforeStart);
        QFETCH(bool, functionLooks);
        QFETCH(bool, failureChosen);
        QFETCH(QString, expected);
        WorkerPools pools;
        std::stop_source stop;
        // These two signals place the stop strictly inside the run: the worker announces itself,
        // the test requests the stop, and only then may the worker look.
        Signal running(0);
        Signal stopIsRequested(0);
        std::atomic<bool> ran{false};
        if (stopBeforeStart) stop.request_stop();
        QCoro::Task<int> call =
            runWorker(pools.diskReads(),
                      WorkerStop{stop.get_token(), failureChosen ? std::make_exception_ptr(TestPause()) : nullptr}, {},
                      [&, functionLooks](WorkerControl &control) {
                          ran = true;
                          running.release();
                          stopIsRequested.acquire();
                          if (functionLooks && control.stopRequested()) return -1;
                          return 42;
                      });
        // With an early stop the function must not run at all, so waiting for running here would
        // hang.
        if (!stopBeforeStart) {
            running.acquire();
            stop.request_stop();
            stopIsRequested.release();
        }
        const auto [value, failure] = outcomeOf(std::move(call));

        QCOMPARE(ran.load(), !stopBeforeStart);
        if (expected == QStringLiteral("result")) {
            QVERIFY(!failure);
            QCOMPARE(value, std::optional<int>(42));
        } else if (expected == QStringLiteral("chosen failure")) {
            QVERIFY(failureAs<TestPause>(failure));
        } else {
            QVERIFY(failureAs<WorkerStopped>(failure));
        }
    }

    void aWorkerFailureReachesTheAwaiterAsThrown()
    {
        WorkerPools pools;
        struct Case
        {
            const char *name;
            // Receives the stop source as well, so that a case can request its own stop at an
            // exact point in the work.
            std::function<int(WorkerControl &, std::stop_source &)> work;
            std::function<bool(const std::exception_ptr &)> arrivedAsThrown;
        };
        const std::vector<Case> cases{
            {"the core's own failure",
             [](WorkerControl &, std::stop_source &) -> int { throw FormatError(QStringLiteral("bad block")); },
             [](const std::exception_ptr &e) {
                 const auto error = failureAs<FormatError>(e);
                 return error && error->message() == QStringLiteral("bad block");
             }},
            {"a QException subclass", [](WorkerControl &, std::stop_source &) -> int { throw ChunkException(7); },
             [](const std::exception_ptr &e) {
                 const auto error = failureAs<ChunkException>(e);
                 return error && error->chunk == 7;
             }},
            {"not an exception class", [](WorkerControl &, std::stop_source &) -> int { throw 17; },
             [](const std::exception_ptr &e) { return failureAs<int>(e) == std::optional<int>(17); }},
            {"thrown after seeing a stop",
             [](WorkerControl &control, std::stop_source &stop) -> int {
                 stop.request_stop();
                 // The stop has been seen and a TestPause was chosen, yet the function's own
                 // exception must win, because it tells more than the stop does.
                 if (control.stopRequested()) throw RangeError(QStringLiteral("block out of range"));
                 return 0;
             },
             [](const std::exception_ptr &e) { return failureAs<RangeError>(e).has_value(); }},
        };
        for (const Case &c : cases) {
            // A stop cannot be withdrawn, so each case gets a fresh source; otherwise one case's
            // stop would carry over to those after it.
            std::stop_source stop;
            const std::exception_ptr failure = failureOf(
                runWorker(pools.background(), WorkerStop{stop.get_token(), std::make_exception_ptr(TestPause())}, {},
                          [&](WorkerControl &control) { return c.work(control, stop); }));
            QVERIFY2(c.arrivedAsThrown(failure), c.name);
        }
    }

    void aVoidWorkerFailsAndSucceeds()
    {
        WorkerPools pools;
        bool ran = false;
        await(runWorker(pools.background(), {}, {}, [&](WorkerControl &) { ran = true; }));
        QVERIFY(ran);
        const std::exception_ptr failure = failureOf(
            runWorker(pools.background(), {}, {}, [](WorkerControl &) { throw StateError(QStringLiteral("closed")); }));
        QVERIFY(failureAs<StateError>(failure));
    }

    void aThrowingProgressSinkFailsTheCallOnceTheWorkerEnded()
    {
        WorkerPools pools;
        int sinkCalls = 0;
        std::atomic<bool> workerEnded{false};
        const std::exception_ptr failure = failureOf(runWorker(
            pools.hashing(), {},
            [&](qint64, qint64) {
                ++sinkCalls;
                // Fails the call from the awaiting side. The worker still makes its remaining
                // reports, but the sink is not called again, hence the count of one below.
                throw std::logic_error("the view is gone");
            },
            [&](WorkerControl &control) {
                for (qint64 done = 1; done <= 3; ++done)
                    control.reportProgress(done, 3);
                workerEnded = true;
                return 0;
            }));
        QVERIFY(failureAs<std::logic_error>(failure));
        QCOMPARE(sinkCalls, 1);
        QVERIFY(workerEnded);
    }

    void aCallDroppedFromThePoolQueueFailsInsteadOfHanging()
    {
        QThreadPool pool;
        // With a single thread the second call has to stay in the queue for as long as the first
        // one runs.
        pool.setMaxThreadCount(1);
        std::latch busy(1);
        std::latch release(1);
        QCoro::Task<int> running = runWorker(pool, {}, {}, [&](WorkerControl &) {
            busy.count_down();
            release.wait();
            return 1;
        });
        bool droppedRan = false;
        QCoro::Task<int> queued = runWorker(pool, {}, {}, [&](WorkerControl &) {
            droppedRan = true;
            return 2;
        });
        // The first task must have left the queue before it is cleared, or clear would drop that
        // one too.
        busy.wait();
        pool.clear();
        release.count_down();
        // Dropping the queued function without running it must still complete its task, here with
        // a StateError.
        QVERIFY(failureAs<StateError>(failureOf(std::move(queued))));
        QVERIFY(!droppedRan);
        QCOMPARE(await(std::move(running)), 1);
    }

    void startDetachedReportsOnlyFailures_data()
    {
        QTest::addColumn<QString>("task");
        QTest::addColumn<bool>("reported");
        QTest::newRow("fails after a wait") << QStringLiteral("fail later") << true;
        QTest::newRow("fails before its first wait") << QStringLiteral("fail at once") << true;
        QTest::newRow("succeeds") << QStringLiteral("succeed") << false;
    }

    void startDetachedReportsOnlyFailures()
    {

        ONDREL_SKIP_UNDER_WINE("the 1 ms QCoro::sleepFor of this test never wakes its event loop there (not yet "
                               "understood; see docs/windows.md)");
        QFETCH(QString, task);
        QFETCH(bool, reported);
        bool ended = false;
        QCoro::Task<> work = task == QStringLiteral("fail at once")
                                 ? failAtOnce(&ended)
                                 : endAfterAWait(task == QStringLiteral("fail later"), &ended);
        std::vector<std::pair<QString, std::exception_ptr>> reports;
        startDetached(std::move(work), QStringLiteral("saving the queue"),
                      [&](const QString &what, std::exception_ptr failure) { reports.emplace_back(what, failure); });
        // Returns at once for the task that failed before its first wait, since that one already
        // ran inside its own call.
        runEventsUntil(ended);
        // Let a report that would come late show up.
        QCoreApplication::processEvents();

        QCOMPARE(reports.size(), size_t(reported ? 1 : 0));
        if (!reported) return;
        QCOMPARE(reports.front().first, QStringLiteral("saving the queue"));
        const auto error = failureAs<FormatError>(reports.front().second);
        QVERIFY(error);
        QCOMPARE(error->message(), QStringLiteral("disk full"));
    }

    void theDefaultReporterWritesOneLineToStandardError()
    {
        QTemporaryFile capture;
        QVERIFY(capture.open());
        // Text buffered earlier must go to the real standard error, not into the capture file.
        std::fflush(stderr);
        const int savedStderr = ::dup(STDERR_FILENO);
        QVERIFY(savedStderr >= 0);
        ::dup2(capture.handle(), STDERR_FILENO);
        bool ended = false;
        startDetached(failAtOnce(&ended), QStringLiteral("saving the queue"));
        reportToStandardError(QStringLiteral("reading part 3"),
                              std::make_exception_ptr(FormatError(QStringLiteral("short read\nat 4096"))));
        // Pushes buffered output into the capture file before the descriptor is pointed back.
        std::fflush(stderr);
        ::dup2(savedStderr, STDERR_FILENO);
        ::close(savedStderr);

        // Checked only after standard error is restored, because a failing QVERIFY returns from
        // the function at once.
        QVERIFY(ended);
        // The duplicated descriptor shares its file offset with the capture file, so writing has
        // moved the position to the end.
        QVERIFY(capture.seek(0));
        // The line break inside the second message comes out as a space, which keeps each report
        // on one line.
        QCOMPARE(capture.readAll(), QByteArray("Ondrel: saving the queue failed: disk full\n"
                                               "Ondrel: reading part 3 failed: short read at 4096\n"));
    }

    void sleepUnlessCancelledWithACheck_data()
    {
        QTest::addColumn<qint64>("durationMs");
        // Zero means the stop is set before the wait begins, a positive number sets it that many
        // milliseconds in, and -1 never sets it.
        QTest::addColumn<int>("flipAfterMs");
        QTest::addColumn<bool>("emptyCheck");
        QTest::addColumn<bool>("fullTime");
        // An hour-long wait that misses the stop runs into the test timeout.
        QTest::newRow("stopped before it starts") << qint64(3600000) << 0 << false << false;
        QTest::newRow("stopped during a one-hour wait") << qint64(3600000) << 30 << false << false;
        QTest::newRow("no stop") << qint64(120) << -1 << false << true;
        QTest::newRow("no check at all") << qint64(60) << -1 << true << true;
    }

    void sleepUnlessCancelledWithACheck()
    {
        QFETCH(qint64, durationMs);
        QFETCH(int, flipAfterMs);
        QFETCH(bool, emptyCheck);
        QFETCH(bool, fullTime);
        bool stop = flipAfterMs == 0;
        QTimer flip;
        flip.setSingleShot(true);
        connect(&flip, &QTimer::timeout, this, [&] { stop = true; });
        if (flipAfterMs > 0) flip.start(flipAfterMs);
        std::function<bool()> check;
        // Otherwise check stays an empty std::function, which must count as no way to stop, so the
        // 60 ms row runs its full time.
        if (!emptyCheck) check = [&] { return stop; };

        QCOMPARE(await(sleepUnlessCancelled(std::chrono::milliseconds(durationMs), check)), fullTime);
    }

    void sleepUnlessCancelledWithAStopToken_data()
    {
        QTest::addColumn<StopBy>("stopBy");
        QTest::addColumn<qint64>("durationMs");
        QTest::addColumn<bool>("fullTime");
        QTest::newRow("stopped before it starts") << StopBy::alreadyStopped << qint64(3600000) << false;
        QTest::newRow("stopped from this thread") << StopBy::thisThreadDuringWait << qint64(3600000) << false;
        QTest::newRow("stopped from another thread") << StopBy::otherThreadDuringWait << qint64(3600000) << false;
        QTest::newRow("no stop") << StopBy::nothing << qint64(120) << true;
        QTest::newRow("a token that cannot stop") << StopBy::tokenWithoutSource << qint64(60) << true;
    }

    void sleepUnlessCancelledWithAStopToken()
    {
        QFETCH(StopBy, stopBy);
        QFETCH(qint64, durationMs);
        QFETCH(bool, fullTime);
        std::stop_source source;
        // A default-constructed token has no stop state, so no stop can ever be requested through
        // it.
        const std::stop_token token = stopBy == StopBy::tokenWithoutSource ? std::stop_token() : source.get_token();
        if (stopBy == StopBy::alreadyStopped) source.request_stop();
        QTimer stopLater;
        stopLater.setSingleShot(true);
        connect(&stopLater, &QTimer::timeout, this, [&] { source.request_stop(); });
        if (stopBy == StopBy::thisThreadDuringWait) stopLater.start(30);

        QCoro::Task<bool> wait = sleepUnlessCancelled(std::chrono::milliseconds(durationMs), token);
        // The wait has already begun, and join blocks this thread's event loop meanwhile. The stop
        // is therefore requested before await runs any event, and the wake-up must not be lost.
        if (stopBy == StopBy::otherThreadDuringWait) std::thread([&] { source.request_stop(); }).join();
        QCOMPARE(await(std::move(wait)), fullTime);
    }

    void aWaitOutlivesItsOwnerSafely_data()
    {
        QTest::addColumn<bool>("polled");
        QTest::newRow("polled check") << true;
        QTest::newRow("stop token") << false;
    }

    void aWaitOutlivesItsOwnerSafely()
    {
        QFETCH(bool, polled);
        auto outcome = std::make_shared<WaitingOwner::Outcome>();
        // Has no parent and is not deleted directly; the deleteLater below ends its life from the
        // event loop, 20 ms into the hour-long wait.
        auto *owner = new WaitingOwner;
        QCoro::Task<> backOff = owner->backOff(polled, outcome);
        QTimer::singleShot(20ms, owner, &QObject::deleteLater);
        // Under AddressSanitizer, any touch of the owner after the wait is a reported use after free.
        await(std::move(backOff));
        QCOMPARE(outcome->fullTime, std::optional<bool>(false));
        QVERIFY(outcome->sawOwnerGone);
    }

    void aMemoisedCloseRunsOnceForEveryCaller_data()
    {
        QTest::addColumn<bool>("fails");
        QTest::newRow("succeeds") << false;
        QTest::newRow("fails") << true;
    }

    void aMemoisedCloseRunsOnceForEveryCaller()
    {
        QFETCH(bool, fails);
        // Keeps the close suspended until finish is called, so the later callers arrive while it
        // is in progress.
        QPromise<void> gate;
        gate.start();
        const QFuture<void> opened = gate.future();
        int firstRuns = 0;
        int laterRuns = 0;
        MemoisedClose closing;
        QVERIFY(!closing.started());

        std::vector<QFuture<void>> completions;
        // The inner call pushes its future before the outer run returns, so the order is nested
        // caller, first caller, then the two later ones: four completions for one run.
        completions.push_back(closing.run([&] {
            // A close that asks to close again gets the same completion and no second run.
            completions.push_back(closing.run([&] { return closeAfter(opened, &laterRuns, fails); }));
            return closeAfter(opened, &firstRuns, fails);
        }));
        QVERIFY(closing.started());
        completions.push_back(closing.run([&] { return closeAfter(opened, &laterRuns, fails); }));
        completions.push_back(closing.run([&] { return closeAfter(opened, &laterRuns, fails); }));
        QVERIFY(!completions.front().isFinished());

        gate.finish();
        std::vector<const void *> failures;
        for (const QFuture<void> &completion : completions) {
            try {
                await(awaitFuture(completion));
            } catch (const FormatError &error) {
                QCOMPARE(error.message(), QStringLiteral("close failed"));
                // Only the address is kept, to be compared with the others; it is not dereferenced
                // after the catch block.
                failures.push_back(&error);
            }
        }
        QCOMPARE(firstRuns, 1);
        QCOMPARE(laterRuns, 0);
        QCOMPARE(completions.size(), size_t(4));
        QCOMPARE(failures.size(), size_t(fails ? 4 : 0));
        // The same failure object, not copies of it.
        QVERIFY(std::all_of(failures.begin(), failures.end(), [&](const void *f) { return f == failures.front(); }));
    }
};

// Supplies a main with a QCoreApplication, which gives the tests an event loop without needing a
// display.
QTEST_GUILESS_MAIN(WorkersTest)
#include "test_workers.moc"
