// The sensor loader on the files of a long capture, page cache warm: a 128 MiB IMU table against `wc -l` of the same
// file, and a one-hour 48 kHz stereo WAV against `cat FILE > /dev/null`. Peak memory of each load is taken from a
// child that does nothing else (this program run again with --load-child), against its size before loading.
#include "decrypt_bench_support.h"
#include "sensor_bench_files.h"
#include "sensors/sensor_preview.h"
#include "support/coro_wait.h"

#include <QCoreApplication>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QThread>

#include <optional>

using namespace ondrel;
using namespace ondrel::bench;
using ondrel::testing::await;

namespace {

const char *const usage =
    "bench_sensor_load [--imu-mib N] [--audio-seconds N] [--rounds N] [--work FOLDER]\n"
    "  --imu-mib        size of the IMU table in MiB, at most 128 (default 128)\n"
    "  --audio-seconds  length of the 48 kHz stereo 16-bit WAV (default 3600, about 660 MiB)\n"
    "  --rounds         timed runs of each side, medians reported (default 5)\n"
    "  --work           where the files are made and kept for later runs (default: a temporary folder under\n"
    "                   /tmp, removed at the end)";

// One capture folder per source, so that each load reads only the file it is timed on.
const QString imuFolder = QStringLiteral("imu");
const QString audioFolder = QStringLiteral("audio");
// The two small folders are used only for the memory figures: their peaks are printed beside those
// of the large files, so growth with file size shows.
const QString smallImuFolder = QStringLiteral("imu-small");
const QString smallAudioFolder = QStringLiteral("audio-small");
constexpr std::int64_t smallImuBytes = 256 * 1024;
// 10 s at 48000 frames of 4 bytes make 1,920,000 bytes of samples, after a 44-byte header.
constexpr std::int64_t smallAudioSeconds = 10;

// A file that cannot be opened reads as empty, with no error. Both callers cope: an empty marker
// never equals the sizes wanted, and empty figures do not split into three fields.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Truncating replaces whatever the marker held, so it names one pair of sizes at a time.
void writeMarker(const QString &path, const QByteArray &contents)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) throw std::runtime_error("cannot write marker");
    writeOrThrow(file, contents);
}

// The files in `work`, made unless files of these sizes are already there.
void ensureFiles(const QDir &work, std::int64_t imuMib, std::int64_t audioSeconds)
{
    // The marker stands for all four files and holds just the two sizes asked for, "128 3600" by
    // default. In a kept --work folder it does not notice a change to the small sizes or to the
    // writers; delete it after such a change so the files are made again.
    const QString marker = work.filePath(QStringLiteral("sensors.ready"));
    const QByteArray ready = QByteArray::number(imuMib) + ' ' + QByteArray::number(audioSeconds);
    if (readFile(marker) == ready) return;
    // Removed before the first write and written back after the last, so a run that stops halfway
    // leaves no marker and the next one starts over.
    QFile::remove(marker);
    std::printf("making a %lld MiB IMU table and a %lld s WAV in %s\n", static_cast<long long>(imuMib),
                static_cast<long long>(audioSeconds), qPrintable(work.path()));
    // Making the files can take a while, and stdout may be buffered when it is not a terminal;
    // without the flush the message could appear only afterwards.
    std::fflush(stdout);
    writeImuTable(work.filePath(imuFolder + QStringLiteral("/imu.csv")), imuMib * mib);
    writeImuTable(work.filePath(smallImuFolder + QStringLiteral("/imu.csv")), smallImuBytes);
    writeWav(work.filePath(audioFolder + QStringLiteral("/audio.wav")), audioSeconds);
    writeWav(work.filePath(smallAudioFolder + QStringLiteral("/audio.wav")), smallAudioSeconds);
    writeMarker(marker, ready);
}

// Reads the file through once in 8 MiB blocks and drops the bytes, so that the kernel has its
// pages in memory before the timing. The loop ends when read() gives 0 at the end of the file, or
// -1.
void warmPageCache(const QString &path)
{
    std::vector<char> block(std::size_t(8 * mib));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + path.toStdString());
    while (file.read(block.data(), qint64(block.size())) > 0) {
    }
}

// The data is kept along with the time so that callers can check that the load succeeded; loadOnce
// itself does not look at the error fields.
struct Loaded
{
    double seconds = 0;
    SharedSensorData data;
};

Loaded loadOnce(const QString &folder)
{
    // The clock covers the creation of the task as well as the wait for it, so work done before
    // the coroutine first suspends is counted too.
    const auto start = std::chrono::steady_clock::now();
    QCoro::Task<SharedSensorData> task = loadSensorPreview(folder);
    Loaded loaded;
    loaded.data = await(std::move(task));
    loaded.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return loaded;
}

// The child: one load, then "idle peak seconds" on stdout (KiB, KiB, s).
int loadChild(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Program name, --load-child and the folder: exactly what measureLoadMemory passes.
    if (argc != 3) return 2;
    const QString folder = QString::fromLocal8Bit(argv[2]);
    // VmHWM is the highest resident size the process has had so far and does not fall when memory
    // is freed. It must therefore be read before the load for the idle figure and again after it
    // for the peak.
    const std::int64_t idle = procStatusKiB(QByteArrayLiteral("VmHWM:"));
    const Loaded loaded = loadOnce(folder);
    const std::int64_t peak = procStatusKiB(QByteArrayLiteral("VmHWM:"));
    // On failure nothing is printed and the exit code alone tells the parent, which then throws
    // instead of reporting the memory of a broken load.
    if (!loaded.data || loaded.data->imuError || loaded.data->audioError) return 1;
    // measureLoadMemory splits this line at each space and expects three fields in this order;
    // change both together.
    std::printf("%lld %lld %.6f\n", static_cast<long long>(idle), static_cast<long long>(peak), loaded.seconds);
    return 0;
}

// Memory in KiB as the child printed it; the seconds are the child's own timing of its single
// load.
struct ChildMemory
{
    std::int64_t idleKiB = -1;
    std::int64_t peakKiB = -1;
    double seconds = 0;
};

// Starts this same program again and collects its stdout through a file in a temporary folder.
// Each measurement needs a new process, because the peak left by one load would hide a smaller one
// after it. Needs a live QCoreApplication for the path of the program.
ChildMemory measureLoadMemory(const QString &folder)
{
    QTemporaryDir scratch;
    if (!scratch.isValid()) throw std::runtime_error("no temporary folder for the child's figures");
    const QString figures = scratch.filePath(QStringLiteral("figures.txt"));
    const ChildRun run =
        runChild({QCoreApplication::applicationFilePath().toStdString(), "--load-child", folder.toStdString()},
                 figures.toStdString());
    if (run.exitCode != 0) throw std::runtime_error("the load child failed on " + folder.toStdString());
    // trimmed() drops the newline: "20480 36864 0.412000\n" gives 20480 KiB idle, 36864 KiB peak
    // and 0.412 s.
    const QList<QByteArray> fields = readFile(figures).trimmed().split(' ');
    if (fields.size() != 3) throw std::runtime_error("the load child printed no figures");
    return {fields[0].toLongLong(), fields[1].toLongLong(), fields[2].toDouble()};
}

double anchorOnce(const std::vector<std::string> &command)
{
    const ChildRun run = runChild(command, "/dev/null");
    // A command that fails early would look very fast, so its time is not used.
    if (run.exitCode != 0) throw std::runtime_error(command.front() + " failed");
    return run.seconds;
}

// Entry i of both lists comes from round i. timeBoth adds one to each per round, and printRounds
// relies on the equal lengths.
struct Timings
{
    std::vector<double> load;
    std::vector<double> anchor;
};

// Alternating the order of the two sides spreads any disturbance of the machine over both.
Timings timeBoth(const QString &folder, const std::vector<std::string> &anchor, int rounds)
{
    Timings timings;
    for (int round = 0; round < rounds; ++round) {
        const auto load = [&] { timings.load.push_back(loadOnce(folder).seconds); };
        const auto other = [&] { timings.anchor.push_back(anchorOnce(anchor)); };
        // With the default five rounds the load goes first in rounds 0, 2 and 4 and the anchor in
        // rounds 1 and 3.
        if (round % 2 == 0) {
            load();
            other();
        } else {
            other();
            load();
        }
    }
    return timings;
}

// Shows the spread between rounds, which the medians hide.
void printRounds(const Timings &timings)
{
    std::printf("    rounds (load/anchor):");
    for (std::size_t round = 0; round < timings.load.size(); ++round)
        std::printf(" %.3f/%.3f", timings.load[round], timings.anchor[round]);
    std::printf("\n");
}

// 20480 KiB idle and 36864 KiB peak print as 20.0 MiB, 36.0 MiB and 16.0 MiB above idle. The
// target is only printed; missing it does not change the exit code.
void printMemory(const char *what, const ChildMemory &memory)
{
    std::printf("  %-34s idle %6.1f MiB, peak %6.1f MiB, %6.1f MiB above idle, %.3f s (target under 32 MiB above)\n",
                what, double(memory.idleKiB) / 1024, double(memory.peakKiB) / 1024,
                double(memory.peakKiB - memory.idleKiB) / 1024, memory.seconds);
}

} // namespace

// The parent makes or reuses the files, warms the cache, checks one load of each kind, times the
// loads against their anchors, measures memory in children and prints everything at the end. Exit
// code 2 means bad arguments, 1 a failed run.
int main(int argc, char **argv)
{
    // Must come before the QCoreApplication below, since loadChild creates its own and a process
    // may have only one. It also keeps --load-child away from the option parser.
    if (argc > 1 && std::string(argv[1]) == "--load-child") {
        try {
            return loadChild(argc, argv);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "bench_sensor_load child: %s\n", e.what());
            return 1;
        }
    }

    QCoreApplication app(argc, argv);
    const Arguments arguments(argc, argv, {{"imu-mib", 128}, {"audio-seconds", 3600}, {"rounds", 5}}, {{"work", ""}},
                              usage);
    const std::int64_t imuMib = arguments["imu-mib"];
    const std::int64_t audioSeconds = arguments["audio-seconds"];
    // At least one round, so that the medians have a value to work on.
    const int rounds = int(std::max(1LL, arguments["rounds"]));
    // The table may not exceed the loader's own file limit. The WAV has no upper check here:
    // writeWav throws once the length no longer fits 32-bit sizes, which at 192,000 bytes a second
    // is from 22,370 s on.
    if (imuMib < 1 || imuMib * mib > imuFileMaxBytes || audioSeconds < 1) {
        std::fprintf(stderr, "%s\n", usage);
        return 2;
    }

    // Without --work the files live only as long as this run.
    std::optional<QTemporaryDir> temporary;
    QString workPath = QString::fromStdString(arguments.text("work"));
    if (workPath.isEmpty()) {
        // Held by the optional outside this block, so the folder lasts until main returns and not
        // just to the closing brace.
        temporary.emplace(QStringLiteral("/tmp/ondrel-bench-sensors-XXXXXX"));
        if (!temporary->isValid()) return 1;
        workPath = temporary->path();
    }
    if (!QDir().mkpath(workPath)) return 1;
    // Made absolute so that the paths handed to wc, cat and the child do not depend on the working
    // folder.
    const QDir work(QFileInfo(workPath).absoluteFilePath());

    try {
        // The defaults need 128 MiB for the table, about 659 MiB for the WAV and 64 MiB of margin,
        // in which the small files fit: about 851 MiB.
        const std::int64_t needed = imuMib * mib + audioSeconds * 48000 * 4 + 64 * mib;
        if (!QFile::exists(work.filePath(QStringLiteral("sensors.ready"))) &&
            QStorageInfo(work.path()).bytesAvailable() < needed) {
            std::fprintf(stderr, "bench_sensor_load: %s has too little free space, the run needs about %lld MiB\n",
                         qPrintable(work.path()), static_cast<long long>(needed / mib));
            return 1;
        }
        ensureFiles(work, imuMib, audioSeconds);
        const QString imuFile = work.filePath(imuFolder + QStringLiteral("/imu.csv"));
        const QString audioFile = work.filePath(audioFolder + QStringLiteral("/audio.wav"));
        // Taken from the disk because the table can end a little short of the size asked for: its
        // writer stops before a line that would not fit.
        const double imuBytes = double(QFileInfo(imuFile).size());
        const double audioBytes = double(QFileInfo(audioFile).size());
        // Needed even when the files were not just made, as those of an earlier run may have left
        // the cache. The small files are not timed against an anchor and are not warmed.
        warmPageCache(imuFile);
        warmPageCache(audioFile);

        // An untimed load of each first: it shows the result is whole and leaves the code paths warm.
        const Loaded imu = loadOnce(work.filePath(imuFolder));
        if (imu.data->imuError || imu.data->imuRows.empty() || imu.data->imuRows.size() > imuRowLimit)
            throw std::runtime_error("the IMU load failed: " + imu.data->imuError.value_or(QString()).toStdString());
        const Loaded audio = loadOnce(work.filePath(audioFolder));
        // The WAV holds a whole number of seconds, which a double represents exactly, so the
        // length is compared without a tolerance.
        if (audio.data->audioError || audio.data->audioPeaks.size() != audioPeakLimit ||
            audio.data->audioSeconds != double(audioSeconds))
            throw std::runtime_error("the audio load failed: " +
                                     audio.data->audioError.value_or(QString()).toStdString());

        // The two load averages enclose the timed rounds only, not the memory children that
        // follow.
        const QByteArray loadBefore = loadAverage();
        const Timings imuTimes = timeBoth(work.filePath(imuFolder), {"wc", "-l", imuFile.toStdString()}, rounds);
        const Timings audioTimes = timeBoth(work.filePath(audioFolder), {"cat", audioFile.toStdString()}, rounds);
        const QByteArray loadAfter = loadAverage();

        const ChildMemory imuMemory = measureLoadMemory(work.filePath(imuFolder));
        const ChildMemory audioMemory = measureLoadMemory(work.filePath(audioFolder));
        const ChildMemory smallImuMemory = measureLoadMemory(work.filePath(smallImuFolder));
        const ChildMemory smallAudioMemory = measureLoadMemory(work.filePath(smallAudioFolder));

        std::printf("bench_sensor_load: %d round(s), medians, page cache warm, nproc %d, load average %s before, %s "
                    "after\n",
                    rounds, QThread::idealThreadCount(), loadBefore.constData(), loadAfter.constData());
        const double imuLoad = median(imuTimes.load);
        const double wc = median(imuTimes.anchor);
        std::printf("  IMU table %.1f MiB (%zu rows kept)\n", imuBytes / double(mib), imu.data->imuRows.size());
        // Sizes are in MiB but speeds in decimal MB: 134,217,728 bytes in 0.4 s print as 336 MB/s.
        std::printf("    loadSensorPreview %7.3f s %7.0f MB/s (target at least 300 MB/s)\n", imuLoad,
                    imuBytes / imuLoad / 1e6);
        std::printf("    wc -l             %7.3f s %7.0f MB/s\n", wc, imuBytes / wc / 1e6);
        std::printf("    load / wc -l time: %.2fx\n", imuLoad / wc);
        printRounds(imuTimes);
        const double audioLoad = median(audioTimes.load);
        const double cat = median(audioTimes.anchor);
        std::printf("  WAV %.1f MiB (%lld s, 48 kHz stereo 16-bit)\n", audioBytes / double(mib),
                    static_cast<long long>(audioSeconds));
        std::printf("    loadSensorPreview %7.3f s %7.0f MB/s\n", audioLoad, audioBytes / audioLoad / 1e6);
        std::printf("    cat > /dev/null   %7.3f s %7.0f MB/s\n", cat, audioBytes / cat / 1e6);
        std::printf("    load / cat time: %.2fx\n", audioLoad / cat);
        printRounds(audioTimes);
        std::printf("  peak memory of a child that only loads (VmHWM):\n");
        // The temporary QString behind qPrintable lives until the end of the full statement, so
        // the pointer stays valid during the call. Do not store it in a variable first.
        printMemory(qPrintable(QStringLiteral("IMU %1 MiB").arg(imuMib)), imuMemory);
        printMemory(qPrintable(QStringLiteral("IMU %1 KiB").arg(smallImuBytes / 1024)), smallImuMemory);
        printMemory(qPrintable(QStringLiteral("WAV %1 s").arg(audioSeconds)), audioMemory);
        printMemory(qPrintable(QStringLiteral("WAV %1 s").arg(smallAudioSeconds)), smallAudioMemory);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_sensor_load: %s\n", e.what());
        return 1;
    }
    return 0;
}
