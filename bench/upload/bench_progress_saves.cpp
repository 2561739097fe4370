// Bytes written to the preference store per minute of uploading: a profile holding 2,000 finished jobs of 20 files,
// and one job uploading through the application state to a throttled development service. Every save of the store
// is seen as the store file being replaced (inotify), with the size it then has. The anchor is what a policy that
// saves after every part would write in the same time: the bytes of one save times the parts acknowledged.
// Each part size is a run of its own on a fresh copy of the profile; the per-minute figures come from a steady
// window that opens once the first part is acknowledged.
#include "core/prefs.h"
#include "core/secrets.h"
#include "core/state.h"
#include "dev_service.h"
#include "seeded_profile.h"
#include "support/coro_wait.h"
#include "upload/models.h"
#include "upload_bench_support.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QTemporaryDir>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace ondrel;
using namespace ondrel::bench;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ondrel::testing::await;

namespace {

const char *const usage =
    "bench_progress_saves [--seconds N] [--throttle MiB/s] [--part MiB] [--dir FOLDER]\n"
    "  --seconds   length of the measured window of each run (default 60; figures are given per minute)\n"
    "  --throttle  the service's intake cap (default 8 MiB/s)\n"
    "  --part      one part size in MiB (default: two runs, the service's 32 MiB and 4 MiB)\n"
    "  --dir       where the capture, the profiles and the service's data go (default: the current folder)";

// The service's demo account and the seeded profile are both given this one value, so the profile
// can restore signed in against the service.
const char *const password = "bench-password";
constexpr int jobCount = 2000;
constexpr int filesPerJob = 20;

// Counts the store file's replacements in a folder, with the size each one had, on a thread of its own.
class SaveWatcher final
{
public:
    struct Totals
    {
        int saves = 0;
        qint64 bytes = 0;
    };

    // The watch is set on the folder, not on the store file: a replacement gives the name a new
    // inode, and a watch on the old one would miss every later save.
    SaveWatcher(const QString &folder, const QString &name)
        : path(QDir(folder).filePath(name).toStdString()), fileName(name.toStdString())
    {
        // Non-blocking, so a read with nothing to deliver returns at once and the thread gets back
        // to its stop flag.
        fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        // A save replaces the file (a rename onto it, or a link when it was absent).
        if (fd < 0 || inotify_add_watch(fd, folder.toLocal8Bit().constData(), IN_MOVED_TO | IN_CREATE) < 0)
            throw std::runtime_error("inotify is not available");
        // Started last, once the descriptor is valid and the watch is in place, because the thread
        // uses both without further checks.
        watching = std::thread([this] { watch(); });
    }
    // Sets the flag, joins, then closes, in that order: the thread polls the descriptor until it
    // ends, so closing first would leave it polling a closed or reused number. The poll timeout
    // bounds the wait for an idle thread to about 100 ms.
    ~SaveWatcher()
    {
        stopping = true;
        watching.join();
        ::close(fd);
    }
    Q_DISABLE_COPY_MOVE(SaveWatcher)

    Totals totals() const
    {
        // The watcher thread updates both figures under the same lock, so a caller gets a save
        // count and a byte sum that belong together.
        const std::lock_guard lock(mutex);
        return seen;
    }

private:
    void watch()
    {
        // The records are read in place through a cast, so the buffer needs the alignment of
        // inotify_event. One read may return several records, each with a name of its own length.
        alignas(inotify_event) char buffer[16 * 1024];
        while (!stopping) {
            pollfd ready{fd, POLLIN, 0};
            // A timeout and a poll error both lead back to the stop flag. Without the timeout a
            // quiet folder would keep the destructor waiting forever.
            if (::poll(&ready, 1, 100) <= 0) continue;
            const ssize_t length = ::read(fd, buffer, sizeof buffer);
            // A failed read gives -1, which ends this loop before its first pass.
            for (ssize_t offset = 0; offset < length;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + offset);
                // The offset moves on before the name filter, so a skipped event cannot be visited
                // again. The step is the fixed header plus the name field, whose length includes
                // its padding.
                offset += ssize_t(sizeof(inotify_event) + event->len);
                if (event->len == 0 || fileName != event->name) continue;
                struct stat info
                {
                };
                // The size is the one found when the event is handled. If two replacements happen
                // before that, both are counted with the size of the later file; a file that
                // cannot be examined still counts as a save, of zero bytes. The lock is taken only
                // afterwards, so totals() does not wait for the file system.
                const qint64 size = ::stat(path.c_str(), &info) == 0 ? qint64(info.st_size) : 0;
                const std::lock_guard lock(mutex);
                ++seen.saves;
                seen.bytes += size;
            }
        }
    }

    std::string path;
    std::string fileName;
    int fd = -1;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    Totals seen;
    std::thread watching;
};

// Counts over everything the service has recorded so far, not per job or run, so callers take a
// reading before and after and use the difference. Acknowledgements answered with another status
// than 200 are left out.
int acknowledgedCount(dev::DevService &service)
{
    int n = 0;
    for (const dev::RecordedRequest &request : service.recorder().matching("POST", "/ack"))
        n += request.status == 200 ? 1 : 0;
    return n;
}

// Raw counts of one run over the seconds really measured; main scales them to a minute when
// printing.
struct Window
{
    qint64 partSize = 0;
    double seconds = 0;
    int saves = 0;
    qint64 bytes = 0;
    int parts = 0;
    qint64 storeSize = 0;
};

// Runs one part size from a fresh profile to shutdown. Preparation comes first, the watcher starts
// just before the job is added, and the figures are differences between two readings taken while
// the job uploads.
Window measure(dev::DevService &service, const QString &seed, const QString &profile,
               std::shared_ptr<MemorySecretStore> secrets, const dev::MadeCapture &capture, qint64 partSize,
               qint64 throttle, int seconds)
{
    // QFile::copy does not overwrite, so the last run's profile has to go first or its store, with
    // one job more, would be used again.
    QDir(profile).removeRecursively();
    QDir().mkpath(profile);
    QFile::copy(QDir(seed).filePath(storeFile), QDir(profile).filePath(storeFile));
    service.uploads().setPartSize(std::uint64_t(partSize));
    service.faults().apply(Json{{"throughput_bytes_per_sec", throttle}});

    Window window;
    window.partSize = partSize;
    // Declared outside the inner block because the stored data is removed only after the
    // application state has shut down and been destroyed.
    std::optional<std::int64_t> upload;
    {
        const auto prefs = std::make_shared<JsonFilePreferenceStore>(profile);
        AppState state(prefs, secrets, QString::fromStdString(service.baseUrl()));
        await(state.restore());
        // The size of each save follows from the jobs in the store, so a partly restored profile
        // would give figures for a smaller store.
        if (!state.signedIn() || state.jobs().size() != jobCount)
            throw std::runtime_error("the seeded profile did not restore signed in with its jobs");
        const DevicePreview preview = await(state.previewFolder(capture.folder));
        std::optional<SelectableLabel> label;
        for (const SelectableLabel &each : await(state.loadLabels())) {
            if (each.level >= 2 && !label) label = each;
        }
        if (!preview.ready || !label) throw std::runtime_error("the capture cannot be queued");
        NewJob job;
        job.collectorName = preview.collectorName.value_or(QString());
        job.dataFormat = preview.dataFormat;
        job.folder = capture.folder;
        job.labelId = label->id;
        job.labelTitle = label->title;
        job.requiredRoles = preview.requiredRoles;
        job.serial = preview.serialNumber.value_or(capture.serial);
        job.sessionId = capture.sessionId;

        // Created after the restore, the preview and the label request, so saves made by those are
        // not seen.
        const SaveWatcher watcher(profile, storeFile);
        const int partsBefore = acknowledgedCount(service);
        state.addJob(std::move(job));
        // Relies on addJob putting the new job at the front, ahead of the finished ones.
        const QString id = state.jobs().front().id;
        // A job that is gone from the list counts as not uploading, so both waits below end
        // instead of running to their limits.
        const auto uploading = [&] {
            const UploadJob *current = state.jobs().find(id);
            return current != nullptr && current->status == JobStatusUi::uploading;
        };
        // The window opens with the first acknowledged part: the saves of the job's start are not progress.
        if (!waitUntil([&] { return acknowledgedCount(service) > partsBefore || !uploading(); },
                       std::chrono::minutes(5)) ||
            !uploading())
            throw std::runtime_error("the job did not start uploading");
        // These first readings are subtracted from the last ones, which removes the saves and
        // parts from before the window opened.
        const SaveWatcher::Totals first = watcher.totals();
        const int partsFirst = acknowledgedCount(service);
        QElapsedTimer clock;
        clock.start();
        // Normally runs to its time limit. If the job leaves the uploading state earlier the
        // window is shorter, which is why the elapsed time is measured and not assumed.
        waitUntil([&] { return !uploading(); }, std::chrono::seconds(seconds));
        window.seconds = double(clock.nsecsElapsed()) / 1e9;
        const SaveWatcher::Totals last = watcher.totals();
        window.parts = acknowledgedCount(service) - partsFirst;
        window.saves = last.saves - first.saves;
        window.bytes = last.bytes - first.bytes;
        window.storeSize = QFileInfo(prefs->filePath()).size();
        if (const UploadJob *current = state.jobs().find(id)) upload = current->uploadId;
        // Changed only after all the figures have been read, so it cannot affect them.
        service.faults().apply(Json{{"throughput_bytes_per_sec", 0}});
        await(awaitFuture(state.shutdown()));
    }
    if (upload) {
        // Frees the space before the next part size uploads the same capture again. Errors are
        // dropped, as a folder may not exist.
        std::error_code ignored;
        fs::remove_all(service.dataDir() / "parts" / std::to_string(*upload), ignored);
        fs::remove_all(service.dataDir() / "uploads" / std::to_string(*upload), ignored);
    }
    return window;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const Arguments arguments(argc, argv, {{"seconds", 60}, {"throttle", 8}, {"part", 0}}, usage);
    const int seconds = int(std::max(1LL, arguments["seconds"]));
    const qint64 throttle = std::max(1LL, arguments["throttle"]) * mib;
    const std::vector<qint64> partSizes =
        arguments["part"] > 0 ? std::vector<qint64>{arguments["part"] * mib} : std::vector<qint64>{32 * mib, 4 * mib};
    // Enough to keep uploading past the window, whatever the part size.
    const qint64 captureSize = throttle * (seconds + 10) * 3 / 2 + 64 * mib;
    // With the defaults the capture is 8 MiB/s x 70 s x 3/2 + 64 MiB = 904 MiB, and the check asks
    // for 2 x 904 + 256 = 2064 MiB: the capture, one stored copy of it and a margin.
    if (!enoughDisk(arguments.scratchParent(), 2 * captureSize + 256 * mib)) return 1;
    QTemporaryDir scratch(arguments.scratchParent() + QStringLiteral("/bench-progress-saves-XXXXXX"));
    if (!scratch.isValid()) return 1;

    try {
        dev::ServiceOptions options;
        options.dataDir = scratch.filePath(QStringLiteral("service")).toStdString();
        options.passwordIterations = 1000;
        options.demoPassword = password;
        dev::DevService service(options);
        service.start();
        const QString base = QString::fromStdString(service.baseUrl());
        const auto secrets = std::make_shared<MemorySecretStore>();
        const QString seed = scratch.filePath(QStringLiteral("seed"));
        seedProfile(base, seed, secrets, password, jobCount, filesPerJob, 1073741824LL);
        const dev::MadeCapture capture =
            dev::makeCapture({scratch.filePath(QStringLiteral("captures")), QStringLiteral("quad"), captureSize, {}});

        std::vector<Window> windows;
        // The runs share the service, the secrets and the capture; only the profile is made anew,
        // so they must go one after another.
        for (const qint64 partSize : partSizes) {
            windows.push_back(measure(service, seed, scratch.filePath(QStringLiteral("profile")), secrets, capture,
                                      partSize, throttle, seconds));
            std::fprintf(stderr, "part %lld MiB: %d saves, %d parts in %.1f s\n", partSize / mib, windows.back().saves,
                         windows.back().parts, windows.back().seconds);
        }

        std::printf("bench_progress_saves: %d finished jobs of %d files in the store, one job uploading at %lld "
                    "MiB/s, save interval for progress %lld ms\n",
                    jobCount, filesPerJob, throttle / mib, qlonglong(AppState::progressSaveInterval.count()));
        std::printf("  %-6s %8s %10s %8s %12s %14s %16s %8s\n", "part", "window", "store", "saves", "parts",
                    "written/min", "save-per-part/min", "ratio");
        for (const Window &w : windows) {
            const double perMinute = 60.0 / w.seconds;
            // Without a save in the window there is no average, so the store's size stands in for
            // what one save would have written.
            const double bytesPerSave = w.saves > 0 ? double(w.bytes) / w.saves : double(w.storeSize);
            const double written = double(w.bytes) * perMinute;
            // Ten saves of 5 MiB and 120 parts in 60 s give 50 MiB written against 5 x 120 = 600
            // MiB, a ratio of 0.08. With at least one save the sizes cancel out and the ratio is
            // simply saves divided by parts.
            const double anchor = bytesPerSave * w.parts * perMinute;
            std::printf("  %3lld MiB %6.1f s %6.1f MiB %8d %5d (%4.0f/min) %9.0f MiB %13.0f MiB %7.2fx\n",
                        w.partSize / mib, w.seconds, double(w.storeSize) / double(mib), w.saves, w.parts,
                        w.parts * perMinute, written / double(mib), anchor / double(mib),
                        anchor > 0 ? written / anchor : 0.0);
        }
        std::printf("  ratio: bytes written / bytes a save after every part would write (below 1 is fewer)\n");
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_progress_saves: %s\n", e.what());
        return 1;
    }
    return 0;
}
