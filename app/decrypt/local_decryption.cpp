#include "decrypt/local_decryption.h"

#include "core/diagnostic_log.h"
#include "decrypt/batch_key.h"
#include "decrypt/decrypt_file.h"
#include "decrypt/export_location.h"
#include "decrypt/export_plan.h"
#include "decrypt/key_unwrap.h"

#include <QCoroFuture>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFuture>
#include <QMetaObject>
#include <QPromise>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace ondrel {

namespace {

// File workers hand their byte counts to the coordinator here; the coordinator alone does the accounting.
class ByteCounts final
{
public:
    explicit ByteCounts(int producers) : running(producers) {}

    void push(qint64 bytes)
    {
        {
            const std::lock_guard lock(mutex);
            counts.push_back(bytes);
        }
        ready.notify_one();
    }

    void producerDone()
    {
        {
            const std::lock_guard lock(mutex);
            --running;
        }
        ready.notify_one();
    }

    // Waits for the next count; nothing once every producer is done and all counts were taken.
    std::optional<qint64> next()
    {
        std::unique_lock lock(mutex);
        ready.wait(lock, [this] { return !counts.empty() || running == 0; });
        if (counts.empty()) return std::nullopt;
        const qint64 bytes = counts.front();
        counts.pop_front();
        return bytes;
    }

private:
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<qint64> counts;
    int running;
};

// Reports a fraction when it moved by at least half a percent, and when everything is through.
class ProgressThinning final
{
public:
    ProgressThinning(qint64 totalBytes, std::function<void(double)> reportFraction)
        : total(totalBytes), report(std::move(reportFraction))
    {
    }

    void add(qint64 bytes)
    {
        done += bytes;
        const double fraction = total == 0 ? 0.0 : static_cast<double>(done) / static_cast<double>(total);
        if (fraction - lastReported >= 0.005 || done == total) {
            report(fraction);
            lastReported = fraction;
        }
    }

private:
    const qint64 total;
    const std::function<void(double)> report;
    qint64 done = 0;
    double lastReported = -1.0;
};

// Runs every file of the plan on at most `slots` threads. A slot whose file fails stops; the others go on taking
// files. Returns the first failure, if any.
std::exception_ptr runSlots(const ExportPlan &plan, const QString &outputRoot, const SecretBytes &contentKey, int slots,
                            ProgressThinning &progress, const std::stop_token &stop)
{
    ByteCounts counts(slots);
    std::atomic<std::size_t> nextFile{0};
    std::mutex failureMutex;
    std::exception_ptr firstFailure;
    {
        std::vector<std::jthread> threads;
        threads.reserve(static_cast<std::size_t>(slots));
        for (int slot = 0; slot < slots; ++slot) {
            // Each slot works with its own copy of the key, wiped when the slot ends.
            threads.emplace_back([&, key = SecretBytes(contentKey)] {
                try {
                    for (std::size_t index = nextFile++; index < plan.files.size(); index = nextFile++) {
                        if (stop.stop_requested()) throw ExportStopped();
                        exportOneFile(
                            plan.files[index], outputRoot, key, [&](qint64 n) { counts.push(n); }, stop);
                    }
                } catch (...) {
                    const std::lock_guard lock(failureMutex);
                    if (!firstFailure) firstFailure = std::current_exception();
                }
                counts.producerDone();
            });
        }
        while (const auto bytes = counts.next())
            progress.add(*bytes);
    }
    return firstFailure;
}

QString runExport(const QString &source, const QString &outputParent, const SecretBytes &privateKeyPem,
                  const std::function<void(double)> &report, const std::stop_token &stop)
{
    const ExportLocation location = checkExportLocation(source, outputParent);
    const Batch batch = _readBatch(location.sourceRoot + QStringLiteral("/batch.key"));
    const ExportPlan plan = planExport(location.sourceRoot, batch);

    report(0.0);
    const SecretBytes contentKey = _unwrap({reinterpret_cast<const std::uint8_t *>(batch.wrappedKey.constData()),
                                            static_cast<std::size_t>(batch.wrappedKey.size())},
                                           privateKeyPem.span());

    const QString baseName = QFileInfo(location.sourceRoot).fileName();
    QTemporaryDir temporary(location.outputParent + QStringLiteral("/.") + baseName +
                            QStringLiteral("_decrypted_XXXXXX"));
    if (!temporary.isValid()) throw FileSystemError(temporary.errorString());

    ProgressThinning progress(plan.totalBytes, report);
    const int slots = exportSlotCount(static_cast<qsizetype>(plan.files.size()), QThread::idealThreadCount());
    qCInfo(logExport, "export: %lld files, %lld bytes, %d at a time", static_cast<long long>(plan.files.size()),
           static_cast<long long>(plan.totalBytes), slots);
    if (const auto failure = runSlots(plan, temporary.path(), contentKey, slots, progress, stop))
        std::rethrow_exception(failure);
    if (stop.stop_requested()) throw ExportStopped();

    const QString finalPath = location.outputParent + u'/' + QFileInfo(temporary.path()).fileName().mid(1);
    if (QFileInfo::exists(finalPath) || QFileInfo(finalPath).isSymLink())
        throw FormatError(QStringLiteral("输出目录已存在，请重试"));
    if (!QDir().rename(temporary.path(), finalPath))
        throw FileSystemError(
            QStringLiteral("cannot rename %1 to %2")
                .arg(QDir::toNativeSeparators(temporary.path()), QDir::toNativeSeparators(finalPath)));
    temporary.setAutoRemove(false);
    return finalPath;
}

} // namespace

int exportSlotCount(qsizetype files, int processors)
{
    const int perProcessors = std::max(1, std::min(8, processors - 1));
    return static_cast<int>(std::min<qsizetype>(files, perProcessors));
}

QCoro::Task<QString> decryptCaptureDirectory(DecryptProgress onProgress, QString outputParent,
                                             SecretBytes privateKeyPem, QString source, std::stop_token stop)
{
    // Fractions wait in a mailbox that this thread empties, in order: when a wake-up arrives, and once more after
    // the coordinator ended, so that none is lost however the two threads interleave.
    struct Mailbox
    {
        std::mutex mutex;
        std::deque<double> fractions;
    };
    const auto mailbox = std::make_shared<Mailbox>();
    const auto drain = [mailbox, onProgress] {
        for (;;) {
            double fraction = 0.0;
            {
                const std::lock_guard lock(mailbox->mutex);
                if (mailbox->fractions.empty()) return;
                fraction = mailbox->fractions.front();
                mailbox->fractions.pop_front();
            }
            if (onProgress) onProgress(fraction);
        }
    };
    QObject receiver; // wake-ups posted to it are dropped once this call is over
    auto forward = [mailbox, context = &receiver, drain](double fraction) {
        {
            const std::lock_guard lock(mailbox->mutex);
            mailbox->fractions.push_back(fraction);
        }
        QMetaObject::invokeMethod(context, drain, Qt::QueuedConnection);
    };

    qCInfo(logExport, "export started: %s into %s", qUtf8Printable(QDir::toNativeSeparators(source)),
           qUtf8Printable(QDir::toNativeSeparators(outputParent)));
    QElapsedTimer elapsed;
    elapsed.start();
    QPromise<QString> promise;
    QFuture<QString> future = promise.future();
    promise.start();
    std::jthread coordinator([&promise, forward, outputParent, key = std::move(privateKeyPem), source, stop]() mutable {
        try {
            promise.addResult(runExport(source, outputParent, key, forward, stop));
        } catch (...) {
            promise.setException(std::current_exception());
        }
        key.wipe();
        promise.finish();
    });
    QString finalPath;
    try {
        finalPath = co_await future;
    } catch (const ExportStopped &) {
        qCInfo(logExport, "export stopped after %.1f s", static_cast<double>(elapsed.elapsed()) / 1000.0);
        drain();
        throw;
    } catch (...) {
        qCWarning(logExport, "export failed after %.1f s: %s", static_cast<double>(elapsed.elapsed()) / 1000.0,
                  qUtf8Printable(describe(std::current_exception())));
        drain();
        throw;
    }
    qCInfo(logExport, "export completed: %s in %.1f s", qUtf8Printable(QDir::toNativeSeparators(finalPath)),
           static_cast<double>(elapsed.elapsed()) / 1000.0);
    drain();
    if (onProgress) onProgress(1.0);
    co_return finalPath;
}

SecretBytes secretBytesOf(QByteArray &&text)
{
    SecretBytes bytes(
        {reinterpret_cast<const std::uint8_t *>(text.constData()), static_cast<std::size_t>(text.size())});
    wipeMemory(text.data(), static_cast<std::size_t>(text.size()));
    return bytes;
}

} // namespace ondrel
