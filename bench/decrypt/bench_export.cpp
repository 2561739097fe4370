// The decrypted export (decryptCaptureDirectory) of a folder of four encrypted videos and a few plain files against
// `cp -r` of the same folder into the same output parent, page cache warm for both. Peak memory of the export is
// taken from a child process that does nothing else: this program run again with --export-child.
#include "decrypt/local_decryption.h"
#include "decrypt_bench_support.h"
#include "support/coro_wait.h"
#include "support/encrypted_capture.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QThread>

#include <optional>

using namespace ondrel;
using namespace ondrel::bench;
using ondrel::testing::await;

namespace {

// Builds, or reuses, an encrypted capture in a work folder, then times full exports of it against
// full copies. `main` first makes one untimed export and checks its file count and total size,
// then runs both sides once per round in alternating order. Memory comes from separate runs
// afterwards, with this program started again as a child for the export side. The steps share the
// work folder: the capture, its private key and a marker file stay side by side, and outputs go to
// `out`. Helpers report failure by throwing, and `main` then clears `out` but keeps the capture.
const char *const usage = "bench_export [--size-mib N] [--rounds N] [--work FOLDER]\n"
                          "  --size-mib  plaintext of the four videos together in MiB (default 2048)\n"
                          "  --rounds    timed runs of each side, medians reported (default 3)\n"
                          "  --work      where the capture is made and kept for later runs (default: a temporary\n"
                          "              folder under /tmp, removed at the end); outputs go to FOLDER/out";

// The capture folder, the marker and the key are siblings in the work folder, so neither the
// marker nor the key is counted, copied or exported with the capture.
const QString captureName = QStringLiteral("S_20241217_bench");
const QString readyName = QStringLiteral("capture.ready");
const QString keyName = QStringLiteral("device-key.pem");
// Every copy uses this one name, so the previous copy must be gone first: `cp -r` into an existing
// folder would nest the capture inside it instead of recreating it.
const QString cpCopyName = QStringLiteral("cp-copy");

// Plain files next to the videos, as a session has them: small metadata, a sensor log, a thumbnail.
const QList<QPair<QString, qsizetype>> plainFiles = {{QStringLiteral("session.json"), 2 * 1024},
                                                     {QStringLiteral("imu/imu_0.csv"), 4 * mib},
                                                     {QStringLiteral("thumbs/cover.jpg"), 300 * 1024}};

// Creates missing parent folders, which names such as imu/imu_0.csv rely on, and replaces an
// existing file. A short write throws just as a failed open does.
void writeFile(const QString &path, const QByteArray &contents)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(contents) != contents.size())
        throw std::runtime_error("cannot write " + path.toStdString());
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + path.toStdString());
    return file.readAll();
}

// The capture in `work`, made with the tests' fixture encryption unless a capture of this size is already there.
void ensureCapture(const QDir &work, qint64 sizeMib)
{
    const QString folder = work.filePath(captureName);
    // The marker holds the size as decimal text. A capture made for 2048 is reused only while the
    // marker reads exactly "2048" and the key file exists; any other size leads to a rebuild.
    const QByteArray ready = QByteArray::number(sizeMib);
    if (QFile::exists(work.filePath(readyName)) && readFile(work.filePath(readyName)) == ready &&
        QFile::exists(work.filePath(keyName)))
        return;
    // The marker goes first and is written last, so a build that is interrupted leaves none behind
    // and the next run starts over instead of using half a capture.
    QFile::remove(work.filePath(readyName));
    // Files left from an older capture would otherwise be counted as sources and upset the check
    // of the first export.
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);

    std::printf("making a %lld MiB encrypted capture in %s\n", sizeMib, qPrintable(folder));
    // Making the capture can take long, so the message is pushed out now even when stdout is a
    // pipe or a file.
    std::fflush(stdout);
    const testing::DeviceKey deviceKey = testing::testDeviceKey();
    const QByteArray contentKey = testing::randomContentKey();
    QList<testing::BatchRecord> records;
    // Multiplying before dividing keeps sizes that are not a multiple of four exact: 5 MiB gives
    // 5242880 / 4 = 1310720 bytes per video.
    const qsizetype perVideo = qsizetype(sizeMib * mib / 4);
    for (int channel = 0; channel < 4; ++channel) {
        const QString name = QStringLiteral("ch%1_video_part1.enc").arg(channel);
        // Random IVs share their first 8 bytes practically never; the batch.key reader would refuse the folder.
        const QByteArray iv = testing::randomIv();
        records.append({name.toUtf8(), iv});
        // Each video is generated and encrypted whole in memory before it is written, so a 2048
        // MiB capture needs at least 512 MiB for one video's plaintext here. The seed differs by
        // channel.
        writeFile(QDir(folder).filePath(name),
                  testing::encryptBlocks(testing::fillerBytes(perVideo, quint32(channel + 1)), contentKey, iv));
    }
    for (const auto &[name, size] : plainFiles)
        writeFile(QDir(folder).filePath(name), testing::fillerBytes(size, 99));
    // Holds the content key wrapped for the device key, plus the name and IV of each video. It is
    // written after the loop because the records are complete only then.
    writeFile(QDir(folder).filePath(QStringLiteral("batch.key")),
              testing::batchKeyBytes(testing::wrapWithPublicKey(contentKey, deviceKey.publicKeyPem), records));
    writeFile(work.filePath(keyName), deviceKey.privateKeyPem);
    writeFile(work.filePath(readyName), ready);
}

// Walks subfolders too and returns paths of files only, in no particular order; callers use just
// the number of files and their sizes.
QStringList filesIn(const QString &folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    return files;
}

qint64 totalSize(const QStringList &files)
{
    qint64 total = 0;
    for (const QString &path : files)
        total += QFileInfo(path).size();
    return total;
}

// Reads every file to its end and throws the bytes away, so that the first timed run does not pay
// for disk reads. A file that cannot be opened is skipped.
void warmPageCache(const QStringList &files)
{
    std::vector<char> block(std::size_t(8 * mib));
    for (const QString &path : files) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) continue;
        while (file.read(block.data(), qint64(block.size())) > 0) {
        }
    }
}

struct Exported
{
    double seconds = 0;
    QString folder;
};

// The clock covers creating the task, including the copy of the key into its `SecretBytes`, and
// waiting for its result. The output folder's name is taken from that result, so callers must
// remove the folder they get back.
Exported exportOnce(const QString &capture, const QString &outputParent, const QByteArray &privateKeyPem)
{
    const DecryptProgress onProgress = [](double) {};
    const auto start = std::chrono::steady_clock::now();
    QCoro::Task<QString> task =
        decryptCaptureDirectory(onProgress, outputParent, SecretBytes(bytesOf(privateKeyPem)), capture);
    Exported exported;
    exported.folder = await(std::move(task));
    exported.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return exported;
}

// The time runs from spawn to reap, so starting the `cp` process counts towards the copy, whereas
// an export runs inside this process.
double copyOnce(const QString &capture, const QString &outputParent)
{
    const ChildRun run =
        runChild({"cp", "-r", capture.toStdString(), QDir(outputParent).filePath(cpCopyName).toStdString()});
    if (run.exitCode != 0) throw std::runtime_error("cp -r failed");
    return run.seconds;
}

// Removes an output; the sync, outside the timing, leaves no write-back for the next timed run to compete with.
void removeOutput(const QString &folder)
{
    QDir(folder).removeRecursively();
    ::sync();
}

// The child: one export, then its memory figures and time on stdout as "baseline peak seconds".
int exportChild(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The five are the program, the flag, the capture, the output parent and the key file, in the
    // order `measureExportMemory` passes them.
    if (argc != 5) return 2;
    const QString capture = QString::fromLocal8Bit(argv[2]);
    const QString outputParent = QString::fromLocal8Bit(argv[3]);
    const QByteArray privateKeyPem = readFile(QString::fromLocal8Bit(argv[4]));
    // Taken after the application object and the key are loaded, so the difference from the peak
    // leaves out what the process held before the export.
    const std::int64_t baseline = procStatusKiB(QByteArrayLiteral("VmRSS:"));
    const Exported exported = exportOnce(capture, outputParent, privateKeyPem);
    // VmHWM is the high-water mark of the whole process life. It is read before the clean-up so
    // that removing the output cannot raise it.
    const std::int64_t peak = procStatusKiB(QByteArrayLiteral("VmHWM:"));
    QDir(exported.folder).removeRecursively();
    // `measureExportMemory` splits this line at single spaces and insists on three fields, so
    // nothing else may be printed to stdout in the child.
    std::printf("%lld %lld %.6f\n", static_cast<long long>(baseline), static_cast<long long>(peak), exported.seconds);
    return 0;
}

struct ChildMemory
{
    std::int64_t baselineKiB = -1;
    std::int64_t peakKiB = -1;
    double seconds = 0;
};

// Runs this executable again in a fresh process, because a high-water mark read here would include
// making the capture and all earlier rounds. The child's stdout goes to a file in a temporary
// folder that disappears when the function returns.
ChildMemory measureExportMemory(const QString &capture, const QString &outputParent, const QString &keyFile)
{
    QTemporaryDir scratch;
    if (!scratch.isValid()) throw std::runtime_error("no temporary folder for the child's figures");
    const QString figures = scratch.filePath(QStringLiteral("figures.txt"));
    const ChildRun run = runChild({QCoreApplication::applicationFilePath().toStdString(), "--export-child",
                                   capture.toStdString(), outputParent.toStdString(), keyFile.toStdString()},
                                  figures.toStdString());
    if (run.exitCode != 0) throw std::runtime_error("the export child failed");
    // Trimming drops the newline at the end, so "9000 30000 1.5" splits into exactly three fields;
    // empty output gives a different count and throws below.
    const QList<QByteArray> fields = readFile(figures).trimmed().split(' ');
    if (fields.size() != 3) throw std::runtime_error("the export child printed no figures");
    ChildMemory memory;
    memory.baselineKiB = fields[0].toLongLong();
    memory.peakKiB = fields[1].toLongLong();
    memory.seconds = fields[2].toDouble();
    return memory;
}

} // namespace

int main(int argc, char **argv)
{
    // Must come before `Arguments`, which does not know this flag and would end the child with the
    // usage text. `exportChild` also creates its own application object, and a process may have
    // only one.
    if (argc > 1 && std::string(argv[1]) == "--export-child") {
        try {
            return exportChild(argc, argv);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "bench_export child: %s\n", e.what());
            return 1;
        }
    }

    QCoreApplication app(argc, argv);
    const Arguments arguments(argc, argv, {{"size-mib", 2048}, {"rounds", 3}}, {{"work", ""}}, usage);
    const qint64 sizeMib = arguments["size-mib"];
    // A request for 0 rounds becomes 1, so the medians and the minimum and maximum below have at
    // least one value to work on.
    const int rounds = int(std::max(1LL, arguments["rounds"]));
    if (sizeMib < 4) {
        std::fprintf(stderr, "%s\n", usage);
        return 2;
    }

    // Without --work the capture lives only as long as this run.
    std::optional<QTemporaryDir> temporary;
    QString workPath = QString::fromStdString(arguments.text("work"));
    if (workPath.isEmpty()) {
        temporary.emplace(QStringLiteral("/tmp/ondrel-bench-export-XXXXXX"));
        if (!temporary->isValid()) return 1;
        workPath = temporary->path();
    }
    if (!QDir().mkpath(workPath)) return 1;
    const QDir work(QFileInfo(workPath).absoluteFilePath());

    try {
        // The capture, plus one output at a time (each is removed before the next run), plus slack.
        const bool haveCapture = QFile::exists(work.filePath(readyName));
        // For 2048 MiB this asks for 2 * 2048 + 512 = 4608 MiB when the capture has yet to be
        // made, and 2560 MiB when a marker is there.
        const qint64 needed = (haveCapture ? 1 : 2) * sizeMib * mib + 512 * mib;
        if (QStorageInfo(work.path()).bytesAvailable() < needed) {
            std::fprintf(stderr, "bench_export: %s has too little free space, the run needs about %lld MiB\n",
                         qPrintable(work.path()), needed / mib);
            return 1;
        }
        ensureCapture(work, sizeMib);
        const QString capture = work.filePath(captureName);
        const QString outputParent = work.filePath(QStringLiteral("out"));
        // With a kept work folder, an earlier run that was stopped may have left outputs here.
        QDir(outputParent).removeRecursively();
        QDir().mkpath(outputParent);
        const QByteArray privateKeyPem = readFile(work.filePath(keyName));

        const QStringList sources = filesIn(capture);
        const qint64 sourceBytes = totalSize(sources);
        // A capture made by `ensureCapture` has four videos, three plain files and batch.key:
        // eight sources, seven of them exported.
        const qsizetype exportedFiles = sources.size() - 1; // all but batch.key
        warmPageCache(sources);

        // An untimed export first: it shows the output is whole and leaves the code paths warm.
        {
            const Exported first = exportOnce(capture, outputParent, privateKeyPem);
            const QStringList outputs = filesIn(first.folder);
            // The division and multiplication follow the per-video size in `ensureCapture`. For 4
            // MiB the sum is 4194304 + 2048 + 4194304 + 307200 = 8697856 bytes. The check covers
            // number and total size, not contents.
            qint64 expected = sizeMib * mib / 4 * 4;
            for (const auto &plain : plainFiles)
                expected += plain.second;
            if (outputs.size() != exportedFiles || totalSize(outputs) != expected)
                throw std::runtime_error("the export wrote the wrong files");
            removeOutput(first.folder);
        }

        const QByteArray loadBefore = loadAverage();
        std::vector<double> exportSeconds;
        std::vector<double> copySeconds;
        for (int round = 0; round < rounds; ++round) {
            // Alternating the order spreads any write-back of the previous run over both sides.
            const auto copy = [&] {
                copySeconds.push_back(copyOnce(capture, outputParent));
                removeOutput(QDir(outputParent).filePath(cpCopyName));
            };
            const auto decrypt = [&] {
                const Exported exported = exportOnce(capture, outputParent, privateKeyPem);
                exportSeconds.push_back(exported.seconds);
                removeOutput(exported.folder);
            };
            // Three rounds run as copy, export, export, copy, copy, export.
            if (round % 2 == 0) {
                copy();
                decrypt();
            } else {
                decrypt();
                copy();
            }
        }

        const ChildMemory memory = measureExportMemory(capture, outputParent, work.filePath(keyName));
        // A separate, untimed copy, because polling its memory every millisecond would disturb the
        // timed ones.
        const ChildRun cpMemory = runChild(
            {"cp", "-r", capture.toStdString(), QDir(outputParent).filePath(cpCopyName).toStdString()}, {}, true);
        removeOutput(QDir(outputParent).filePath(cpCopyName));
        QDir(outputParent).removeRecursively();

        const int processors = QThread::idealThreadCount();
        const double exportMedian = median(exportSeconds);
        const double copyMedian = median(copySeconds);
        std::printf("bench_export: %lld files, %.0f MiB encrypted, %d round(s), medians, page cache warm, nproc %d, "
                    "%d slot loop(s), load average %s before, %s after\n",
                    static_cast<long long>(exportedFiles), double(sourceBytes) / double(mib), rounds, processors,
                    exportSlotCount(exportedFiles, processors), loadBefore.constData(), loadAverage().constData());
        // Both sides are rated by the encrypted source bytes, so their speeds compare directly.
        // The unit is 10^6 bytes: 2000000000 bytes in 2 s print as 1000 MB/s.
        const auto printSide = [sourceBytes](const char *side, const std::vector<double> &seconds) {
            const double middle = median(seconds);
            std::printf("  %-24s %7.3f s %8.0f MB/s   (min %.3f s, max %.3f s)\n", side, middle,
                        double(sourceBytes) / middle / 1e6, *std::min_element(seconds.begin(), seconds.end()),
                        *std::max_element(seconds.begin(), seconds.end()));
        };
        printSide("decryptCaptureDirectory", exportSeconds);
        printSide("cp -r", copySeconds);
        std::printf("  rounds (export, cp):");
        // Each round adds one value to both lists whichever side ran first, so equal indexes
        // belong to the same round.
        for (std::size_t round = 0; round < exportSeconds.size(); ++round)
            std::printf(" %.3f/%.3f", exportSeconds[round], copySeconds[round]);
        std::printf("\n");
        // Medians of 2.6 s and 2.0 s print as 1.30x, just at the target.
        std::printf("  export / cp time: %.2fx (target at most 1.30x)\n", exportMedian / copyMedian);
        std::printf("  export child: peak RSS %.1f MiB (VmHWM), %.1f MiB before the export, %.1f MiB added, %.3f s "
                    "(target peak under 64 MiB)\n",
                    double(memory.peakKiB) / 1024, double(memory.baselineKiB) / 1024,
                    double(memory.peakKiB - memory.baselineKiB) / 1024, memory.seconds);
        std::printf("  cp -r: peak RSS %.1f MiB (VmHWM sampled while it ran)\n", double(cpMemory.peakRssKiB) / 1024);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_export: %s\n", e.what());
        // Removes whatever the failed run had written; the capture stays so that a later run with
        // `--work` can use it again.
        QDir(work.filePath(QStringLiteral("out"))).removeRecursively();
        return 1;
    }
    return 0;
}
