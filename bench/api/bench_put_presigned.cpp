// PUT of 64 parts of 32 MiB through putPresigned to a loopback sink, against curl uploading the same
// bytes to the same sink. Reports throughput and the memory an upload adds beyond the caller's part.
#include "api/ondrel_api.h"
#include "support/coro_wait.h"
#include "support/scripted_http_server.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryFile>

#include <benchmark/benchmark.h>

#include <algorithm>

using namespace ondrel;
using namespace ondrel::testing;

namespace {

constexpr qint64 partBytes = 32LL * 1024 * 1024;
constexpr int partCount = 64;

// One "Vm…:" figure of /proc/PROCESS/status, in KiB; -1 when it cannot be read.
qint64 procStatusKiB(const QByteArray &field, const QString &process = QStringLiteral("self"))
{
    QFile status(QStringLiteral("/proc/%1/status").arg(process));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field)) return line.mid(field.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Resident set high-water mark of a process, in KiB.
qint64 peakRssKiB(const QString &process = QStringLiteral("self"))
{
    return procStatusKiB(QByteArrayLiteral("VmHWM:"), process);
}

qint64 currentRssKiB()
{
    return procStatusKiB(QByteArrayLiteral("VmRSS:"));
}

// Starts the high-water mark again from the current resident size.
void resetPeakRss()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly)) clear.write("5");
}

QByteArray makePart()
{
    QByteArray part(partBytes, Qt::Uninitialized);
    for (qint64 i = 0; i < part.size(); ++i)
        part[i] = char((i * 131) >> 7);
    return part;
}

std::unique_ptr<ScriptedHttpServer> startSink()
{
    auto sink = std::make_unique<ScriptedHttpServer>();
    sink->setRecordBodies(false);
    sink->setFallback([](const RecordedRequest &) { return ScriptedReply::empty(200, {{"ETag", "\"sink\""}}); });
    return sink;
}

// Throughput, the memory high-water mark against the resident size before the run, and a check that every byte
// arrived.
void reportTransfer(benchmark::State &state, const ScriptedHttpServer &sink, qint64 rssBeforeKiB)
{
    const qint64 peak = peakRssKiB();
    state.SetBytesProcessed(state.iterations() * partCount * partBytes);
    state.counters["peak_rss_MiB"] = double(peak) / 1024;
    state.counters["added_MiB"] = double(peak - rssBeforeKiB) / 1024;
    if (sink.bodyBytesReceived() != qint64(state.iterations()) * partCount * partBytes)
        state.SkipWithError("sink got fewer bytes");
}

QCoro::Task<> putEvery(std::shared_ptr<OndrelApi> api, QString base, QByteArray part, int first, int step)
{
    for (int n = first; n <= partCount; n += step) {
        co_await api->putPresigned(base + QStringLiteral("/bucket/object?partNumber=%1&X-Amz-Signature=s").arg(n), part,
                                   Json::object());
    }
}

void putPresignedParts(benchmark::State &state)
{
    const auto sink = startSink();
    const QByteArray part = makePart();
    const auto api = OndrelApi::create(sink->baseUrl(), QStringLiteral("token"), OndrelApi::sessionTimeout);
    const qint64 before = currentRssKiB();
    resetPeakRss();
    for (auto _ : state)
        await(putEvery(api, sink->baseUrl(), part, 1, 1));
    reportTransfer(state, *sink, before);
}

// The queue runs two uploads at once; the same 64 parts on two connections.
void putPresignedTwoAtOnce(benchmark::State &state)
{
    const auto sink = startSink();
    const QByteArray part = makePart();
    const auto api = OndrelApi::create(sink->baseUrl(), QStringLiteral("token"), OndrelApi::sessionTimeout);
    const qint64 before = currentRssKiB();
    resetPeakRss();
    for (auto _ : state) {
        auto odd = putEvery(api, sink->baseUrl(), part, 1, 2);
        auto even = putEvery(api, sink->baseUrl(), part, 2, 2);
        await(std::move(odd));
        await(std::move(even));
    }
    reportTransfer(state, *sink, before);
}

void curlParts(benchmark::State &state)
{
    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    if (curl.isEmpty()) {
        state.SkipWithError("curl not found");
        return;
    }
    const auto sink = startSink();
    QTemporaryFile file;
    if (!file.open() || file.write(makePart()) != partBytes || !file.flush()) {
        state.SkipWithError("cannot write the part file");
        return;
    }
    QStringList arguments{QStringLiteral("--silent"),  QStringLiteral("--show-error"), QStringLiteral("--fail"),
                          QStringLiteral("--http1.1"), QStringLiteral("-H"),           QStringLiteral("Expect:"),
                          QStringLiteral("-o"),        QStringLiteral("/dev/null")};
    for (int n = 1; n <= partCount; ++n) {
        arguments << QStringLiteral("-T") << file.fileName()
                  << sink->baseUrl() + QStringLiteral("/bucket/object?partNumber=%1&X-Amz-Signature=s").arg(n);
    }
    qint64 peak = 0;
    for (auto _ : state) {
        QProcess process;
        process.start(curl, arguments);
        // The sink runs on its own thread, so blocking here is fine; curl's high-water mark is sampled
        // while it runs (its memory use is flat, so the last samples are its peak).
        const QString pid = QString::number(process.processId());
        while (!process.waitForFinished(20))
            peak = std::max(peak, peakRssKiB(pid));
        if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
            state.SkipWithError(process.readAllStandardError().constData());
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * partCount * partBytes);
    state.counters["peak_rss_MiB"] = double(peak) / 1024;
    if (sink->bodyBytesReceived() != qint64(state.iterations()) * partCount * partBytes)
        state.SkipWithError("sink got fewer bytes");
}

} // namespace

BENCHMARK(putPresignedParts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(putPresignedTwoAtOnce)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(curlParts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
