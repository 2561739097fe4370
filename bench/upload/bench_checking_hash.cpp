// The checking stage of the upload engine (runUpload with validateAfterUpload: every file hashed with SHA-256 on the
// hashing pool) against `openssl dgst -sha256` over the same files, page cache warm for both. The run is stopped as
// soon as the engine leaves the checking stage, before it would talk to a service, so no service is needed.
#include "core/workers.h"
#include "support/coro_wait.h"
#include "upload/uploader.h"
#include "upload_bench_support.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <memory>
#include <optional>
#include <stdexcept>

using namespace ondrel;
using namespace ondrel::bench;
using ondrel::testing::await;

namespace {

const char *const usage = "bench_checking_hash [--size MiB] [--rounds N] [--dir FOLDER]\n"
                          "  --size    video bytes of the quad capture in MiB (default 1024)\n"
                          "  --rounds  timed runs of each side, medians reported (default 3)\n"
                          "  --dir     where the capture goes (default: the current folder)";

// Thrown from the progress callback once the checking stage is over: it ends the run there.
struct CheckingDone
{
};

struct Checked
{
    double seconds = 0;
    qint64 bytes = 0;
    QStringList files;
};

QCoro::Task<void> checkOnly(std::shared_ptr<UploadJob> job, std::shared_ptr<WorkerPools> workers,
                            std::optional<QElapsedTimer> &clock, double &seconds)
{
    const auto onProgress = [job, &clock, &seconds] {
        if (job->phase == QLatin1String("checking") && !clock) {
            clock.emplace();
            clock->start();
        }
        if (job->phase == QLatin1String("uploading") && clock) {
            seconds = double(clock->nsecsElapsed()) / 1e9;
            throw CheckingDone();
        }
    };
    try {
        // No service client: the stage ends before the first request.
        co_await runUpload(nullptr, job, onProgress, workers);
    } catch (const CheckingDone &) {
        co_return;
    }
    throw std::runtime_error("the run went past the checking stage");
}

Checked checkWithEngine(const QString &folder)
{
    auto job = std::make_shared<UploadJob>();
    job->id = QStringLiteral("bench");
    job->folder = folder;
    job->validateAfterUpload = true;
    const auto workers = std::make_shared<WorkerPools>();
    std::optional<QElapsedTimer> clock;
    Checked checked;
    await(checkOnly(job, workers, clock, checked.seconds));
    checked.bytes = job->checkTotalBytes;
    if (job->checkedBytes != job->checkTotalBytes) throw std::runtime_error("the engine checked fewer bytes");
    for (const LocalAsset &file : job->files)
        checked.files << file.path;
    return checked;
}

double checkWithOpenssl(const QString &openssl, const QStringList &files)
{
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer clock;
    clock.start();
    process.start(openssl, QStringList{QStringLiteral("dgst"), QStringLiteral("-sha256")} + files);
    if (!process.waitForFinished(600'000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        throw std::runtime_error("openssl failed: " + process.readAllStandardError().toStdString());
    return double(clock.nsecsElapsed()) / 1e9;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const Arguments arguments(argc, argv, {{"size", 1024}, {"rounds", 3}}, usage);
    const qint64 size = arguments["size"] * mib;
    const int rounds = int(std::max(1LL, arguments["rounds"]));
    const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    if (openssl.isEmpty() || size <= 0) {
        std::fprintf(stderr, "%s\n", openssl.isEmpty() ? "openssl not found" : usage);
        return 2;
    }
    if (!enoughDisk(arguments.scratchParent(), size + 256 * mib)) return 1;
    QTemporaryDir scratch(arguments.scratchParent() + QStringLiteral("/bench-checking-hash-XXXXXX"));
    if (!scratch.isValid()) return 1;

    try {
        const dev::MadeCapture capture = dev::makeCapture({scratch.path(), QStringLiteral("quad"), size, {}});
        // Warm-up of both, untimed: the page cache holds the files from here on.
        const Checked first = checkWithEngine(capture.folder);
        warmPageCache(first.files);
        checkWithOpenssl(openssl, first.files);

        std::vector<double> engine;
        std::vector<double> anchor;
        for (int round = 0; round < rounds; ++round) {
            anchor.push_back(checkWithOpenssl(openssl, first.files));
            engine.push_back(checkWithEngine(capture.folder).seconds);
        }
        const double bytes = double(first.bytes);
        const double engineRate = bytes / median(engine);
        const double anchorRate = bytes / median(anchor);
        std::printf("bench_checking_hash: %lld files, %.0f MiB, %d round(s), medians\n", qlonglong(first.files.size()),
                    bytes / double(mib), rounds);
        std::printf("  checking stage (runUpload)  %7.3f s %8.0f MB/s\n", median(engine), engineRate / 1e6);
        std::printf("  openssl dgst -sha256        %7.3f s %8.0f MB/s\n", median(anchor), anchorRate / 1e6);
        std::printf("  engine / openssl throughput: %.2fx (target at least 0.90x)\n", engineRate / anchorRate);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_checking_hash: %s\n", e.what());
        return 1;
    }
    return 0;
}
