// Preview stream throughput over loopback HTTP with the page cache warm: curl reading a whole encrypted video from the
// encrypted preview server, against the same server over a plain copy of the video (what decrypting costs) and
// `curl file://` of that copy (what HTTP costs); then four streams at once, one per camera channel. Every client is
// a curl process, so this process's memory is the server's: its resident set is sampled on a thread while the
// streams run, here and in fresh child processes (this program run again with --child), and while a prefetched
// segment is held.
#include "preview/channel_block_source.h"
#include "preview/preview_index.h"
#include "preview_bench_support.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThread>

#include <functional>
#include <future>
#include <optional>

using namespace ondrel;
using namespace ondrel::bench;

namespace {

// The options --child, --key and their values are left out here because only inChild() passes
// them, when the program starts itself for a memory run.
const char *const usage =
    "bench_preview_stream [--size-mib N] [--rounds N] [--work FOLDER]\n"
    "  --size-mib  plaintext of each video in MiB (default 1024); the run writes five files of this size: four\n"
    "              encrypted channels of one segment and a plain copy\n"
    "  --rounds    runs of every measurement, medians reported (default 3)\n"
    "  --work      where the files are made and kept for later runs (default: a temporary folder under /tmp,\n"
    "              removed at the end)";

// The child mode "four", the usage text and many printed labels spell this number out, so they
// have to change with it. It also sizes the free-space check in ensureCapture().
constexpr int channelCount = 4;
// A rise in memory shorter than this can fall between two samples. The report prints count() as
// milliseconds, so the unit has to stay.
constexpr auto samplePeriod = std::chrono::milliseconds(2);
// The folder of the capture inside the work folder. Parent and child both find it by this name,
// and ensureCapture() deletes it with all its contents when it makes the capture anew.
const QString captureName = QStringLiteral("S_bench_stream");
// The marker holds "<size in MiB> <key in base64>" and is written last, so its presence says that
// the capture beside it was finished.
const QString readyName = QStringLiteral("stream.ready");

// CPU seconds of the server's threads and of the clients while the streams ran.
struct CpuUse
{
    double loop = 0;            // the server's event-loop thread
    std::vector<double> source; // the source's threads (channel decryptors or plain readers)
    double clients = 0;         // all curl processes together
};

// The streams of one run, as curl timed them, and this process's resident set around them.
struct StreamRun
{
    // One entry for each URL that was streamed; its size tells Figures::add() which clock to use.
    std::vector<CurlRun> curls;
    double wallSeconds = 0;
    // -1 means not measured. streamFileUrl() leaves both memory fields so, and Figures::add() then
    // records no memory for the round.
    std::int64_t idleKiB = -1;
    std::int64_t peakKiB = -1;
    CpuUse cpu;
};

void requireWhole(const std::vector<CurlRun> &runs, qint64 bytes, int status, const char *side)
{
    for (const CurlRun &run : runs)
        if (run.exitCode != 0 || run.httpCode != status || run.bytes != bytes)
            throw std::runtime_error(std::string(side) + ": curl exit " + std::to_string(run.exitCode) + ", status " +
                                     std::to_string(run.httpCode) + ", " + std::to_string(run.bytes) + " of " +
                                     std::to_string(bytes) + " bytes " + run.error.toStdString());
}

// Takes channels 0 to streams - 1 of the first segment. QMap::value() gives 0 for a missing key,
// so `streams` must not exceed the channels of the segment, or file 0 would be streamed in place
// of the missing one.
QStringList channelUrls(const EncryptedPreviewSession &session, int streams)
{
    QStringList urls;
    const QMap<int, QString> &channels = session.segments().front().channels;
    for (int channel = 0; channel < streams; ++channel)
        urls << session.url(channels.value(channel));
    return urls;
}

// The threads a server started: those in `after` that were not in `before`, by ascending id (start order).
std::vector<int> newThreads(const std::map<int, double> &before, const std::map<int, double> &after)
{
    // With threads 100 and 101 before and 100, 101, 105 and 106 after, the result is 105, 106. The
    // order comes from std::map and matters, because sampled() tells the loop thread from the
    // source threads by position alone.
    std::vector<int> threads;
    for (const auto &[thread, seconds] : after)
        if (!before.contains(thread)) threads.push_back(thread);
    return threads;
}

// Streams the URLs with the resident set sampled, and the CPU of `serverThreads` counted: the loop thread is the
// first of them when `loopFirst`, else the last.
StreamRun sampled(const QStringList &urls, const QString &authorization, const std::vector<int> &serverThreads,
                  bool loopFirst)
{
    StreamRun run;
    // The baselines are read after the server was opened, so the CPU time and memory of starting
    // it are not charged to the streams.
    const std::map<int, double> cpuBefore = threadCpuSeconds();
    const double clientsBefore = childrenCpuSeconds();
    run.idleKiB = currentRssKiB();
    {
        // The sampler covers just the time the curl processes run; it is stopped before the CPU
        // figures are read, so that reading them does not count in the peak.
        RssSampler sampler(samplePeriod);
        run.curls = runCurls(urls, authorization, &run.wallSeconds);
        run.peakKiB = sampler.stop();
    }
    const std::map<int, double> cpuAfter = threadCpuSeconds();
    run.cpu.clients = childrenCpuSeconds() - clientsBefore;
    for (std::size_t i = 0; i < serverThreads.size(); ++i) {
        const int thread = serverThreads[i];
        // A thread that is missing from either snapshot counts as 0 instead of making at() throw.
        const double used =
            cpuAfter.contains(thread) && cpuBefore.contains(thread) ? cpuAfter.at(thread) - cpuBefore.at(thread) : 0;
        // With five server threads and loopFirst, index 0 is the loop and 1 to 4 are sources;
        // without it, index 4 is the loop and 0 to 3 are sources.
        if (i == (loopFirst ? 0 : serverThreads.size() - 1))
            run.cpu.loop = used;
        else
            run.cpu.source.push_back(used);
    }
    return run;
}

// Opens a new session for each run, so no run starts with blocks that an earlier one left in a
// server. The result is checked after closeSession(), so a failed check does not skip the closing.
StreamRun streamEncrypted(const PreviewCapture &capture, int streams)
{
    // Has to come before the session is opened: newThreads() finds the server's threads as those
    // that this snapshot lacks.
    const std::map<int, double> before = threadCpuSeconds();
    const auto session = openEncryptedSession(capture);
    // The worker's thread starts first and then starts the channel threads.
    StreamRun run =
        sampled(channelUrls(*session, streams), session->authorization(), newThreads(before, threadCpuSeconds()), true);
    closeSession(*session);
    requireWhole(run.curls, capture.plainBytes, 200, "encrypted server");
    return run;
}

// The counterpart of streamEncrypted() with no decryption. The inner block ends the server before
// the result is checked and before the next side runs.
StreamRun streamPlainServer(const PreviewCapture &capture, int streams)
{
    StreamRun run;
    {
        const std::map<int, double> before = threadCpuSeconds();
        // Every stream reads the one plain copy, each through its own id and thread; the readers start before the
        // server's thread.
        BenchServer server(
            std::make_unique<PlainFileBlockSource>(std::vector<QString>(std::size_t(streams), capture.plainFile)));
        QStringList urls;
        for (int id = 0; id < streams; ++id)
            urls << server.url(id);
        // The last argument is false because here the loop thread has the highest id, the reverse
        // of the encrypted session.
        run = sampled(urls, server.authorization(), newThreads(before, threadCpuSeconds()), false);
    }
    requireWhole(run.curls, capture.plainBytes, 200, "plain-file server");
    return run;
}

// Has no server, so it leaves the memory fields at -1 and cpu.source empty; printCpu() takes the
// empty list as the sign to print dashes for the server columns.
StreamRun streamFileUrl(const PreviewCapture &capture, int streams)
{
    StreamRun run;
    const QStringList urls(streams, QUrl::fromLocalFile(capture.plainFile).toString());
    const double clientsBefore = childrenCpuSeconds();
    run.curls = runCurls(urls, {}, &run.wallSeconds);
    run.cpu.clients = childrenCpuSeconds() - clientsBefore;
    requireWhole(run.curls, capture.plainBytes, 0, "curl file://");
    return run;
}

// A prefetched segment of four channels held by the server: this process's resident set before, at its highest
// during prepare(0), and once prepare(0) returned.
struct HeldRun
{
    // peakKiB is the highest sample while prepare(0) ran, heldKiB a single reading after it; the
    // peak can be higher through memory needed only during the work.
    std::int64_t idleKiB = -1;
    std::int64_t peakKiB = -1;
    std::int64_t heldKiB = -1;
    double prepareSeconds = 0;
};

// Measures what the prefetched blocks cost in memory. No client connects, so growth comes from
// prepare(0) and not from streaming.
HeldRun holdPrefetched(const PreviewCapture &capture)
{
    const auto session = openEncryptedSession(capture);
    HeldRun run;
    run.idleKiB = currentRssKiB();
    {
        RssSampler sampler(samplePeriod);
        const auto start = Clock::now();
        waitForTask(session->prepare(0));
        // The time is taken before the resident set is read, so that reading it does not lengthen
        // prepareSeconds.
        run.prepareSeconds = secondsSince(start);
        // This must be read while the session is still open, since the figure is meant to include
        // the blocks that it holds.
        run.heldKiB = currentRssKiB();
        run.peakKiB = sampler.stop();
    }
    closeSession(*session);
    return run;
}

// One stream through PreviewWorker::serve with every block read timed at the source.
struct TimedRun
{
    double seconds = 0;
    std::int64_t reads = 0;
    // The sum over all reads, each from request to answer. Reads that overlapped would count more
    // than once, so it compares with `seconds` only while they come one after another.
    double sourceSeconds = 0;
};

// Wraps the source in a timer and streams file 0 once through a server. Both kinds of source take
// this same path, so their figures differ by the source alone.
TimedRun timedStream(std::unique_ptr<BlockSource> source, qint64 bytes)
{
    auto timed = std::make_unique<TimedBlockSource>(std::move(source));
    // Fetched before `timed` is moved into the server, as the pointer is null from then on.
    const auto totals = timed->timings();
    TimedRun run;
    {
        BenchServer server(std::move(timed));
        const std::vector<CurlRun> curls = runCurls({server.url(0)}, server.authorization(), nullptr);
        requireWhole(curls, bytes, 200, "timed server");
        run.seconds = curls.front().total;
    }
    // The totals are read after the block above has ended the server, when the stream can add
    // nothing more to them.
    run.reads = totals->reads.load();
    run.sourceSeconds = double(totals->nanoseconds.load()) / 1e9;
    return run;
}

std::unique_ptr<BlockSource> channelSource(const PreviewCapture &capture)
{
    // The capture carries its key as base64 text, while the source takes the raw bytes. This
    // builds the source directly, without a session, so that timedStream() and readAlone() can use
    // it on its own.
    const QByteArray key = QByteArray::fromBase64(capture.keyBase64.toLatin1());
    return std::make_unique<ChannelBlockSource>(indexPreviewFolder(capture.folder), SecretBytes(bytesOf(key)));
}

std::unique_ptr<BlockSource> plainSource(const PreviewCapture &capture)
{
    return std::make_unique<PlainFileBlockSource>(std::vector<QString>{capture.plainFile});
}

// Every block of file 0 read in order, one at a time, without a server: seconds.
double readAlone(BlockSource &source)
{
    const std::uint64_t length = source.plaintextLength(0);
    // Rounds up, so a partial last block is read too: two and a half blocks of plaintext give 3.
    const auto blocks = std::uint32_t((length + plainBlockBytes - 1) / plainBlockBytes);
    const auto start = Clock::now();
    for (std::uint32_t index = 0; index < blocks; ++index) {
        // The callback holds a reference to this local promise, which is sound because
        // arrived.get() waits for the answer before the loop body ends. Waiting also keeps a
        // single read in flight, so the result is the source's speed without overlap.
        std::promise<BlockResult> answer;
        std::future<BlockResult> arrived = answer.get_future();
        source.read(0, index, [&answer](BlockResult result) { answer.set_value(std::move(result)); });
        BlockResult block = arrived.get();
        // Every block must be full except perhaps the last. For two and a half blocks, index 2 has
        // to return exactly the remaining half.
        if (block.failure != BlockFailure::none ||
            block.bytes.size() != std::min(plainBlockBytes, length - index * plainBlockBytes))
            throw std::runtime_error("a block source failed a read");
        // Wiping happens inside the timed loop, so its cost is part of the result for both kinds
        // of source.
        block.bytes.wipe();
    }
    return secondsSince(start);
}

// The bytes served for a range that crosses block boundaries match the plain copy.
void verifyServed(const QString &url, const QString &authorization, const PreviewCapture &capture,
                  const QString &scratch)
{
    // With 1 MiB blocks the range takes the last 576 bytes of block 0, all of blocks 1 and 2 and
    // the first 273 bytes of block 3, 2098001 bytes in all. The video must therefore be longer
    // than 3 MiB, which the minimum size in main() ensures.
    constexpr qint64 first = 1048000;
    constexpr qint64 last = 3146000;
    QProcess curl;
    // With -f curl exits with an error on an HTTP error status, instead of saving the error page
    // as if it were the range.
    curl.start(QStringLiteral("curl"), {QStringLiteral("-sS"), QStringLiteral("-f"), QStringLiteral("-o"), scratch,
                                        QStringLiteral("-r"), QStringLiteral("%1-%2").arg(first).arg(last),
                                        QStringLiteral("-H"), QStringLiteral("Authorization: ") + authorization, url});
    if (!curl.waitForFinished(-1) || curl.exitCode() != 0) throw std::runtime_error("curl of a range failed");
    QFile served(scratch);
    // Both ends of an HTTP range are inclusive, hence the + 1. A server that ignored the range and
    // sent the whole video would fail this comparison too.
    if (!served.open(QIODevice::ReadOnly) || served.readAll() != readRange(capture.plainFile, first, last - first + 1))
        throw std::runtime_error("the server sent other bytes than the plain copy has: " + url.toStdString());
    served.close();
    QFile::remove(scratch);
}

// Collects one side's runs, one add() per round. `seconds` and `cpu` must stay in step, since
// printCpu() pairs them by index. The Figures filled through addMemory() alone have only the two
// memory lists, so only printMemory() can take them.
struct Figures
{
    std::vector<double> seconds;   // one stream: curl's time_total; four: wall time from the first start
    std::vector<double> perStream; // MB/s of every stream of every round
    std::vector<double> aggregate; // MB/s of all streams together, per round
    std::vector<std::int64_t> idleKiB;
    std::vector<std::int64_t> peakKiB;
    std::vector<CpuUse> cpu;

    void add(const StreamRun &run, qint64 bytesPerStream)
    {
        for (const CurlRun &curl : run.curls)
            perStream.push_back(curl.megabytesPerSecond());
        // A lone stream uses curl's own time, which leaves out starting the process. Several
        // streams need the wall time, as no single curl covers them all.
        seconds.push_back(run.curls.size() == 1 ? run.curls.front().total : run.wallSeconds);
        // Reads the entry just pushed to `seconds`. Four videos of 1024 MiB in 2 s are 4294967296
        // bytes / 2 s / 10^6, or about 2147 MB/s.
        aggregate.push_back(double(bytesPerStream) * double(run.curls.size()) / seconds.back() / 1e6);
        // Idle and peak are added or skipped together, which keeps the lists equally long for
        // printMemory().
        if (run.idleKiB >= 0) {
            idleKiB.push_back(run.idleKiB);
            peakKiB.push_back(run.peakKiB);
        }
        cpu.push_back(run.cpu);
    }
    // For figures that come from a child process. `peak` is whatever is to be compared with idle;
    // the prefetch run passes its held memory here.
    void addMemory(std::int64_t idle, std::int64_t peak)
    {
        idleKiB.push_back(idle);
        peakKiB.push_back(peak);
    }
};

// The list must not be empty, as the end iterator would be dereferenced. main() ensures this by
// running at least one round.
double minOf(const std::vector<double> &values)
{
    return *std::min_element(values.begin(), values.end());
}
double maxOf(const std::vector<double> &values)
{
    return *std::max_element(values.begin(), values.end());
}

// Idle, peak and peak above idle of the round with the most above idle; then above idle of every round.
std::int64_t printMemory(const char *row, const std::vector<std::int64_t> &idleKiB,
                         const std::vector<std::int64_t> &peakKiB)
{
    // The worst round is the one that grew most, not the one with the highest peak: idle 100 and
    // peak 150 MiB wins over idle 140 and peak 160. Ties keep the earlier round. The lists must be
    // equally long and not empty; the growth is returned in KiB.
    std::size_t worst = 0;
    for (std::size_t round = 0; round < idleKiB.size(); ++round)
        if (peakKiB[round] - idleKiB[round] > peakKiB[worst] - idleKiB[worst]) worst = round;
    std::printf("    %-56s %8.1f %9.1f %11.1f  ", row, mibOf(idleKiB[worst]), mibOf(peakKiB[worst]),
                mibOf(peakKiB[worst] - idleKiB[worst]));
    for (std::size_t round = 0; round < idleKiB.size(); ++round)
        std::printf(" %.1f", mibOf(peakKiB[round] - idleKiB[round]));
    std::printf("\n");
    return peakKiB[worst] - idleKiB[worst];
}

// Median CPU use of a side's runs, as a share of the wall time of each run.
void printCpu(const char *row, const Figures &figures)
{
    // Each round is turned into shares first and the median taken after, so a slow round is
    // measured against its own wall time.
    std::vector<double> loop, sources, clients;
    for (std::size_t round = 0; round < figures.cpu.size(); ++round) {
        const CpuUse &use = figures.cpu[round];
        const double wall = figures.seconds[round];
        loop.push_back(use.loop / wall * 100);
        // Takes the busiest source thread, not the sum, because one thread at 100% is what can
        // hold a stream back. Threads that used 0.2, 0.9, 0.5 and 0.4 s of a 2 s run give 45%. The
        // clients are summed, so their share can pass 100%.
        double source = 0;
        for (const double seconds : use.source)
            source = std::max(source, seconds);
        sources.push_back(source / wall * 100);
        clients.push_back(use.clients / wall * 100);
    }
    // Looking at the first round is enough, since all runs of one side are of the same kind.
    if (figures.cpu.front().source.empty())
        std::printf("    %-48s %14s %22s %16.0f%%\n", row, "-", "-", median(clients));
    else
        std::printf("    %-48s %13.0f%% %21.0f%% %16.0f%%\n", row, median(loop), median(sources), median(clients));
}

// --child four|prefetch: one fresh process, one run, its figures on stdout: idle, peak and held KiB and the seconds
// prepare(0) took.
int runChild(const Arguments &arguments)
{
    // The child opens the capture by its path and the key it was given, and neither makes nor
    // checks one, so the parent must have finished ensureCapture() before starting it.
    const PreviewCapture capture =
        previewCaptureAt(QDir(QString::fromStdString(arguments.text("work"))), captureName, channelCount,
                         arguments["size-mib"] * mib, QString::fromStdString(arguments.text("key")));
    if (arguments.text("child") == "four") {
        const StreamRun run = streamEncrypted(capture, channelCount);
        // inChild() requires exactly four fields, so this mode fills the two it has no figures for
        // with -1 and 0. Nothing else may be printed to stdout in a child.
        std::printf("%lld %lld -1 0\n", static_cast<long long>(run.idleKiB), static_cast<long long>(run.peakKiB));
    } else if (arguments.text("child") == "prefetch") {
        const HeldRun run = holdPrefetched(capture);
        std::printf("%lld %lld %lld %.6f\n", static_cast<long long>(run.idleKiB), static_cast<long long>(run.peakKiB),
                    static_cast<long long>(run.heldKiB), run.prepareSeconds);
    } else {
        // An unknown mode ends with a nonzero exit code, which inChild() reports as a failed
        // child.
        return 2;
    }
    return 0;
}

// The fields stand in the order in which runChild() prints them; inChild() fills them by position,
// so both have to change together.
struct ChildFigures
{
    std::int64_t idleKiB = -1;
    std::int64_t peakKiB = -1;
    std::int64_t heldKiB = -1;
    double prepareSeconds = 0;
};

// Runs one measurement in a new process. Memory that this process kept from earlier rounds would
// raise its idle figure and hide part of the growth. The wait has no time limit, since the length
// of a run depends on the size of the video.
ChildFigures inChild(const char *mode, const QString &work, qint64 sizeMib, const QString &keyBase64)
{
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--child"), QString::fromLatin1(mode), QStringLiteral("--work"), work,
                 QStringLiteral("--size-mib"), QString::number(sizeMib), QStringLiteral("--key"), keyBase64});
    // The exit status is checked before the exit code because the code means nothing after a
    // crash.
    if (!child.waitForFinished(-1) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        throw std::runtime_error(std::string("the ") + mode +
                                 " child failed: " + child.readAllStandardError().toStdString());
    const QList<QByteArray> fields = child.readAllStandardOutput().trimmed().split(' ');
    if (fields.size() != 4) throw std::runtime_error(std::string("the ") + mode + " child printed no figures");
    return {fields[0].toLongLong(), fields[1].toLongLong(), fields[2].toLongLong(), fields[3].toDouble()};
}

// A file that cannot be opened reads as empty. For the marker, splitting that gives a single empty
// field, so ensureCapture() takes it as no capture.
QByteArray readSmall(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The capture in `work`, made unless one of this size is there already (its key is kept in the marker).
PreviewCapture ensureCapture(const QDir &work, qint64 sizeMib)
{
    const QList<QByteArray> ready = readSmall(work.filePath(readyName)).split(' ');
    if (ready.size() == 2 && ready[0].toLongLong() == sizeMib) {
        PreviewCapture capture =
            previewCaptureAt(work, captureName, channelCount, sizeMib * mib, QString::fromLatin1(ready[1]));
        // The marker alone is not enough: files may have been deleted or cut short since, and a
        // missing file has size 0 here.
        bool whole = QFileInfo(capture.plainFile).size() == sizeMib * mib;
        // Each 1 MiB block is stored with 16 more bytes, so the channel file of a 1024 MiB video
        // has 1024 * 1048592 = 1073758208 bytes.
        for (const QString &file : capture.encryptedFiles)
            whole = whole && QFileInfo(file).size() == sizeMib * (mib + 16);
        if (whole) return capture;
    }
    // The marker goes first and comes back last. If the run is interrupted between, the next one
    // finds no marker and starts over instead of using half-written files.
    QFile::remove(work.filePath(readyName));
    QDir(work.filePath(captureName)).removeRecursively();
    const qint64 bytes = sizeMib * mib;
    // Checked after the old capture is deleted, so its space counts as free. For 1024 MiB this
    // asks for 5 * 1025 + 256 = 5381 MiB; the 1/1024 more than covers the 16 bytes added to each
    // block.
    requireFreeSpace(work.path(), (channelCount + 1) * (bytes + bytes / 1024) + 256 * mib);
    std::printf("making four %lld MiB encrypted channel files and a plain copy in %s\n", sizeMib,
                qPrintable(work.path()));
    // Making the files can take long, and output to a pipe or file is buffered, so the message is
    // pushed out before the work begins.
    std::fflush(stdout);
    PreviewCapture capture = makePreviewCapture(work, captureName, channelCount, bytes);
    writeWhole(work.filePath(readyName), QByteArray::number(sizeMib) + ' ' + capture.keyBase64.toLatin1());
    return capture;
}

} // namespace

// Makes or finds the capture, warms the page cache, checks the served bytes, runs all rounds and
// only then prints. An exception during the rounds therefore leaves no partial table behind.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const Arguments arguments(argc, argv, {{"size-mib", 1024}, {"rounds", 3}},
                              {{"work", ""}, {"child", ""}, {"key", ""}}, usage);
    // Handled before the size check and the work folder, so a child goes straight to its one
    // measurement and prints nothing of the report.
    if (!arguments.text("child").empty()) {
        try {
            return runChild(arguments);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "bench_preview_stream child: %s\n", e.what());
            return 1;
        }
    }
    const qint64 sizeMib = arguments["size-mib"];
    const int rounds = int(std::max(1LL, arguments["rounds"]));
    // The byte check reaches into block 3 and the prefetch figures assume that nine 1 MiB blocks
    // exist for each channel; 16 MiB covers both.
    if (sizeMib < 16) {
        std::fprintf(stderr, "%s\n", usage);
        return 2;
    }
    // Without --work the files live only as long as this run.
    std::optional<QTemporaryDir> temporary;
    QString workPath = QString::fromStdString(arguments.text("work"));
    if (workPath.isEmpty()) {
        // Held in an optional outside this block because its destructor removes the folder, which
        // has to exist until main() returns.
        temporary.emplace(QStringLiteral("/tmp/ondrel-bench-preview-XXXXXX"));
        if (!temporary->isValid()) return 1;
        workPath = temporary->path();
    }
    if (!QDir().mkpath(workPath)) return 1;
    const QDir work(QFileInfo(workPath).absoluteFilePath());

    try {
        const qint64 bytes = sizeMib * mib;
        const PreviewCapture capture = ensureCapture(work, sizeMib);
        warmPageCache(capture.encryptedFiles + QStringList{capture.plainFile});

        // Served bytes are checked once, outside the timing, on every channel and on the plain-file server.
        {
            const QString scratch = work.filePath(QStringLiteral("range.bin"));
            const auto session = openEncryptedSession(capture);
            for (const QString &url : channelUrls(*session, channelCount))
                verifyServed(url, session->authorization(), capture, scratch);
            closeSession(*session);
            BenchServer plain(plainSource(capture));
            verifyServed(plain.url(0), plain.authorization(), capture, scratch);
        }

        const QByteArray loadBefore = loadAverage();
        Figures encryptedOne, plainOne, fileOne, encryptedFour, plainFour, fileFour, freshFour, freshHeld;
        std::vector<HeldRun> held;
        std::vector<double> freshPrepareMs;
        std::vector<double> encryptedCycle, encryptedSource, plainCycle, plainSourceTimes, aloneEncrypted, alonePlain;
        for (int round = 0; round < rounds; ++round) {
            // The sides take turns at going first, so that a change in the machine's load falls on all of them.
            std::vector<std::function<void()>> sides{
                [&] { encryptedOne.add(streamEncrypted(capture, 1), bytes); },
                [&] { plainOne.add(streamPlainServer(capture, 1), bytes); },
                [&] { fileOne.add(streamFileUrl(capture, 1), bytes); },
                [&] { encryptedFour.add(streamEncrypted(capture, channelCount), bytes); },
                [&] { plainFour.add(streamPlainServer(capture, channelCount), bytes); },
                [&] { fileFour.add(streamFileUrl(capture, channelCount), bytes); },
            };
            // The three one-stream sides and the three four-stream sides rotate separately. The
            // order in round 0 is encrypted, plain, file; in round 1 plain, file, encrypted; in
            // round 2 file, encrypted, plain; then it repeats.
            std::rotate(sides.begin(), sides.begin() + round % 3, sides.begin() + 3);
            std::rotate(sides.begin() + 3, sides.begin() + 3 + round % 3, sides.end());
            for (const auto &side : sides)
                side();
            // Runs after this process has already streamed, so its idle figure includes memory
            // kept from that. The children below give the figures without it.
            held.push_back(holdPrefetched(capture));
            const ChildFigures four = inChild("four", work.path(), sizeMib, capture.keyBase64);
            freshFour.addMemory(four.idleKiB, four.peakKiB);
            const ChildFigures prefetched = inChild("prefetch", work.path(), sizeMib, capture.keyBase64);
            // The held memory goes in as the peak, so "above idle" in that table is what stays in
            // use after prepare(0), not the highest point during it.
            freshHeld.addMemory(prefetched.idleKiB, prefetched.heldKiB);
            freshPrepareMs.push_back(prefetched.prepareSeconds * 1000);

            const TimedRun encrypted = timedStream(channelSource(capture), bytes);
            // Microseconds per block: 1024 reads in 1.024 s give 1000.
            encryptedCycle.push_back(encrypted.seconds / double(encrypted.reads) * 1e6);
            encryptedSource.push_back(encrypted.sourceSeconds / double(encrypted.reads) * 1e6);
            const TimedRun plain = timedStream(plainSource(capture), bytes);
            plainCycle.push_back(plain.seconds / double(plain.reads) * 1e6);
            plainSourceTimes.push_back(plain.sourceSeconds / double(plain.reads) * 1e6);
            {
                // Each source lives in its own block, so it is gone before the next one is built
                // and the two do not compete.
                const auto source = channelSource(capture);
                aloneEncrypted.push_back(double(bytes) / readAlone(*source) / 1e6);
            }
            {
                const auto source = plainSource(capture);
                alonePlain.push_back(double(bytes) / readAlone(*source) / 1e6);
            }
        }
        const QByteArray loadAfter = loadAverage();

        std::printf("\nbench_preview_stream: %lld MiB video per stream (%lld blocks of 1 MiB), %d round(s), medians, "
                    "MB = 10^6 bytes, nproc %d, load average %s before, %s after\n",
                    sizeMib, sizeMib, rounds, QThread::idealThreadCount(), loadBefore.constData(),
                    loadAfter.constData());
        std::printf("  page cache warm: every file was read once before timing; clients are curl processes "
                    "(-o /dev/null, times from -w)\n\n");

        const double encryptedMbps = median(encryptedOne.aggregate);
        const double plainMbps = median(plainOne.aggregate);
        const double fileMbps = median(fileOne.aggregate);
        std::printf("  one stream, whole video                                time       MB/s   (min..max)      "
                    "vs encrypted\n");
        // The last column is this side's median throughput over the encrypted one's: the encrypted
        // row shows 1.00x, and 1.25x is a quarter faster.
        const auto oneRow = [&](const char *row, const Figures &figures) {
            const double mbps = median(figures.aggregate);
            std::printf("    %-48s %7.3f s %7.0f   (%.0f..%.0f) %9.2fx\n", row, median(figures.seconds), mbps,
                        minOf(figures.aggregate), maxOf(figures.aggregate), mbps / encryptedMbps);
        };
        oneRow("encrypted server (EncryptedPreviewSession)", encryptedOne);
        oneRow("same server over a plain-file BlockSource", plainOne);
        oneRow("curl file:// of the plain copy (no HTTP)", fileOne);
        // Each ratio is the slower path over the one without that step: 800 MB/s encrypted against
        // 1000 MB/s plain prints 0.80x, so decrypting costs a fifth of the throughput.
        std::printf("    decryption: encrypted / plain-source throughput %.2fx; HTTP: plain-source / file:// "
                    "throughput %.2fx\n",
                    encryptedMbps / plainMbps, plainMbps / fileMbps);
        // The verdict uses the unrounded value, so 499.6 prints as 500 MB/s and still counts as
        // MISSED.
        std::printf("    target at least 500 MB/s per stream: %.0f MB/s, %s\n\n", encryptedMbps,
                    encryptedMbps >= 500 ? "met" : "MISSED");

        std::printf("  four streams at once, one per file             per stream MB/s (min..max)   aggregate MB/s "
                    "(min..max)   wall s\n");
        // The per-stream column rests on each curl's own time and the aggregate on the wall time
        // of the whole run, so the aggregate need not be four times the first.
        const auto fourRow = [&](const char *row, const Figures &figures) {
            std::printf("    %-44s %8.0f   (%4.0f..%4.0f)   %8.0f   (%5.0f..%5.0f)  %7.3f\n", row,
                        median(figures.perStream), minOf(figures.perStream), maxOf(figures.perStream),
                        median(figures.aggregate), minOf(figures.aggregate), maxOf(figures.aggregate),
                        median(figures.seconds));
        };
        fourRow("encrypted server, 4 channel threads", encryptedFour);
        fourRow("same server, plain-file source, 4 threads", plainFour);
        fourRow("4 x curl file:// of the plain copy", fileFour);
        std::printf("    per-stream median over all %d streams of all rounds; aggregate = 4 videos / wall time of "
                    "the run\n",
                    channelCount * rounds);
        // The median over all streams decides; the slowest stream is only shown.
        std::printf("    target at least 500 MB/s per stream: %.0f MB/s (slowest %.0f), %s\n\n",
                    median(encryptedFour.perStream), minOf(encryptedFour.perStream),
                    median(encryptedFour.perStream) >= 500 ? "met" : "MISSED");

        std::printf("  CPU busy during the run, share of wall time (medians)  server loop thread   busiest source "
                    "thread   curl clients\n");
        printCpu("one stream, encrypted server", encryptedOne);
        printCpu("one stream, plain-file source", plainOne);
        printCpu("one stream, curl file://", fileOne);
        printCpu("four streams, encrypted server", encryptedFour);
        printCpu("four streams, plain-file source", plainFour);
        printCpu("four streams, curl file://", fileFour);
        std::printf("    (100%% = one core; curl clients summed over the four)\n\n");

        std::printf("  memory (VmRSS sampled every %lld ms on a thread; idle = after the session opened, before "
                    "streaming)\n",
                    static_cast<long long>(samplePeriod.count()));
        std::printf("    %-56s %8s %9s %11s   above idle, every round\n", "(worst round shown)", "idle MiB", "peak MiB",
                    "above idle");
        // The memory target is judged on the worst round of the fresh processes. The rows measured
        // in this process are for comparison, as their growth may be hidden by memory it already
        // holds.
        const std::int64_t freshAbove =
            printMemory("encrypted, four streams, fresh child process", freshFour.idleKiB, freshFour.peakKiB);
        printMemory("encrypted, four streams, in this process (allocator warm)", encryptedFour.idleKiB,
                    encryptedFour.peakKiB);
        printMemory("encrypted, one stream, in this process", encryptedOne.idleKiB, encryptedOne.peakKiB);
        printMemory("plain-file source, four streams, in this process", plainFour.idleKiB, plainFour.peakKiB);
        std::printf("    target under 80 MiB above idle with four channels streaming: %.1f MiB (fresh process), "
                    "%s\n",
                    mibOf(freshAbove), mibOf(freshAbove) < 80 ? "met" : "MISSED");
        std::printf("    %-56s %8s %9s %11s\n", "prefetched: prepare(0) of 4 channels x 9 blocks, held", "idle MiB",
                    "held MiB", "above idle");
        printMemory("fresh child process, after prepare(0)", freshHeld.idleKiB, freshHeld.peakKiB);
        std::vector<std::int64_t> heldIdle, heldAfter, heldPeak;
        std::vector<double> prepareMs;
        for (const HeldRun &run : held) {
            heldIdle.push_back(run.idleKiB);
            heldAfter.push_back(run.heldKiB);
            heldPeak.push_back(run.peakKiB);
            prepareMs.push_back(run.prepareSeconds * 1000);
        }
        // The held figure takes the place of the peak here as well, to match the row of the fresh
        // process.
        printMemory("in this process, after prepare(0)", heldIdle, heldAfter);
        std::printf("    prepare(0) of the four %lld MiB channels, ms: fresh process", sizeMib);
        for (const double ms : freshPrepareMs)
            std::printf(" %.1f", ms);
        std::printf("; in this process");
        for (const double ms : prepareMs)
            std::printf(" %.1f", ms);
        // The 36 MiB are 4 channels times 9 blocks of 1 MiB.
        std::printf(" (a fresh process faults the 36 MiB in)\n\n");

        const double encryptedPerBlock = median(encryptedCycle);
        const double encryptedSourcePerBlock = median(encryptedSource);
        const double plainPerBlock = median(plainCycle);
        const double plainSourcePerBlock = median(plainSourceTimes);
        std::printf("  where one stream's time goes, per 1 MiB block (PreviewWorker::serve, source reads timed from "
                    "request to answer)\n");
        std::printf("    %-46s %9s %12s %18s\n", "", "cycle us", "source us", "rest (send) us");
        // The rest is the cycle less the source time, two medians taken separately, so they may
        // come from different rounds. Bytes per microsecond equal MB/s: 1048576 bytes in 1000 us
        // are about 1049 MB/s.
        std::printf("    %-46s %9.0f %12.0f %18.0f   = %.0f MB/s\n", "ChannelBlockSource (read + decrypt)",
                    encryptedPerBlock, encryptedSourcePerBlock, encryptedPerBlock - encryptedSourcePerBlock,
                    double(plainBlockBytes) / encryptedPerBlock);
        std::printf("    %-46s %9.0f %12.0f %18.0f   = %.0f MB/s\n", "PlainFileBlockSource (read)", plainPerBlock,
                    plainSourcePerBlock, plainPerBlock - plainSourcePerBlock, double(plainBlockBytes) / plainPerBlock);
        std::printf("    sources alone, blocks read one at a time without a server: ChannelBlockSource %.0f MB/s, "
                    "PlainFileBlockSource %.0f MB/s\n",
                    median(aloneEncrypted), median(alonePlain));
    } catch (const std::exception &e) {
        // Returning from here still destroys `temporary`, so a failed run removes its temporary
        // folder too.
        std::fprintf(stderr, "bench_preview_stream: %s\n", e.what());
        return 1;
    }
    return 0;
}
