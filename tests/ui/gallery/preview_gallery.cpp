// Renders the preview screen over a stand-in video engine whose pictures are drawn street scenes: four channels
// playing with the sensor plots (both themes and languages), one channel shown alone, the narrow arrangement, a
// segment that failed and a segment still opening. Writes one PNG per picture into the folder given; each picture
// is the screen's own grab, so it runs offscreen or under a virtual X server alike.
#include "core/prefs.h"
#include "core/secrets.h"
#include "core/state.h"
#include "gallery.h"
#include "preview/plain_preview_session.h"
#include "support/coro_wait.h"
#include "support/fake_players.h"
#include "support/screen_services.h"
#include "ui/player/encrypted_preview_page.h"
#include "ui/player/preview_playback.h"
#include "ui/sensors/sensor_preview_panel.h"
#include "ui/theme.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLinearGradient>
#include <QPainter>
#include <QTemporaryDir>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <numbers>
#include <random>
#include <stdexcept>
#include <vector>

using namespace ondrel;
using namespace ondrel::testing;
using namespace ondrel::gallery;
using namespace std::chrono_literals;

namespace {

// Shared by both generators, and equal to the 180 s that `shoot` gives its players, so plots and
// video cover the same span. At these rates the IMU table has 18,000 rows, 10 ms apart, and the
// audio 2,880,000 samples.
constexpr double captureSeconds = 180.0;
constexpr int imuRate = 100;
constexpr int audioRate = 16000;

// A hand-held device walking for a while: sway, gravity with bounce, a turn; noise on everything.
QByteArray imuTable()
{
    // A fixed seed gives the same noise on each run. The lambda below holds the generator by
    // reference, so its state carries on from row to row, and the braced list draws its six noise
    // values in column order.
    std::mt19937 random(5);
    std::normal_distribution<double> noise(0.0, 1.0);
    const double tau = 2 * std::numbers::pi;
    return imuCsv(captureSeconds, imuRate, [&](double t) {
        // Scales the step-related terms: between 40 s and 130 s the vertical bounce has its full
        // amplitude of 0.9, outside that 0.27.
        const double walking = t > 40 && t < 130 ? 1.0 : 0.3;
        // Three accelerations, then three angular velocities, in the order of the header `imuCsv`
        // writes. The turn in the last column is half a sine wave: zero at 85 s, 0.9 at 90 s and
        // back to zero at 95 s, so it joins the noise on both sides without a jump.
        return std::array{
            0.7 * std::sin(tau * 0.05 * t) + 0.35 * walking * std::sin(tau * 1.8 * t) + 0.06 * noise(random),
            0.4 * std::sin(tau * 0.03 * t + 1.0) + 0.25 * walking * std::sin(tau * 0.9 * t) + 0.06 * noise(random),
            9.81 + 0.9 * walking * std::sin(tau * 1.8 * t + 0.4) + 0.08 * noise(random),
            0.3 * std::sin(tau * 0.11 * t) + 0.12 * walking * std::sin(tau * 1.8 * t) + 0.02 * noise(random),
            0.2 * std::sin(tau * 0.02 * t + 2.0) + 0.02 * noise(random),
            (t > 85 && t < 95 ? 0.9 * std::sin(tau * (t - 85) / 20) : 0.0) + 0.02 * noise(random),
        };
    });
}

// Mono 16-bit PCM: phrases of voiced syllables with pauses between them.
QByteArray speechWav()
{
    std::mt19937 random(9);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const int frames = static_cast<int>(captureSeconds * audioRate);
    std::vector<double> samples(static_cast<std::size_t>(frames), 0.0);
    const double tau = 2 * std::numbers::pi;
    // `t` is the write position in seconds. The first second stays silent, and no phrase starts
    // later than one second before the end.
    double t = 1.0;
    while (t < captureSeconds - 1) {
        // A phrase lasts 1.5 to 5.5 s, cut off at 179.5 s.
        const double phraseEnd = std::min(t + 1.5 + 4.0 * uniform(random), captureSeconds - 0.5);
        while (t < phraseEnd) {
            // A syllable takes 0.12 to 0.37 s at a pitch of 110 to 200 Hz. One that starts just
            // before the phrase ends may run past it, and the check on `first + k` keeps the
            // writes inside the buffer.
            const double length = 0.12 + 0.25 * uniform(random);
            const double loudness = 0.2 + 0.6 * uniform(random);
            const double pitch = 110 + 90 * uniform(random);
            const int first = static_cast<int>(t * audioRate);
            const int count = static_cast<int>(length * audioRate);
            for (int k = 0; k < count && first + k < frames; ++k) {
                const double s = static_cast<double>(k) / audioRate;
                // The half sine over the syllable's length fades it in and out, which avoids
                // clicks. The three parts weigh 0.6, 0.3 and 0.1, so with a loudness of at most
                // 0.8 the sum stays below the level where `wavFile` clips.
                samples[static_cast<std::size_t>(first + k)] +=
                    loudness * std::sin(std::numbers::pi * s / length) *
                    (0.6 * std::sin(tau * pitch * s) + 0.3 * std::sin(tau * 2 * pitch * s) +
                     0.1 * (2 * uniform(random) - 1));
            }
            // Moves past the syllable plus a gap of 0.03 to 0.11 s, so syllables never overlap and
            // the addition above always lands on silence.
            t += length + 0.03 + 0.08 * uniform(random);
        }
        t += 0.8 + 2.0 * uniform(random);
    }
    return wavFile(samples, audioRate);
}

// A capture folder: three segments of four channels (empty files: the engine is a stand-in), IMU and audio.
void makeCapture(const QDir &folder)
{
    writeSensorFiles(folder, static_cast<int>(captureSeconds), imuTable(), speechWav());
    // Parts count from 1 and channels from 0, which gives twelve files from A1_ch0_video_part1.mp4
    // to A1_ch3_video_part3.mp4.
    for (int part = 1; part <= 3; ++part)
        for (int key = 0; key < 4; ++key)
            writeFile(folder.filePath(QStringLiteral("A1_ch%1_video_part%2.mp4").arg(key).arg(part)), {});
}

// A street seen from one of four cameras on a cart: sky, buildings, the road to the horizon, the camera's own
// time stamp. Each channel looks another way; the scene moves with the player's position.
class StreetSurface final : public QWidget
{
public:
    // `view` seeds the buildings, shifts the horizon and the vanishing point, and by being odd or
    // even decides which way the buildings drift.
    StreetSurface(std::shared_ptr<FakePlayer> shown, int view) : player(std::move(shown)), angle(view)
    {
        // Qt does not clear the background of an opaque widget, so `paintEvent` has to cover the
        // whole rectangle itself, which its black fill does.
        setAttribute(Qt::WA_OpaquePaintEvent);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    // Paints back to front: sky, buildings, ground, road, dashes, time stamp. The scene depends on
    // nothing but the angle, the widget's size and the player's video size and position, so the
    // same state gives the same picture.
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), Qt::black);
        const QSize size = player->videoSize();
        // A player without a video size yet leaves the surface black; the shots of a segment still
        // opening rely on this.
        if (size.isEmpty()) return;
        // Fits the picture inside the widget and centres it between black bars: 1280x720 in a
        // 600x600 widget becomes 600x337, starting 131.5 pixels down.
        const QSize fitted = size.scaled(this->size(), Qt::KeepAspectRatio);
        const QRectF area(QPointF((width() - fitted.width()) / 2.0, (height() - fitted.height()) / 2.0), fitted);
        // Buildings near the left and right edges reach beyond the picture; the clip keeps them
        // off the black bars.
        painter.setClipRect(area);
        painter.setRenderHint(QPainter::Antialiasing);
        const qreal w = area.width();
        const qreal h = area.height();
        // Maps fractions of the picture to widget coordinates, so all the drawing below scales
        // with the widget.
        const auto at = [&](qreal x, qreal y) { return QPointF(area.left() + x * w, area.top() + y * h); };
        const qreal horizon = 0.48 + 0.03 * std::sin(angle);

        QLinearGradient sky(at(0, 0), at(0, horizon));
        sky.setColorAt(0, QColor(92, 140, 196));
        sky.setColorAt(1, QColor(196, 214, 228));
        painter.fillRect(QRectF(at(0, 0), at(1, horizon)), sky);

        // Buildings along both sides, shifted with time and with the camera's direction.
        std::mt19937 random(static_cast<unsigned>(17 + angle));
        // The generator is seeded afresh on each paint and drawn from in a fixed order, so a
        // building keeps its size and shade from frame to frame and just its place changes. An
        // added or reordered draw changes the whole row.
        std::uniform_real_distribution<double> uniform(0.0, 1.0);
        // Position within a 40 s cycle, from 0 up to 1: at 72 s it is 1.8, which leaves 0.8.
        const double travel = std::fmod(player->position().count() / 40000.0, 1.0);
        for (int i = 0; i < 9; ++i) {
            // The added 1.0 keeps the argument of `fmod` positive when the shift is to the left:
            // an odd angle at 72 s shifts by -0.24, which puts a building from 0 at 0.76.
            const qreal x = std::fmod(i / 9.0 + uniform(random) * 0.05 - travel * (angle % 2 ? 0.3 : -0.3) + 1.0, 1.0);
            const qreal bw = 0.08 + 0.06 * uniform(random);
            const qreal top = horizon - 0.12 - 0.22 * uniform(random);
            const int shade = 120 + static_cast<int>(80 * uniform(random));
            painter.fillRect(QRectF(at(x - bw / 2, top), at(x + bw / 2, horizon)),
                             QColor(shade, shade - 10, shade - 25));
            painter.setPen(Qt::NoPen);
            painter.setBrush(QColor(60, 70, 88, 150));
            for (qreal wy = top + 0.03; wy < horizon - 0.03; wy += 0.05)
                for (qreal wx = x - bw / 2 + 0.012; wx < x + bw / 2 - 0.02; wx += 0.025)
                    painter.drawRect(QRectF(at(wx, wy), QSizeF(0.011 * w, 0.025 * h)));
        }

        QLinearGradient ground(at(0, horizon), at(0, 1));
        ground.setColorAt(0, QColor(104, 112, 104));
        ground.setColorAt(1, QColor(66, 72, 66));
        painter.fillRect(QRectF(at(0, horizon), at(1, 1)), ground);
        const qreal vanish = 0.5 + 0.12 * std::sin(angle * 1.3);
        QPolygonF road({at(vanish - 0.02, horizon), at(vanish + 0.02, horizon), at(0.95, 1), at(0.05, 1)});
        painter.setBrush(QColor(52, 54, 58));
        // The pen is still `Qt::NoPen` from the building loop, so the road gets no outline.
        painter.drawPolygon(road);
        painter.setPen(QPen(QColor(232, 228, 200), std::max(1.0, w / 300)));
        for (int dash = 0; dash < 6; ++dash) {
            // Three whole dash cycles fit into one `travel` cycle, so the dashes run on smoothly
            // when `travel` wraps to 0. At 72 s the first one starts at 0.4.
            const qreal from = std::fmod(dash / 6.0 + travel * 3, 1.0);
            const qreal to = std::min(1.0, from + 0.07);
            // Squaring `s` gives the perspective: a dash from 0.1 to 0.17 covers about 2% of the
            // way from the horizon to the bottom edge, one from 0.8 to 0.87 about 12%.
            const auto along = [&](qreal s) {
                const qreal y = horizon + (1 - horizon) * s * s;
                return at(vanish + (0.5 - vanish) * s * s, y);
            };
            painter.drawLine(along(from), along(to));
        }

        // The camera's own time stamp, bottom left (the screen draws over the other corners).
        QFont font = painter.font();
        // The lower bound also keeps the size above zero, which `setPixelSize` requires, when the
        // surface is very small.
        font.setPixelSize(std::max(7, static_cast<int>(w / 34)));
        font.setFamily(QStringLiteral("monospace"));
        painter.setFont(font);
        painter.setPen(QColor(255, 255, 255, 220));
        // The clock starts at 09:31:12, so a position of 72 s reads 09:32:24.
        const qint64 seconds = 9 * 3600 + 31 * 60 + 12 + player->position().count() / 1000;
        painter.drawText(area.adjusted(8, 0, 0, -6), Qt::AlignBottom | Qt::AlignLeft,
                         QStringLiteral("2024-05-14 %1:%2:%3")
                             .arg(seconds / 3600, 2, 10, QLatin1Char('0'))
                             .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
                             .arg(seconds % 60, 2, 10, QLatin1Char('0')));
    }

private:
    // Shared, so the player outlives the last paint whoever lets go of it first.
    std::shared_ptr<FakePlayer> player;
    int angle;
};

// Runs the event loop on this thread until the condition holds. The condition is tested before the
// time limit, so it may already be true on entry; after 30 s the exception ends the program
// through `galleryMain`.
void waitUntil(const std::function<bool()> &ready, const char *what)
{
    QElapsedTimer clock;
    clock.start();
    while (!ready()) {
        if (clock.elapsed() > 30000) throw std::runtime_error(std::string("timed out waiting for ") + what);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

// Keeps handling events for the full time, for work that has no condition to wait on.
void settle(int milliseconds)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// `run` fills this by position, so the order of the members matters. `before` and `then` may be
// empty; `ready` must be set, because `shoot` calls it unchecked.
struct Shot
{
    QString name;
    bool dark = false;
    bool zh = true;
    QSize size{1100, 720};
    // Sets up each player as it is made, given its place among them.
    std::function<void(FakePlayer &, int)> before;
    // Ready when this holds.
    std::function<bool(PreviewPlayback &)> ready;
    // Then this runs before the picture is taken.
    std::function<void(PreviewPlayback &, FakePlayerBackend &)> then;
};

// Builds a fresh state, engine and page for one picture, so nothing set in one shot carries over
// to the next. The page works with the locals declared ahead of it and must be destroyed before
// them, which the order of declaration also ensures when an exception is thrown.
void shoot(const QString &out, const QString &capture, const Shot &shot)
{
    applyTheme(*qApp, ondrelTheme(shot.dark));
    AppStateOptions options;
    options.runLanguageZh = shot.zh;
    auto state = std::make_unique<AppState>(std::make_shared<MemoryPreferenceStore>(PreferenceValues{}),
                                            std::make_shared<MemorySecretStore>(),
                                            QStringLiteral("http://127.0.0.1:9/ondrel"), options);
    Notices notices;
    QuietUrlOpener urls;
    NoFolderChooser folders;
    // The gallery shows the screen itself; nothing is pushed.
    RecordingNavigator navigator;
    FakePlayerBackend players;
    // Both hooks have to be in place before the page is built. `before` runs after the defaults
    // are set, so a shot can override them, as the opening shots do with the picture size.
    players.onCreate = [&](FakePlayer &player) {
        player.sizeOnOpen = QSize(1280, 720);
        player.durationOnOpen = 180s;
        if (shot.before) shot.before(player, static_cast<int>(players.players().size()));
    };
    players.makeSurface = [&](std::shared_ptr<FakePlayer> player) {
        return new StreetSurface(std::move(player), static_cast<int>(players.players().size()));
    };
    ExitGuards guards;
    UiServices services{*state, notices, urls, folders, &navigator, &players, &guards};

    const std::shared_ptr<PlainPreviewSession> session = await(PlainPreviewSession::open(capture));
    auto page =
        std::make_unique<EncryptedPreviewPage>(services, session, QStringLiteral("A1_20240514_093112"), capture);
    page->resize(shot.size);
    page->show();
    // A reference into the page, not valid after `page.reset()`.
    PreviewPlayback &core = page->playback();
    const auto *sensors = page->findChild<SensorPreviewPanel *>();
    // The sensor files load apart from the video, so even the failed and opening shots wait for
    // the plots.
    waitUntil([&] { return sensors->data() != nullptr && shot.ready(core); }, "the screen");
    if (shot.then) shot.then(core, players);
    // Lets the events that `then` caused be handled before the picture is taken.
    settle(300);

    savePicture(page->grab(), out, shot.name);

    // Whatever still waits for a picture gets one, so that the close finds nothing pending.
    for (const auto &player : players.players())
        if (player->videoSize().isEmpty()) player->reportVideoSize(QSize(1280, 720));
    // Closing comes first, while the page still exists; then the page goes, and the state it uses
    // is shut down last.
    if (!await(guards.closeAll())) throw std::runtime_error("the preview did not close");
    page.reset();
    settle(50);
    await(state->shutdown());
}

// Every player at the same place.
void playAt(FakePlayerBackend &players, std::chrono::milliseconds at)
{
    for (const auto &player : players.players())
        player->reportPosition(at);
}

void run(const QString &out)
{
    // One capture serves all the shots; the folder is removed when `run` returns or throws.
    QTemporaryDir scratch;
    if (!scratch.isValid()) throw std::runtime_error("no temporary folder");
    makeCapture(QDir(scratch.path()));

    const auto open = [](PreviewPlayback &core) { return !core.opening(); };
    // Four channels playing at 01:12.
    const auto playing = [](PreviewPlayback &, FakePlayerBackend &players) { playAt(players, 72s); };
    std::vector<Shot> shots;
    for (const bool dark : {false, true}) {
        for (const bool zh : {true, false}) {
            shots.push_back(
                {QStringLiteral("preview-playing-") + lookSuffix(dark, zh), dark, zh, {1100, 720}, {}, open, playing});
        }
    }
    shots.push_back({QStringLiteral("preview-focused-dark-zh"),
                     true,
                     true,
                     {1100, 720},
                     {},
                     open,
                     [](PreviewPlayback &core, FakePlayerBackend &players) {
                         playAt(players, 72s);
                         core._toggleChannel(2);
                     }});
    shots.push_back({QStringLiteral("preview-narrow-light-en"), false, false, {620, 760}, {}, open, playing});
    // Ignores the index, so all the channels fail to open.
    const auto failing = [](FakePlayer &player, int) { player.failing << QStringLiteral("open"); };
    const auto failed = [](PreviewPlayback &core) { return !core.opening() && core.failure().has_value(); };
    shots.push_back({QStringLiteral("preview-failed-light-zh"), false, true, {1100, 720}, failing, failed, {}});
    shots.push_back({QStringLiteral("preview-failed-dark-en"), true, false, {1100, 720}, failing, failed, {}});
    // Two of four channels still without a picture: the screen goes on waiting for them.
    const auto slow = [](FakePlayer &player, int index) {
        // Takes back the size `shoot` has just set. Of four consecutive indices two are odd,
        // whether they count from 0 or 1, which is what `halfReady` waits for.
        if (index % 2 == 1) player.sizeOnOpen = QSize();
    };
    const auto halfReady = [](PreviewPlayback &core) { return core.opening() && core.readyChannels() == 2; };
    shots.push_back({QStringLiteral("preview-opening-light-zh"), false, true, {1100, 720}, slow, halfReady, {}});
    shots.push_back({QStringLiteral("preview-opening-dark-en"), true, false, {1100, 720}, slow, halfReady, {}});

    // The first shot that throws ends the run; pictures already written stay in the folder.
    for (const Shot &shot : shots)
        shoot(out, scratch.path(), shot);
}

} // namespace

int main(int argc, char **argv)
{
    // `galleryMain` creates the `QApplication` before it calls `run`, which `shoot` needs for the
    // theme and the widgets.
    return galleryMain(argc, argv, "preview_gallery", run);
}
