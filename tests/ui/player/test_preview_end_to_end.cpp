// The preview screen for real, under Xvfb: libmpv players, generated clips with a burnt-in clock encrypted into a
// capture folder, and the loopback preview server decrypting them, on a real application state.
#include "core/errors.h"
#include "core/state.h"
#include "preview/encrypted_preview_session.h"
#include "support/coro_wait.h"
#include "support/encrypted_capture.h"
#include "support/gl_drivers.h"
#include "support/screen_services.h"
#include "ui/player/encrypted_preview_page.h"
#include "ui/player/mpv_player_backend.h"
#include "ui/player/preview_controls.h"
#include "ui/player/preview_playback.h"
#include "ui/player/preview_video_area.h"
#include "ui/player/preview_video_tile.h"
#include "ui/theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QOpenGLWidget>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <vector>

using namespace ondrel;
using namespace ondrel::testing;
using namespace std::chrono_literals;

namespace {

// Generous: four software decoders under the sanitizers on a busy machine.
constexpr int patience = 60000;
constexpr int segmentCount = 2;

// The application's libmpv players, each one remembered with its surface so that the test can read positions.
class RecordingBackend final : public PlayerBackend
{
public:
    void initialise() override { engine->initialise(); }
    std::shared_ptr<VideoPlayer> createPlayer(const PlayerOptions &options) override
    {
        auto player = engine->createPlayer(options);
        made.push_back({player, {}});
        return player;
    }
    QWidget *createSurface(const std::shared_ptr<VideoPlayer> &player) override
    {
        QWidget *surface = engine->createSurface(player);
        for (Made &entry : made)
            if (entry.player.lock() == player) entry.surface = surface;
        return surface;
    }

    std::shared_ptr<VideoPlayer> playerOf(const QWidget *surface) const
    {
        for (const Made &entry : made)
            if (surface && entry.surface == surface) return entry.player.lock();
        return nullptr;
    }
    // Every player made so far is gone or disposed (a disposed player refuses every property).
    bool allDisposed() const
    {
        for (const Made &entry : made) {
            const auto player = entry.player.lock();
            if (!player) continue;
            try {
                player->engineProperty(QStringLiteral("time-pos"));
                return false;
            } catch (const PlayerError &) {
            }
        }
        return true;
    }
    std::size_t count() const { return made.size(); }

private:
    struct Made
    {
        std::weak_ptr<VideoPlayer> player;
        QPointer<QWidget> surface;
    };
    std::unique_ptr<PlayerBackend> engine = makeMpvPlayerBackend();
    std::vector<Made> made;
};

// One encrypted capture folder of the given channels, played on a pushed preview screen.
class PreviewFixture final : public SignedInScreen<RecordingBackend>
{
public:
    PreviewFixture(const QMap<QString, QByteArray> &clips, const QList<int> &keys)
    {
        QMap<QString, QByteArray> chosen;
        for (int part = 1; part <= segmentCount; ++part)
            for (const int key : keys) {
                const QString name = QStringLiteral("ch%1_video_part%2.enc").arg(key).arg(part);
                chosen.insert(name, clips.value(name));
            }
        const EncryptedCapture capture = writeEncryptedCapture(folder.path(), chosen);
        session = await(EncryptedPreviewSession::openWithTaskKey(capture.folder,
                                                                 QString::fromLatin1(capture.contentKey.toBase64())));
        page = new EncryptedPreviewPage(services, session, QStringLiteral("capture-0001"), folder.path());
        QObject::connect(&core(), &PreviewPlayback::changed, page, [this] {
            if (const auto shown = video().overlay().message()) overlays << *shown;
        });
        navigator.push(page);
    }
    ~PreviewFixture()
    {
        delete page.data();
        if (!QTest::qWaitFor([this] { return session->isClosed() && players.allDisposed(); }, patience))
            qWarning("the preview did not end");
        await(state->shutdown());
    }

    // The open segment's channels all show a picture.
    bool ready(int channels) const
    {
        return !core().opening() && core().readyChannels() == channels && core().channelCount() == channels;
    }
    std::shared_ptr<VideoPlayer> player(int key) const { return players.playerOf(core().surface(key)); }
    QString encryptedFile(int key, int part = 1) const
    {
        return folder.filePath(QStringLiteral("ch%1_video_part%2.enc").arg(key).arg(part));
    }

    PreviewPlayback &core() const { return page->playback(); }
    PreviewVideoArea &video() const { return *page->findChild<PreviewVideoArea *>(); }
    PreviewControls &controls() const { return *page->findChild<PreviewControls *>(); }
    QLabel &failureLabel() const { return *page->findChild<QLabel *>(QStringLiteral("PreviewFailure")); }

    QTemporaryDir folder;
    std::shared_ptr<EncryptedPreviewSession> session;
    QPointer<EncryptedPreviewPage> page;
    QStringList overlays;
};

} // namespace

class PreviewEndToEndTest final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase() { pinGlDrivers(); }
    void fourChannelsPlayInStep();
    void seekMovesEveryChannel_data();
    void seekMovesEveryChannel();
    void endOfSegment_data();
    void endOfSegment();
    void missingChannels();
    void touchedSourceFails_data();
    void touchedSourceFails();
    void decoderMessagesAreRedacted_data();
    void decoderMessagesAreRedacted();
    void closingWhileASegmentOpens();

private:
    QTemporaryDir scratch;
    // "chK_video_partN.enc" → the MP4 to encrypt under that name.
    QMap<QString, QByteArray> clips;
};

void PreviewEndToEndTest::initTestCase()
{
    applyTheme(*qApp, ondrelTheme(false));
    QVERIFY(scratch.isValid());
    const QString font = QStringLiteral("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc");
    bool withClock = QFile::exists(font);
    if (!withClock) qWarning("no font for the burnt-in clock: clips without text");
    for (int key = 0; key < 4; ++key) {
        for (int part = 1; part <= segmentCount; ++part) {
            const QString mp4 = scratch.filePath(QStringLiteral("ch%1_video_part%2.mp4").arg(key).arg(part));
            const auto make = [&](bool clock) {
                QStringList arguments{QStringLiteral("-y"),
                                      QStringLiteral("-v"),
                                      QStringLiteral("error"),
                                      QStringLiteral("-f"),
                                      QStringLiteral("lavfi"),
                                      QStringLiteral("-i"),
                                      QStringLiteral("testsrc2=size=320x240:rate=25")};
                if (clock)
                    arguments << QStringLiteral("-vf")
                              << QStringLiteral("drawtext=text='%{pts\\:hms}':fontfile=%1:fontsize=24:x=10:y=10:"
                                                "fontcolor=white")
                                     .arg(font);
                arguments << QStringLiteral("-t") << QStringLiteral("4") << QStringLiteral("-c:v")
                          << QStringLiteral("libx264") << QStringLiteral("-preset") << QStringLiteral("ultrafast")
                          << QStringLiteral("-g") << QStringLiteral("25") << QStringLiteral("-pix_fmt")
                          << QStringLiteral("yuv420p") << QStringLiteral("-movflags") << QStringLiteral("+faststart")
                          << mp4;
                QProcess ffmpeg;
                ffmpeg.start(QStringLiteral("ffmpeg"), arguments);
                const bool done = ffmpeg.waitForFinished(120000) && ffmpeg.exitStatus() == QProcess::NormalExit &&
                                  ffmpeg.exitCode() == 0;
                if (!done) qWarning("ffmpeg: %s", ffmpeg.readAllStandardError().constData());
                return done;
            };
            if (withClock && !make(true)) {
                qWarning("ffmpeg cannot draw the clock (drawtext or the font missing): clips without text");
                withClock = false;
            }
            if (!withClock) QVERIFY(make(false));
            QFile file(mp4);
            QVERIFY(file.open(QIODevice::ReadOnly));
            clips.insert(QStringLiteral("ch%1_video_part%2.enc").arg(key).arg(part), file.readAll());
        }
    }
    // The first GL context loads the driver.
    QOpenGLWidget probe;
    probe.show();
    QTRY_VERIFY_WITH_TIMEOUT(probe.isValid(), patience);
}

// Every channel shows a picture, then the followers are kept within 350 ms of the leader while playing.
void PreviewEndToEndTest::fourChannelsPlayInStep()
{
    PreviewFixture fx(clips, {0, 1, 2, 3});
    QTRY_VERIFY_WITH_TIMEOUT(fx.ready(4), patience);
    QVERIFY2(fx.overlays.contains(QStringLiteral("正在读取并解码视频\n解码画面: 4/4")),
             qPrintable(fx.overlays.join(QLatin1Char('|'))));
    QCOMPARE(fx.video().overlay().message(), std::nullopt);
    QCOMPARE(fx.core().leaderKey(), 0);
    QCOMPARE(fx.core().failure(), std::nullopt);
    for (int key = 0; key < 4; ++key) {
        QVERIFY(fx.player(key));
        QCOMPARE(fx.player(key)->videoSize(), QSize(320, 240));
        QCOMPARE(fx.video().tile(key).placeholderText(), QString());
    }

    // The end of the segment would open the next one in the middle of the samples.
    fx.core().setContinuous(false);
    await(fx.core()._setPlaying(true));
    const auto leader = fx.player(0);
    QTRY_VERIFY_WITH_TIMEOUT(leader->position() > 300ms, patience);
    // A starved machine can let a follower fall behind between two synchronisations (at most one a second), so
    // what holds is that every drift beyond 350 ms is taken back: each sample's followers are all within 350 ms by
    // the next synchronisation.
    const auto driftOf = [&](int key) { return std::abs((fx.player(key)->position() - leader->position()).count()); };
    const auto inStep = [&] {
        for (int key = 1; key < 4; ++key)
            if (!fx.player(key)->completed() && driftOf(key) > 350) return false;
        return true;
    };
    const auto start = leader->position();
    int samples = 0;
    std::chrono::milliseconds::rep widest = 0;
    while (leader->position() < start + 2000ms && !leader->completed()) {
        QTest::qWait(100);
        if (!fx.core().bufferingChannels().isEmpty() || fx.core().seeking()) continue;
        for (int key = 1; key < 4; ++key)
            widest = std::max(widest, driftOf(key));
        ++samples;
        QTRY_VERIFY_WITH_TIMEOUT(inStep() || leader->completed(), patience);
    }
    QVERIFY(samples > 0);
    qInfo("%d samples, widest drift %lld ms", samples, static_cast<long long>(widest));
    QCOMPARE(fx.core().failure(), std::nullopt);
}

void PreviewEndToEndTest::seekMovesEveryChannel_data()
{
    QTest::addColumn<bool>("playing");
    QTest::newRow("paused") << false;
    QTest::newRow("playing") << true;
}

void PreviewEndToEndTest::seekMovesEveryChannel()
{
    QFETCH(bool, playing);
    PreviewFixture fx(clips, {0, 1, 2, 3});
    QTRY_VERIFY_WITH_TIMEOUT(fx.ready(4), patience);
    fx.core().setContinuous(false);
    // The screen starts playing the first segment by itself.
    await(fx.core()._setPlaying(playing));

    await(fx.core()._seek(2000ms));
    QVERIFY(!fx.core().seeking());
    QCOMPARE(fx.core().failure(), std::nullopt);
    QCOMPARE(fx.core().playing(), playing);
    for (int key = 0; key < 4; ++key) {
        const auto at = fx.player(key)->position();
        QVERIFY2(at >= 1900ms, qPrintable(QStringLiteral("key %1 at %2 ms").arg(key).arg(at.count())));
        if (!playing) QVERIFY2(at <= 2100ms, qPrintable(QStringLiteral("key %1 at %2 ms").arg(key).arg(at.count())));
    }
    // Playing on, the channels start again one after the other; a loaded machine may part them for a moment, and
    // the synchronisation brings them back within 350 ms.
    if (playing) {
        const auto inStep = [&] {
            for (int key = 1; key < 4; ++key)
                if (std::abs((fx.player(key)->position() - fx.player(0)->position()).count()) > 350) return false;
            return true;
        };
        QTRY_VERIFY_WITH_TIMEOUT(inStep() || fx.player(0)->completed(), patience);
    }
    if (!playing) QCOMPARE(fx.controls().playButton().toolTip(), QStringLiteral("播放"));
}

void PreviewEndToEndTest::endOfSegment_data()
{
    QTest::addColumn<bool>("continuous");
    QTest::newRow("continuous") << true;
    QTest::newRow("one segment only") << false;
}

// Near the end of the first segment, played to its end.
void PreviewEndToEndTest::endOfSegment()
{
    QFETCH(bool, continuous);
    PreviewFixture fx(clips, {0, 1, 2, 3});
    QTRY_VERIFY_WITH_TIMEOUT(fx.ready(4), patience);
    QCOMPARE(fx.core().segmentCount(), 2);
    if (fx.controls().continuousBox().isChecked() != continuous) fx.controls().continuousBox().click();
    QCOMPARE(fx.core().continuous(), continuous);
    await(fx.core()._seek(3000ms));
    await(fx.core()._setPlaying(true));

    if (continuous) {
        QTRY_COMPARE_WITH_TIMEOUT(fx.core().currentPart(), 1, patience);
        QTRY_VERIFY_WITH_TIMEOUT(fx.ready(4), patience);
        QVERIFY(fx.core().playing());
        QTRY_VERIFY_WITH_TIMEOUT(fx.player(0)->position() > 200ms, patience);
        QCOMPARE(fx.controls().playButton().toolTip(), QStringLiteral("暂停"));
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(!fx.core().playing(), patience);
        QCOMPARE(fx.core().currentPart(), 0);
        QVERIFY(fx.player(0)->completed() || fx.player(0)->position() >= 3500ms);
        QCOMPARE(fx.controls().playButton().toolTip(), QStringLiteral("播放"));
    }
    QCOMPARE(fx.core().failure(), std::nullopt);
}

// A capture with keys 0 and 2 only: the tiles of keys 1 and 3 (CAM2 and CAM0) have nothing to show.
void PreviewEndToEndTest::missingChannels()
{
    PreviewFixture fx(clips, {0, 2});
    QTRY_VERIFY_WITH_TIMEOUT(fx.ready(2), patience);
    QVERIFY2(fx.overlays.contains(QStringLiteral("正在读取并解码视频\n解码画面: 2/2")),
             qPrintable(fx.overlays.join(QLatin1Char('|'))));
    for (const int key : {1, 3}) {
        QVERIFY(!fx.core().hasPlayer(key));
        QCOMPARE(fx.video().tile(key).placeholderText(), QStringLiteral("无画面"));
    }
    for (const int key : {0, 2}) {
        QVERIFY(fx.core().hasPlayer(key));
        QCOMPARE(fx.video().tile(key).placeholderText(), QString());
    }
    QCOMPARE(fx.players.count(), std::size_t{2});
}

void PreviewEndToEndTest::touchedSourceFails_data()
{
    QTest::addColumn<int>("key");
    QTest::newRow("leader") << 0;
    QTest::newRow("follower") << 2;
}

// A source file whose modification time changes while it is played: the next read of it fails, and the failure
// line names its channel.
void PreviewEndToEndTest::touchedSourceFails()
{
    QFETCH(int, key);
    PreviewFixture fx(clips, {0, 1, 2, 3});
    QTRY_VERIFY_WITH_TIMEOUT(fx.ready(4), patience);
    fx.core().setContinuous(false);
    await(fx.core()._setPlaying(true));
    QTRY_VERIFY_WITH_TIMEOUT(fx.player(0)->position() > 300ms, patience);

    QFile source(fx.encryptedFile(key));
    QVERIFY(source.open(QIODevice::ReadWrite));
    QVERIFY(source.setFileTime(QDateTime::currentDateTime().addSecs(3600), QFileDevice::FileModificationTime));
    source.close();
    // Nothing of the file is kept behind the play position: going back reads it again.
    await(fx.core()._seek(0ms));

    const QString expected = QStringLiteral("通道 %1: 预览期间源文件发生变化或已截断").arg(3 - key);
    QTRY_COMPARE_WITH_TIMEOUT(fx.core().failure(), std::optional<QString>(expected), patience);
    QTRY_VERIFY_WITH_TIMEOUT(fx.failureLabel().isVisible(), patience);
    QCOMPARE(fx.failureLabel().toolTip(), expected);
    QVERIFY(fx.failureLabel().text().startsWith(QStringLiteral("通道 %1").arg(3 - key)));
    QTRY_VERIFY_WITH_TIMEOUT(!fx.core().playing(), patience);
    QCOMPARE(fx.controls().playButton().toolTip(), QStringLiteral("播放"));
}

void PreviewEndToEndTest::decoderMessagesAreRedacted_data()
{
    QTest::addColumn<QString>("shape");
    QTest::newRow("url and header") << QStringLiteral("http error at %1 (Authorization: %2)");
    QTest::newRow("over lines") << QStringLiteral("cannot open\n%1\r\nheader %2\n");
}

// The server's real address and token in an engine message never reach the screen; neither do the engine's own
// messages about a refused request.
void PreviewEndToEndTest::decoderMessagesAreRedacted()
{
    QFETCH(QString, shape);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const EncryptedCapture capture = writeEncryptedCapture(
        folder.path(), {{QStringLiteral("ch0_video_part1.enc"), clips.value(QStringLiteral("ch0_video_part1.enc"))}});
    const auto session = await(
        EncryptedPreviewSession::openWithTaskKey(capture.folder, QString::fromLatin1(capture.contentKey.toBase64())));
    const QString url = session->url(QStringLiteral("0"));
    const QString authorization = session->authorization();
    const QString token = authorization.section(QLatin1Char(' '), 1);
    QVERIFY(!token.isEmpty());

    const QString cleaned = PreviewPlayback::redact(shape.arg(url, authorization), authorization);
    QVERIFY2(cleaned.contains(QStringLiteral("[local stream]")), qPrintable(cleaned));
    QVERIFY2(cleaned.contains(QStringLiteral("[redacted]")), qPrintable(cleaned));
    QVERIFY2(!cleaned.contains(QStringLiteral("127.0.0.1")) && !cleaned.contains(token), qPrintable(cleaned));
    QVERIFY(!cleaned.contains(QLatin1Char('\n')) && !cleaned.contains(QLatin1Char('\r')));
    QCOMPARE(cleaned, cleaned.trimmed());

    // What the engine says about a request the server refuses.
    RecordingBackend players;
    players.initialise();
    QWidget window;
    PlayerOptions options;
    options.allowedProtocols = {QStringLiteral("http"), QStringLiteral("tcp")};
    const auto player = players.createPlayer(options);
    QWidget *surface = players.createSurface(player);
    surface->setParent(&window);
    window.resize(320, 240);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QSignalSpy messages(player.get(), &VideoPlayer::errorMessage);
    const HttpHeaders wrongFile{{"Authorization", authorization.toUtf8()}};
    QVERIFY(failureOf(player->open(session->url(QStringLiteral("no-such-file")), wrongFile)));
    QTRY_VERIFY_WITH_TIMEOUT(!messages.isEmpty(), patience);
    for (const auto &message : std::as_const(messages)) {
        const QString shown = PreviewPlayback::redact(message.value(0).toString(), authorization);
        QVERIFY2(!shown.contains(QStringLiteral("127.0.0.1")) && !shown.contains(token), qPrintable(shown));
    }
    await(player->dispose());
    await(session->close());
}

// The window closes while the next segment is being opened: the exit guard waits for the preview's close, which
// releases every player and ends the session.
void PreviewEndToEndTest::closingWhileASegmentOpens()
{
    PreviewFixture fx(clips, {0, 1, 2, 3});
    QTRY_VERIFY_WITH_TIMEOUT(fx.ready(4), patience);
    QVERIFY(!fx.guards.empty());

    QCoro::Task<> opening = fx.core()._openPart(1, true);
    QVERIFY(fx.core().opening());
    QVERIFY(await(fx.guards.closeAll()));
    QVERIFY(fx.core().closed());
    QVERIFY(fx.core().closeFinished());
    QVERIFY(fx.session->isClosed());
    QVERIFY(fx.players.allDisposed());
    QVERIFY(fx.guards.empty());
    // The interrupted opening ends quietly and leaves nothing running.
    const auto failure = failureOf(std::move(opening));
    QVERIFY2(!failure, qPrintable(describe(failure)));
    QVERIFY(fx.players.allDisposed());
    QCOMPARE(fx.core().failure(), std::nullopt);
}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setStyle(ondrelStyle());
    QApplication::setFont(ondrelFont(QApplication::font()));
    PreviewEndToEndTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_preview_end_to_end.moc"
