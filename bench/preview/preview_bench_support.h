#pragma once

// What the preview benchmarks share: their capture folders (plain video and its encrypted channel files), sessions
// and plain-file servers opened and closed from the main thread, curl runs, resident memory sampled on a thread,
// and a BlockSource wrapper that times every read.
#include "core/future_wait.h"
#include "core/task_wait.h"
#include "decrypt/encrypted_layout.h"
#include "decrypt_bench_support.h"
#include "plain_file_block_source.h"
#include "preview/encrypted_preview_session.h"
#include "preview/preview_worker.h"
#include "support/encrypted_capture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QStorageInfo>
#include <QUrl>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <stop_token>
#include <thread>

namespace ondrel::bench {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The value below which `fraction` of the values lie (nearest rank).
inline double percentile(std::vector<double> values, double fraction)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * double(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

inline void writeWhole(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write " + path.toStdString());
}

inline QByteArray readRange(const QString &path, qint64 offset, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(offset))
        throw std::runtime_error("cannot read " + path.toStdString());
    return file.read(size);
}

// A session folder with one segment of `channels` encrypted videos (ch0_video_part1.enc, ...) that all hold the
// plaintext of `plainFile`, each under its own IV, and their batch.key.
struct PreviewCapture
{
    QString folder;
    QString plainFile;
    QStringList encryptedFiles;
    QString keyBase64;
    qint64 plainBytes = 0;
};

// Where the files of a capture named `name` lie in `work`.
inline PreviewCapture previewCaptureAt(const QDir &work, const QString &name, int channels, qint64 plainBytes,
                                       const QString &keyBase64)
{
    PreviewCapture capture;
    capture.folder = work.filePath(name);
    capture.plainFile = work.filePath(name + QStringLiteral(".mp4"));
    for (int channel = 0; channel < channels; ++channel)
        capture.encryptedFiles.append(
            QDir(capture.folder).filePath(QStringLiteral("ch%1_video_part1.enc").arg(channel)));
    capture.keyBase64 = keyBase64;
    capture.plainBytes = plainBytes;
    return capture;
}

inline PreviewCapture makePreviewCapture(const QDir &work, const QString &name, int channels, qint64 plainBytes)
{
    const QByteArray contentKey = testing::randomContentKey();
    PreviewCapture capture =
        previewCaptureAt(work, name, channels, plainBytes, QString::fromLatin1(contentKey.toBase64()));
    if (!QDir().mkpath(capture.folder)) throw std::runtime_error("cannot create " + capture.folder.toStdString());

    QList<testing::BatchRecord> records;
    QSet<QByteArray> prefixes;
    {
        const QByteArray plaintext = testing::fillerBytes(plainBytes, 17);
        writeWhole(capture.plainFile, plaintext);
        for (int channel = 0; channel < channels; ++channel) {
            // The batch.key reader refuses two files whose IVs share their first 8 bytes.
            QByteArray iv;
            do {
                iv = testing::randomIv();
            } while (prefixes.contains(iv.left(8)));
            prefixes.insert(iv.left(8));
            const QString &file = capture.encryptedFiles[channel];
            records.append({QFileInfo(file).fileName().toUtf8(), iv});
            writeWhole(file, testing::encryptBlocks(plaintext, contentKey, iv));
        }
    }
    // The preview takes the content key as given; the wrapped copy only has to be well formed.
    writeWhole(
        QDir(capture.folder).filePath(QStringLiteral("batch.key")),
        testing::batchKeyBytes(testing::wrapWithPublicKey(contentKey, testing::testDeviceKey().publicKeyPem), records));
    return capture;
}

// Reads every file once, so that no timed run is the first to touch it.
inline void warmPageCache(const QStringList &files)
{
    std::vector<char> block(std::size_t(8 * mib));
    for (const QString &path : files) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + path.toStdString());
        while (file.read(block.data(), qint64(block.size())) > 0) {
        }
    }
}

inline void requireFreeSpace(const QString &folder, qint64 bytes)
{
    if (QStorageInfo(folder).bytesAvailable() < bytes)
        throw std::runtime_error(folder.toStdString() + " has too little free space, the run needs about " +
                                 std::to_string(bytes / mib) + " MiB");
}

inline std::shared_ptr<EncryptedPreviewSession> openEncryptedSession(const PreviewCapture &capture)
{
    return waitForTask(EncryptedPreviewSession::openWithTaskKey(capture.folder, capture.keyBase64));
}

inline void closeSession(EncryptedPreviewSession &session)
{
    if (!waitForTask(awaitFutureFor(session.close(), std::chrono::seconds(30))))
        throw std::runtime_error("the preview session did not close");
}

// PreviewWorker::serve over any block source, started and closed from the calling thread.
class BenchServer final
{
public:
    explicit BenchServer(std::unique_ptr<BlockSource> source)
        : worker(PreviewWorker::serve(std::move(source), [](const QString &, const QString &) {}))
    {
        QFuture<PreviewStartReply> started = worker->startReply();
        started.waitForFinished();
        if (started.isCanceled() || started.resultCount() == 0 || !started.result().failure.isEmpty())
            throw std::runtime_error("the plain preview server did not start");
        reply = started.result();
    }
    ~BenchServer()
    {
        QFuture<bool> closing = worker->close();
        closing.waitForFinished();
    }
    BenchServer(const BenchServer &) = delete;
    BenchServer &operator=(const BenchServer &) = delete;

    QString url(int fileId) const { return reply.baseUrl + QLatin1Char('/') + QString::number(fileId); }
    const QString &authorization() const { return reply.authorization; }
    const QString &baseUrl() const { return reply.baseUrl; }

private:
    std::unique_ptr<PreviewWorker> worker;
    PreviewStartReply reply;
};

// One curl transfer as curl itself timed it (-w).
struct CurlRun
{
    int exitCode = -1;
    int httpCode = 0;
    qint64 bytes = 0;
    double startTransfer = 0; // seconds to the first byte
    double total = 0;         // seconds for the whole transfer
    QString error;

    double megabytesPerSecond() const { return total > 0 ? double(bytes) / total / 1e6 : 0; }
};

// `curl -sS -o /dev/null` of each URL at once, with the header when one is given; `wallSeconds` from the first start
// to the last exit.
inline std::vector<CurlRun> runCurls(const QStringList &urls, const QString &authorization, double *wallSeconds,
                                     const QStringList &extraArguments = {})
{
    std::vector<std::unique_ptr<QProcess>> processes;
    const auto start = Clock::now();
    for (const QString &url : urls) {
        QStringList arguments{QStringLiteral("-sS"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                              QStringLiteral("-w"),
                              QStringLiteral("%{http_code} %{size_download} %{time_starttransfer} %{time_total}")};
        if (!authorization.isEmpty())
            arguments << QStringLiteral("-H") << QStringLiteral("Authorization: ") + authorization;
        arguments << extraArguments << url;
        auto process = std::make_unique<QProcess>();
        process->start(QStringLiteral("curl"), arguments);
        processes.push_back(std::move(process));
    }
    std::vector<CurlRun> runs;
    for (auto &process : processes) {
        CurlRun run;
        if (!process->waitForFinished(-1) || process->exitStatus() != QProcess::NormalExit) {
            run.error = QStringLiteral("curl did not finish");
        } else {
            run.exitCode = process->exitCode();
            const QList<QByteArray> fields = process->readAllStandardOutput().trimmed().split(' ');
            if (fields.size() == 4) {
                run.httpCode = fields[0].toInt();
                run.bytes = fields[1].toLongLong();
                run.startTransfer = fields[2].toDouble();
                run.total = fields[3].toDouble();
            }
            run.error = QString::fromLocal8Bit(process->readAllStandardError().trimmed());
        }
        runs.push_back(std::move(run));
    }
    if (wallSeconds) *wallSeconds = secondsSince(start);
    return runs;
}

// VmRSS of this process in KiB, read without allocating (so that a sampling thread gets no heap of its own).
inline std::int64_t currentRssKiB() noexcept
{
    const int descriptor = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return -1;
    char text[8192];
    const ssize_t size = ::read(descriptor, text, sizeof text - 1);
    ::close(descriptor);
    if (size <= 0) return -1;
    text[size] = '\0';
    const char *line = std::strstr(text, "VmRSS:");
    return line ? std::strtoll(line + 6, nullptr, 10) : -1;
}

// The highest VmRSS seen while it lives, sampled every `period` on a thread of its own.
class RssSampler final
{
public:
    explicit RssSampler(std::chrono::milliseconds period = std::chrono::milliseconds(2))
        : peak(currentRssKiB()), thread([this, period](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  sample();
                  std::this_thread::sleep_for(period);
              }
          })
    {
    }
    ~RssSampler() { stop(); }
    RssSampler(const RssSampler &) = delete;
    RssSampler &operator=(const RssSampler &) = delete;

    // Ends the sampling (after one last sample) and returns the peak in KiB.
    std::int64_t stop()
    {
        if (thread.joinable()) {
            thread.request_stop();
            thread.join();
            sample();
        }
        return peak.load();
    }

private:
    void sample() noexcept
    {
        const std::int64_t now = currentRssKiB();
        std::int64_t seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
    }

    std::atomic<std::int64_t> peak;
    std::jthread thread;
};

// Times every read of the source it wraps, from the request to the answer (on the source's thread).
class TimedBlockSource final : public BlockSource
{
public:
    struct Totals
    {
        std::atomic<std::int64_t> reads{0};
        std::atomic<std::int64_t> nanoseconds{0};
    };

    explicit TimedBlockSource(std::unique_ptr<BlockSource> wrapped)
        : inner(std::move(wrapped)), totals(std::make_shared<Totals>())
    {
    }

    std::shared_ptr<Totals> timings() const { return totals; }
    int fileCount() const override { return inner->fileCount(); }
    std::uint64_t plaintextLength(int fileId) const override { return inner->plaintextLength(fileId); }
    void read(int fileId, std::uint32_t blockIndex, Reply reply) override
    {
        inner->read(fileId, blockIndex,
                    [counts = totals, asked = Clock::now(), answer = std::move(reply)](BlockResult result) {
                        counts->nanoseconds +=
                            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - asked).count();
                        ++counts->reads;
                        answer(std::move(result));
                    });
    }
    void close() noexcept override { inner->close(); }
    void requestStop() noexcept override { inner->requestStop(); }

private:
    std::unique_ptr<BlockSource> inner;
    std::shared_ptr<Totals> totals;
};

// CPU time (user + system) of every thread of this process, by thread id.
inline std::map<int, double> threadCpuSeconds()
{
    std::map<int, double> seconds;
    const double tick = double(::sysconf(_SC_CLK_TCK));
    for (const QString &task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(task));
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray text = stat.readAll();
        // The fields after the name in parentheses: state, ppid, ..., utime (12th), stime (13th).
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 12) seconds[task.toInt()] = (fields[11].toDouble() + fields[12].toDouble()) / tick;
    }
    return seconds;
}

// CPU time of the children waited for so far (the curl clients).
inline double childrenCpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    const auto seconds = [](const timeval &time) { return double(time.tv_sec) + double(time.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

inline double mibOf(std::int64_t kib)
{
    return double(kib) / 1024;
}

} // namespace ondrel::bench
