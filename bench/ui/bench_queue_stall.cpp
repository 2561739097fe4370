// The jobs list under load: a queue page on the offscreen platform, its account holding 2,000 finished jobs, while
// two jobs upload to the development service in this process. The figure is the longest event-loop stall (a 10 ms
// timer measuring its own lateness) while the list scrolls without pause, against the same measure while the same
// uploads run with the page hidden (the anchor): what the list costs the loop on top of the uploads themselves.
// The rounds alternate anchor and scrolling so that both see the same stage of the uploads.
#include "core/prefs.h"
#include "core/secrets.h"
#include "core/state.h"
#include "dev_service.h"
#include "seeded_profile.h"
#include "support/capture_job.h"
#include "support/coro_wait.h"
#include "ui/pages/queue_page.h"
#include "ui/theme.h"
#include "upload/models.h"
#include "upload_bench_support.h"

#include <QApplication>
#include <QCoroFuture>
#include <QListView>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <random>
#include <stdexcept>

using namespace ondrel;
using namespace ondrel::bench;
using Json = nlohmann::ordered_json;
using ondrel::testing::await;

namespace {

const char *const usage =
    "bench_queue_stall [--jobs N] [--seconds N] [--rounds N] [--throttle MiB/s] [--part KiB] [--dir FOLDER]\n"
    "  --jobs      finished jobs in the list besides the two uploading (default 2000)\n"
    "  --seconds   length of each measured window (default 10)\n"
    "  --rounds    pairs of windows, page hidden then list scrolling (default 3)\n"
    "  --throttle  the service's intake cap over both uploads (default 16 MiB/s)\n"
    "  --part      the service's part size in KiB (default 1024: many progress steps)\n"
    "  --dir       where the captures, the profile and the service's data go (default: the current folder)";

// Given both to the service as its demo password and to seedProfile; the two must agree for the
// seeded account to sign in.
const char *const password = "bench-password";
constexpr int filesPerJob = 12;

// Counts the paints of a widget, to show that the list really redrew while it scrolled.
class PaintCounter final : public QObject
{
public:
    // A running total that is never reset; each window takes the difference between two readings.
    int paints = 0;

protected:
    // Has to be installed on the list's viewport, because a scroll area paints its contents there.
    // The base class returns false, which lets the event go on to the widget; returning true would
    // swallow the paint.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint) ++paints;
        return QObject::eventFilter(watched, event);
    }
};

// Scrolls a list the way a user drags through it: steady steps one way and back, with a jump now and then.
class Scroller final
{
public:
    // The lambda keeps a pointer to this object, so it must stay where it was built. The view is
    // held by reference and has to outlive the scroller; in main the page is declared first for
    // that reason to hold.
    explicit Scroller(QListView &view) : list(view)
    {
        // About 60 steps a second, each of 48 scroll bar units, so roughly 3000 units a second
        // between jumps.
        timer.setInterval(16);
        QObject::connect(&timer, &QTimer::timeout, [this] { step(); });
    }
    void start() { timer.start(); }
    // Position, direction and tick count are kept, so the next start() goes on from where the list
    // was left.
    void stop() { timer.stop(); }
    // Sum of the distances really moved, in scroll bar units and in both directions, so it grows
    // even when the list ends up where it began.
    qint64 travelled = 0;

private:
    void step()
    {
        QScrollBar *bar = list.verticalScrollBar();
        // Every 60th step, a little under a second apart, goes to a random place instead, which
        // brings in rows that were not near the visible ones. The direction is left as it was.
        if (++ticks % 60 == 0) {
            const int to = std::uniform_int_distribution<int>(bar->minimum(), bar->maximum())(random);
            travelled += std::abs(to - bar->value());
            bar->setValue(to);
            return;
        }
        int to = bar->value() + direction * 48;
        // The direction turns when the next step would reach or pass an end, and the clamp
        // shortens that step. With a maximum of 1000 and the bar at 980, 1028 becomes 1000, 20
        // units are counted, and the next step goes back to 952.
        if (to >= bar->maximum() || to <= bar->minimum()) direction = -direction;
        to = std::clamp(to, bar->minimum(), bar->maximum());
        travelled += std::abs(to - bar->value());
        bar->setValue(to);
    }

    QListView &list;
    QTimer timer;
    // A fixed seed, so that each run draws the same sequence of jumps for the same scroll range.
    std::mt19937 random{2024};
    int ticks = 0;
    int direction = 1;
};

// The figures of one measured window. Paints, scrolled and uploaded are differences over the
// window, not totals.
struct Window
{
    bool shown = false;
    double stallMs = 0;
    int paints = 0;
    qint64 scrolled = 0;
    qint64 uploaded = 0;
    double seconds = 0;
};

} // namespace

// Starts the service, seeds a profile, restores it into an AppState and begins two capped uploads;
// then each round measures a window with the page hidden and one with the list scrolling. All of
// it shares this thread's event loop, which is what makes a stall visible to the probe.
int main(int argc, char **argv)
{
    // Must be set before QApplication is built, as that is when the platform is chosen. A value
    // already in the environment wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setStyle(ondrelStyle());
    applyTheme(app, ondrelTheme(false));
    const Arguments arguments(
        argc, argv, {{"jobs", 2000}, {"seconds", 10}, {"rounds", 3}, {"throttle", 16}, {"part", 1024}}, usage);
    const int jobCount = int(arguments["jobs"]);
    const int seconds = int(std::max(1LL, arguments["seconds"]));
    const int rounds = int(std::max(1LL, arguments["rounds"]));
    const qint64 throttle = std::max(1LL, arguments["throttle"]) * mib;
    const qint64 partSize = std::max(64LL, arguments["part"]) * 1024;
    // Both uploads must outlast every window and the start: half the cap each, with a margin.
    const qint64 captureSize = throttle * (2 * rounds * seconds + 30) / 2 + 16 * mib;
    // By default each capture is 16 MiB/s x 90 s / 2 + 16 MiB = 736 MiB, and the check asks for
    // four times that plus 256 MiB, 3200 MiB in all.
    if (!enoughDisk(arguments.scratchParent(), 4 * captureSize + 256 * mib)) return 1;
    // Declared outside the try block, so it is removed only after the service and the state that
    // use its folders are gone.
    QTemporaryDir scratch(arguments.scratchParent() + QStringLiteral("/bench-queue-stall-XXXXXX"));
    if (!scratch.isValid()) return 1;

    try {
        dev::ServiceOptions options;
        options.dataDir = scratch.filePath(QStringLiteral("service")).toStdString();
        options.passwordIterations = 1000;
        options.demoPassword = password;
        options.partSize = std::uint64_t(partSize);
        dev::DevService service(options);
        service.start();
        const QString base = QString::fromStdString(service.baseUrl());
        const auto secrets = std::make_shared<MemorySecretStore>();
        const QString profile = scratch.filePath(QStringLiteral("profile"));
        // The profile folder, the secret store object and the service address are the same ones
        // AppState receives below. With a separate in-memory store the restored state would not
        // find what was stored here.
        seedProfile(base, profile, secrets, password, jobCount, filesPerJob, 536870912LL);
        std::vector<dev::MadeCapture> captures;
        for (int i = 0; i < 2; ++i)
            captures.push_back(dev::makeCapture(
                {scratch.filePath(QStringLiteral("captures")), QStringLiteral("quad"), captureSize, {}}));

        AppState state(std::make_shared<JsonFilePreferenceStore>(profile), secrets, base);
        await(state.restore());
        // A shorter list or a signed-out account would still scroll, but the figures would not
        // describe the load named in the output.
        if (!state.signedIn() || int(state.jobs().size()) != jobCount)
            throw std::runtime_error("the seeded profile did not restore signed in with its jobs");
        Notices notices;
        SystemUrlOpener urls;
        SystemFolderChooser folders;
        UiServices services{state, notices, urls, folders};
        QueuePage page(services);
        page.resize(1000, 700);
        QListView &list = *page.listView();
        PaintCounter counter;
        list.viewport()->installEventFilter(&counter);
        Scroller scroller(list);
        StallProbe probe;

        // The cap is in place before the first job is added, so that no part of a capture goes up
        // at full speed and shortens the time left for the windows.
        service.faults().apply(Json{{"throughput_bytes_per_sec", throttle}});
        std::vector<QString> ids;
        for (const dev::MadeCapture &capture : captures) {
            state.addJob(ondrel::testing::captureJob(state, capture));
            // Relies on addJob placing the new job at the front. The id is kept rather than a
            // pointer, and the job is looked up again each time it is needed.
            ids.push_back(state.jobs().front().id);
        }
        // Asking for bytes done as well as the status makes sure that data is really moving. Used
        // once to wait for the start and again after each window.
        const auto bothUploading = [&] {
            return std::all_of(ids.begin(), ids.end(), [&](const QString &id) {
                const UploadJob *job = state.jobs().find(id);
                return job != nullptr && job->status == JobStatusUi::uploading && job->bytesDone > 0;
            });
        };
        const auto uploadedBytes = [&] {
            qint64 total = 0;
            for (const QString &id : ids)
                if (const UploadJob *job = state.jobs().find(id)) total += job->bytesDone;
            return total;
        };
        if (!waitUntil(bothUploading, std::chrono::minutes(2))) throw std::runtime_error("the uploads did not start");

        std::vector<Window> windows;
        for (int round = 0; round < rounds; ++round) {
            for (const bool shown : {false, true}) {
                Window window;
                window.shown = shown;
                if (shown) {
                    page.show();
                    // A window that is not exposed gets no paints, and the scrolling side would
                    // then measure nothing of the list.
                    if (!QTest::qWaitForWindowExposed(&page)) throw std::runtime_error("the page was not exposed");
                    scroller.start();
                } else {
                    page.hide();
                }
                // Settle first: showing a window is a one-off, not what the list costs while it is used.
                waitUntil([] { return false; }, std::chrono::milliseconds(300));
                // Read after the settling time, so that the paints and scrolling of showing the
                // page are left out.
                const int paintsBefore = counter.paints;
                const qint64 scrolledBefore = scroller.travelled;
                const qint64 bytesBefore = uploadedBytes();
                QElapsedTimer clock;
                clock.start();
                probe.start();
                // The condition is never true, so this simply keeps the event loop running for the
                // whole window.
                waitUntil([] { return false; }, std::chrono::seconds(seconds));
                probe.stop();
                // The measured length, not the one asked for, is what the rates in the table
                // divide by.
                window.seconds = double(clock.nsecsElapsed()) / 1e9;
                window.stallMs = probe.worstMs();
                window.paints = counter.paints - paintsBefore;
                window.scrolled = scroller.travelled - scrolledBefore;
                window.uploaded = uploadedBytes() - bytesBefore;
                scroller.stop();
                // If either upload had finished or stopped, this window would have had a lighter
                // load than the others and could not be compared with them.
                if (!bothUploading())
                    throw std::runtime_error("an upload ended inside a window: pass a lower --throttle");
                windows.push_back(window);
                // Progress goes to stderr, so stdout holds just the final report.
                std::fprintf(stderr, "round %d, %s: longest stall %.1f ms\n", round + 1,
                             shown ? "list scrolling" : "page hidden", window.stallMs);
            }
        }
        page.hide();

        std::printf("bench_queue_stall: %d finished jobs and 2 uploading in the list (%d rows), uploads capped at "
                    "%lld MiB/s together, part size %lld KiB, offscreen platform\n",
                    jobCount, int(state.jobs().size()), throttle / mib, partSize / 1024);
        std::printf("  %-15s %8s %13s %12s %14s %12s\n", "window", "length", "longest stall", "list paints", "scrolled",
                    "uploaded");
        // The maximum over all rounds, not a median: a single long stall is what a user would
        // notice.
        double worstHidden = 0;
        double worstShown = 0;
        for (const Window &w : windows) {
            (w.shown ? worstShown : worstHidden) = std::max(w.shown ? worstShown : worstHidden, w.stallMs);
            // 600 paints in 10 s show as 60/s, and 160 MiB uploaded in 10 s as 16.0 MiB/s.
            std::printf("  %-15s %6.1f s %10.1f ms %7d (%3.0f/s) %8lld px %8.1f MiB/s\n",
                        w.shown ? "list scrolling" : "page hidden", w.seconds, w.stallMs, w.paints,
                        w.paints / w.seconds, w.scrolled, double(w.uploaded) / double(mib) / w.seconds);
        }
        // The difference can be negative when the worst stall fell in a hidden window.
        std::printf("  longest event-loop stall: list scrolling %.1f ms, page hidden (anchor) %.1f ms; "
                    "difference %.1f ms (target: scrolling under 50 ms)\n",
                    worstShown, worstHidden, worstShown - worstHidden);

        for (const QString &id : ids)
            state.pauseJob(id);
        service.faults().apply(Json{{"throughput_bytes_per_sec", 0}});
        // Waited for while page, state and service still exist. At the end of the block they are
        // destroyed in reverse order, the page first, then the state, then the service.
        await(awaitFuture(state.shutdown()));
    } catch (const std::exception &e) {
        // Everything declared inside the try block is already destroyed here; the scratch folder
        // follows when main returns.
        std::fprintf(stderr, "bench_queue_stall: %s\n", e.what());
        return 1;
    }
    return 0;
}
