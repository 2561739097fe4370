// Four 1080p30 H.264 channels played in step for a minute through the preview's playback core and libmpv: how soon
// all four show a picture, how far followers drift from the leader, frames dropped, CPU and memory. The encrypted
// session (decrypted on the fly over loopback HTTP) runs beside the same clips opened as plain files.
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/release/bench/player/bench_preview_playback [--seconds 60]
//
// The clips are made once with ffmpeg and kept in /tmp/ondrel-bench-player-clips.

#include "core/task_wait.h"
#include "decrypt_bench_support.h"
#include "preview/encrypted_preview_session.h"
#include "preview/plain_preview_session.h"
#include "support/encrypted_capture.h"
#include "ui/player/mpv_player_backend.h"
#include "ui/player/preview_playback.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>

using namespace ondrel;
using namespace ondrel::bench;
using namespace std::chrono;

namespace {

// Plays the same four clips twice in one process, first through an encrypted session and then
// through a plain one, and prints a row of figures for each. `main` makes or reuses the clips,
// encrypts a copy of them and passes each opened session to `play`. There a wrapper around the
// player backend notes the players the playback core creates, so that their positions and counters
// can be sampled from outside. Everything runs on the GUI thread, so every wait has to keep the
// event loop turning or playback would stall.
constexpr int channelCount = 4;

// Passes every call to the application's backend and keeps the players, so the bench can read their positions and
// counters the way the screen never needs to.
class RecordingBackend final : public PlayerBackend
{
public:
    explicit RecordingBackend(std::unique_ptr<PlayerBackend> real) : inner(std::move(real)) {}
    void initialise() override { inner->initialise(); }
    std::shared_ptr<VideoPlayer> createPlayer(const PlayerOptions &options) override
    {
        // The player is noted and handed on unchanged, so playback behaves as it would with the
        // wrapped backend.
        auto player = inner->createPlayer(options);
        players.push_back(player);
        return player;
    }
    QWidget *createSurface(const std::shared_ptr<VideoPlayer> &player) override { return inner->createSurface(player); }

    // In order of creation; `play` treats the first one still alive as the leader. Weak pointers
    // keep this list from prolonging a player's life.
    std::vector<std::weak_ptr<VideoPlayer>> players;

private:
    std::unique_ptr<PlayerBackend> inner;
};

// Runs a nested event loop instead of sleeping, so timers and player events are still handled
// during the pause.
void wait(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

// Tests the condition before the clock, so a condition that already holds succeeds even with a
// limit of 0. It polls, handling events for up to 5 ms between tests.
bool waitUntil(const std::function<bool()> &done, int limitMilliseconds)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > limitMilliseconds) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// The length is part of the folder name, so runs with another `--seconds` value make their own
// clips instead of reusing ones that are too short or too long.
QString clipsFolder(int seconds)
{
    const QString folder = QStringLiteral("/tmp/ondrel-bench-player-clips-%1s").arg(seconds);
    QDir().mkpath(folder);
    for (int key = 0; key < channelCount; ++key) {
        const QString clip = folder + QStringLiteral("/ch%1_video_part1.mp4").arg(key);
        // Any non-empty file counts as finished, which is why a failed ffmpeg run deletes its
        // output below.
        if (QFileInfo(clip).size() > 0) continue;
        std::fprintf(stderr, "making %s with ffmpeg\n", qPrintable(clip));
        // The hue turns by 90 degrees per channel (0, 90, 180, 270), so the four pictures differ.
        // At 30 frames a second, `-g 60` puts key frames at most 2 s apart, and `+faststart` moves
        // the index to the front of the file.
        const QStringList arguments{QStringLiteral("-v"),
                                    QStringLiteral("error"),
                                    QStringLiteral("-y"),
                                    QStringLiteral("-f"),
                                    QStringLiteral("lavfi"),
                                    QStringLiteral("-i"),
                                    QStringLiteral("testsrc2=size=1920x1080:rate=30,hue=h=%1").arg(key * 90),
                                    QStringLiteral("-t"),
                                    QString::number(seconds),
                                    QStringLiteral("-c:v"),
                                    QStringLiteral("libx264"),
                                    QStringLiteral("-preset"),
                                    QStringLiteral("veryfast"),
                                    QStringLiteral("-g"),
                                    QStringLiteral("60"),
                                    QStringLiteral("-pix_fmt"),
                                    QStringLiteral("yuv420p"),
                                    QStringLiteral("-movflags"),
                                    QStringLiteral("+faststart"),
                                    clip};
        if (QProcess::execute(QStringLiteral("ffmpeg"), arguments) != 0) {
            QFile::remove(clip);
            std::fprintf(stderr, "ffmpeg failed\n");
            std::exit(1);
        }
    }
    return folder;
}

struct RunFigures
{
    double firstPictureMs = -1;
    double maxDriftMs = 0;
    double p95DriftMs = 0;
    double playedSeconds = 0;
    std::int64_t framesDropped = 0;
    double cpuCores = 0;
    double peakRssMiB = 0;
    double idleRssMiB = 0;
    QString hwdec;
    int syncs = 0;
};

// User plus system time of all threads in this process. Decryption, the loopback server and
// decoding are therefore included as far as they run here, but child processes are not.
double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Opens the first part of the session, samples it while it plays and returns the figures. A
// segment that fails to open ends the whole program, so a returned result always has a
// first-picture time.
RunFigures play(std::shared_ptr<VideoPreviewSession> session, int seconds)
{
    RunFigures figures;
    // Declared before the playback object, as is the window, so both are destroyed after it.
    RecordingBackend backend(makeMpvPlayerBackend());
    QWidget window;
    window.resize(1920, 1080);
    auto *grid = new QGridLayout(&window);
    grid->setSpacing(4);
    window.show();

    PreviewPlayback playback(std::move(session), backend, [] { return false; });
    // The screen's job: put each new surface where it is seen.
    QObject::connect(&playback, &PreviewPlayback::changed, &window, [&] {
        for (int key = 0; key < channelCount; ++key) {
            QWidget *surface = playback.surface(key);
            // The signal can come many times, and the parent check places each surface only once.
            if (surface && surface->parentWidget() != &window) {
                // Columns run from right to left: channels 0 and 1 go to the right and left of the
                // top row, 2 and 3 to the right and left of the bottom row.
                grid->addWidget(surface, key / 2, (channelCount - 1 - key) % 2 + 0);
                surface->show();
            }
        }
    });

    // Read with the window and playback object in place but before anything is opened, so the
    // "above idle" column shows what opening and playing add.
    figures.idleRssMiB = static_cast<double>(procStatusKiB("VmRSS:")) / 1024.0;
    QElapsedTimer clock;
    clock.start();
    auto opening = playback._openPart(0, true);
    // A reported failure also ends the wait, so an error shows at once instead of after the full
    // minute.
    if (!waitUntil([&] { return playback.readyChannels() == channelCount || playback.failure(); }, 60000) ||
        playback.failure()) {
        std::fprintf(stderr, "the segment did not open: %s\n",
                     qPrintable(playback.failure().value_or(QStringLiteral("time-out"))));
        std::exit(1);
    }
    figures.firstPictureMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    waitUntil([&] { return !playback.opening() && playback.playing(); }, 10000);

    // Strong pointers keep the players alive while they are sampled.
    std::vector<std::shared_ptr<VideoPlayer>> players;
    for (const auto &weak : backend.players)
        if (auto player = weak.lock()) players.push_back(player);
    const double cpuBefore = cpuSeconds();
    QElapsedTimer played;
    played.start();
    std::vector<double> drifts;
    std::int64_t peakKiB = procStatusKiB("VmRSS:");
    while (played.elapsed() < seconds * 1000 && playback.playing()) {
        // Each pause gives one sample per follower, about 1800 drift values in a minute with three
        // followers. Memory is read at the same pace, so a shorter spike can go unseen.
        wait(100);
        peakKiB = std::max(peakKiB, procStatusKiB("VmRSS:"));
        const auto leader = players.front()->position();
        for (std::size_t i = 1; i < players.size(); ++i)
            drifts.push_back(std::abs(static_cast<double>((players[i]->position() - leader).count())));
    }
    figures.playedSeconds = static_cast<double>(played.elapsed()) / 1000.0;
    // Uses the time really played, which is shorter than requested if playback stops early. 30 CPU
    // seconds over 60 s of play give 0.5 cores.
    figures.cpuCores = (cpuSeconds() - cpuBefore) / figures.playedSeconds;
    figures.peakRssMiB = static_cast<double>(peakKiB) / 1024.0;
    std::sort(drifts.begin(), drifts.end());
    if (!drifts.empty()) {
        figures.maxDriftMs = drifts.back();
        // Indexes the sorted list: with 1800 values, 0.95 * 1799 = 1709.05, so element 1709 is
        // taken.
        figures.p95DriftMs = drifts[static_cast<std::size_t>(0.95 * static_cast<double>(drifts.size() - 1))];
    }
    for (const auto &player : players) {
        bool ok = false;
        figures.framesDropped += player->engineProperty(QStringLiteral("frame-drop-count")).toLongLong(&ok);
        figures.framesDropped += player->engineProperty(QStringLiteral("decoder-frame-drop-count")).toLongLong(&ok);
        const QString hwdec = player->engineProperty(QStringLiteral("hwdec-current"));
        // A decoding mode already in the text is not added again, so four players in the same mode
        // show one name.
        if (!figures.hwdec.contains(hwdec))
            figures.hwdec += (figures.hwdec.isEmpty() ? QString() : QStringLiteral(",")) + hwdec;
    }
    // Drops the bench's own references before closing, so that they do not keep players alive past
    // the playback's release of them.
    players.clear();
    auto closing = playback._close();
    // Closing finishes through the event loop. Waiting for it keeps the work of this session out
    // of the next one's figures, for up to 30 s.
    waitUntil([&] { return closing.isFinished(); }, 30000);
    return figures;
}

// The widths match the header line printed in `main`, so the two have to change together.
void print(const char *label, const RunFigures &f)
{
    std::printf("  %-34s %9.0f %11.0f %9.0f %8lld %10.2f %9.1f %10.1f  %s\n", label, f.firstPictureMs, f.maxDriftMs,
                f.p95DriftMs, static_cast<long long>(f.framesDropped), f.cpuCores, f.peakRssMiB,
                f.peakRssMiB - f.idleRssMiB, f.hwdec.isEmpty() ? "?" : qPrintable(f.hwdec));
}

} // namespace

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    int seconds = 60;
    // The loop stops one short of the end so that a value always follows the flag. Text that is
    // not a number converts to 0 and, like any value below 5, becomes 5.
    for (int i = 1; i + 1 < argc; ++i)
        if (QByteArray(argv[i]) == "--seconds") seconds = std::max(5, QByteArray(argv[i + 1]).toInt());

    // Two seconds more than the measured time, 62 for 60, because some of the clip has already
    // played when sampling starts and sampling ends once playback stops.
    const QString clips = clipsFolder(seconds + 2);
    QTemporaryDir work;
    QMap<QString, QByteArray> plaintexts;
    for (int key = 0; key < channelCount; ++key) {
        QFile clip(clips + QStringLiteral("/ch%1_video_part1.mp4").arg(key));
        if (!clip.open(QIODevice::ReadOnly)) return 1;
        plaintexts.insert(QStringLiteral("ch%1_video_part1.enc").arg(key), clip.readAll());
    }
    const auto capture = testing::writeEncryptedCapture(work.filePath(QStringLiteral("encrypted")), plaintexts);
    // Frees the clips read into memory, which would otherwise be held through both runs and weigh
    // on their memory figures.
    plaintexts.clear();

    std::printf("bench_preview_playback: four 1920x1080 30 fps H.264 channels (testsrc2), one segment, %d s of play; "
                "load average %s before; nproc %d\n",
                seconds, loadAverage().constData(), QThread::idealThreadCount());
    std::printf("  %-34s %9s %11s %9s %8s %10s %9s %10s  %s\n", "session", "first ms", "max drift", "p95 drift",
                "dropped", "CPU cores", "peak MiB", "above idle", "decoding");

    {
        // The block ends the encrypted session before the plain one is opened, so the two never
        // run together.
        auto session = waitForTask(EncryptedPreviewSession::openWithTaskKey(
            capture.folder, QString::fromLatin1(capture.contentKey.toBase64())));
        print("encrypted (loopback HTTP, decrypt)", play(session, seconds));
    }
    {
        // This run follows in the same process and may inherit memory the first one left
        // allocated. The idle figure is read anew for each run, so "above idle" allows for that
        // while the peak does not.
        auto session = waitForTask(PlainPreviewSession::open(clips));
        print("plain files (anchor)", play(session, seconds));
    }
    std::printf("  first ms: from opening the segment to a picture on all four; drift: |follower - leader| sampled "
                "every 100 ms while playing (ms); dropped: frame-drop-count + decoder-frame-drop-count of all four; "
                "CPU: process CPU seconds per second of play; load average %s after\n",
                loadAverage().constData());
    return 0;
}
