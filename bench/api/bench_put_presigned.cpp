// The part transport (libcurl) against its anchor, the curl program, uploading 64 parts of 32 MiB to a loopback
// sink: one connection against one curl process, and two transports at once against two curl processes at once,
// over plain HTTP and over TLS (a self-signed certificate that both are told to trust). Also putPresigned over a
// run's transport, to show what the call path adds. Reports throughput, the ratio to curl, and peak memory.
#include "api/ondrel_api.h"
#include "api/part_transport.h"
#include "support/coro_wait.h"
#include "support/scripted_http_server.h"
#include "tls_certificate.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryFile>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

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

// The loopback sink, plain or TLS, with the certificate a client must trust (also as a file, for curl).
struct Sink
{
    explicit Sink(bool tls)
    {
        if (tls) {
            const dev::TlsIdentity identity = dev::makeSelfSignedIdentity();
            certificate = QByteArray::fromStdString(identity.certificatePem);
            server = std::make_unique<ScriptedHttpServer>(
                ServerIdentity{certificate, QByteArray::fromStdString(identity.keyPem)});
            if (certificateFile.open()) {
                certificateFile.write(certificate);
                certificateFile.flush();
            }
        } else {
            server = std::make_unique<ScriptedHttpServer>();
        }
        server->setRecordBodies(false);
        server->setFallback([](const RecordedRequest &) { return ScriptedReply::empty(200, {{"ETag", "\"sink\""}}); });
    }

    QString partUrl(int n) const
    {
        return server->baseUrl() + QStringLiteral("/bucket/object?partNumber=%1&X-Amz-Signature=s").arg(n);
    }

    std::unique_ptr<ScriptedHttpServer> server;
    QByteArray certificate;
    QTemporaryFile certificateFile;
};

// Throughput of each benchmark, for the ratios printed at the end.
std::map<std::string, double> bytesPerSecond;

void record(benchmark::State &state, const std::string &name, qint64 bytes, double seconds, const Sink &sink)
{
    state.SetBytesProcessed(bytes);
    if (seconds > 0) bytesPerSecond[name] = double(bytes) / seconds;
    if (sink.server->bodyBytesReceived() != bytes) state.SkipWithError("sink got fewer bytes");
}

void reportOwnMemory(benchmark::State &state, qint64 rssBeforeKiB)
{
    const qint64 peak = peakRssKiB();
    state.counters["peak_rss_MiB"] = double(peak) / 1024;
    state.counters["added_MiB"] = double(peak - rssBeforeKiB) / 1024;
}

// `connections` transports at once, each sending its share of the parts one after another.
void transportParts(benchmark::State &state, const std::string &name, bool tls, int connections)
{
    const Sink sink(tls);
    const QByteArray part = makePart();
    std::vector<std::shared_ptr<PartTransport>> transports;
    for (int i = 0; i < connections; ++i) {
        transports.push_back(std::make_shared<PartTransport>(PartTransport::Options{sink.certificate}));
        // One part first, so that the memory figure shows the steady state, not the first connection's set-up.
        PartRequest warmUp;
        warmUp.url = QUrl(sink.partUrl(0));
        warmUp.body = part;
        transports.back()->start(std::move(warmUp)).outcome.waitForFinished();
    }
    sink.server->clear();
    const qint64 before = currentRssKiB();
    resetPeakRss();
    std::atomic<int> failures{0};
    double seconds = 0;
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        std::vector<std::thread> senders;
        for (int c = 0; c < connections; ++c) {
            senders.emplace_back([&, c] {
                for (int n = 1 + c; n <= partCount; n += connections) {
                    PartRequest request;
                    request.url = QUrl(sink.partUrl(n));
                    request.body = part;
                    QFuture<PartOutcome> done = transports[std::size_t(c)]->start(std::move(request)).outcome;
                    done.waitForFinished();
                    const PartOutcome outcome = done.result();
                    if (!outcome.response || outcome.response->statusCode != 200) ++failures;
                }
            });
        }
        for (auto &sender : senders)
            sender.join();
        seconds += double(clock.nsecsElapsed()) / 1e9;
    }
    reportOwnMemory(state, before);
    if (failures > 0) state.SkipWithError("a part failed");
    record(state, name, qint64(state.iterations()) * partCount * partBytes, seconds, sink);
}

QCoro::Task<> putEvery(std::shared_ptr<OndrelApi> api, const Sink *sink, QByteArray part,
                       std::shared_ptr<PartTransport> transport)
{
    for (int n = 1; n <= partCount; ++n)
        co_await api->putPresigned(sink->partUrl(n), part, Json::object(), {}, transport);
}

// The whole call on the UI thread's event loop, over one transport of the run.
void putPresignedParts(benchmark::State &state, const std::string &name, bool tls)
{
    const Sink sink(tls);
    const QByteArray part = makePart();
    const auto api = OndrelApi::create(sink.server->baseUrl(), QStringLiteral("token"), OndrelApi::sessionTimeout);
    const auto transport = std::make_shared<PartTransport>(PartTransport::Options{sink.certificate});
    await(api->putPresigned(sink.partUrl(0), part, Json::object(), {}, transport));
    sink.server->clear();
    const qint64 before = currentRssKiB();
    resetPeakRss();
    double seconds = 0;
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        await(putEvery(api, &sink, part, transport));
        seconds += double(clock.nsecsElapsed()) / 1e9;
    }
    reportOwnMemory(state, before);
    record(state, name, qint64(state.iterations()) * partCount * partBytes, seconds, sink);
}

// `processes` curl programs at once, each uploading its share of the parts over one connection.
void curlParts(benchmark::State &state, const std::string &name, bool tls, int processes)
{
    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    if (curl.isEmpty()) {
        state.SkipWithError("curl not found");
        return;
    }
    const Sink sink(tls);
    QTemporaryFile file;
    if (!file.open() || file.write(makePart()) != partBytes || !file.flush()) {
        state.SkipWithError("cannot write the part file");
        return;
    }
    std::vector<QStringList> argumentLists;
    for (int p = 0; p < processes; ++p) {
        QStringList arguments{QStringLiteral("--silent"),  QStringLiteral("--show-error"), QStringLiteral("--fail"),
                              QStringLiteral("--http1.1"), QStringLiteral("-H"),           QStringLiteral("Expect:"),
                              QStringLiteral("-o"),        QStringLiteral("/dev/null")};
        if (tls) arguments << QStringLiteral("--cacert") << sink.certificateFile.fileName();
        for (int n = 1 + p; n <= partCount; n += processes)
            arguments << QStringLiteral("-T") << file.fileName() << sink.partUrl(n);
        argumentLists.push_back(arguments);
    }
    qint64 peak = 0;
    double seconds = 0;
    const qint64 before = currentRssKiB();
    resetPeakRss();
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        std::vector<std::unique_ptr<QProcess>> running;
        for (const auto &arguments : argumentLists) {
            running.push_back(std::make_unique<QProcess>());
            running.back()->start(curl, arguments);
        }
        // The sink runs on its own thread, so blocking here is fine; each curl's high-water mark is sampled while
        // it runs (its memory use is flat, so the last samples are its peak).
        for (auto &process : running) {
            const QString pid = QString::number(process->processId());
            while (!process->waitForFinished(20))
                peak = std::max(peak, peakRssKiB(pid));
            if (process->exitStatus() != QProcess::NormalExit || process->exitCode() != 0) {
                state.SkipWithError(process->readAllStandardError().constData());
                return;
            }
        }
        seconds += double(clock.nsecsElapsed()) / 1e9;
    }
    state.counters["peak_rss_MiB"] = double(peak) / 1024;
    // The sink runs in this process: what it adds here it also adds to the transport's figures.
    state.counters["sink_added_MiB"] = double(peakRssKiB() - before) / 1024;
    record(state, name, qint64(state.iterations()) * partCount * partBytes, seconds, sink);
}

void printRatios()
{
    std::printf("\n%-24s %12s %12s %8s\n", "part transport vs curl", "transport", "curl", "ratio");
    for (const char *scheme : {"http", "https"}) {
        for (const char *connections : {"1", "2"}) {
            const std::string suffix = std::string("/") + scheme + "/" + connections;
            const auto ours = bytesPerSecond.find("transport" + suffix);
            const auto anchor = bytesPerSecond.find("curl" + suffix);
            if (ours == bytesPerSecond.end() || anchor == bytesPerSecond.end()) continue;
            std::printf("%-24s %8.0f MB/s %8.0f MB/s %7.2fx\n", suffix.c_str() + 1, ours->second / 1e6,
                        anchor->second / 1e6, ours->second / anchor->second);
        }
    }
    for (const char *scheme : {"http", "https"}) {
        const auto call = bytesPerSecond.find(std::string("putPresigned/") + scheme + "/1");
        const auto anchor = bytesPerSecond.find(std::string("curl/") + scheme + "/1");
        if (call == bytesPerSecond.end() || anchor == bytesPerSecond.end()) continue;
        std::printf("%-24s %8.0f MB/s %8.0f MB/s %7.2fx\n", (std::string("putPresigned ") + scheme).c_str(),
                    call->second / 1e6, anchor->second / 1e6, call->second / anchor->second);
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    for (const bool tls : {false, true}) {
        const std::string scheme = tls ? "https" : "http";
        for (const int connections : {1, 2}) {
            const std::string suffix = "/" + scheme + "/" + std::to_string(connections);
            benchmark::RegisterBenchmark(
                ("transport" + suffix).c_str(),
                [=](benchmark::State &state) { transportParts(state, "transport" + suffix, tls, connections); })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->Iterations(3);
            benchmark::RegisterBenchmark(
                ("curl" + suffix).c_str(),
                [=](benchmark::State &state) { curlParts(state, "curl" + suffix, tls, connections); })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->Iterations(3);
        }
        benchmark::RegisterBenchmark(
            ("putPresigned/" + scheme + "/1").c_str(),
            [=](benchmark::State &state) { putPresignedParts(state, "putPresigned/" + scheme + "/1", tls); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(3);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printRatios();
    return 0;
}
