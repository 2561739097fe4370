// The libmpv players for real, under Xvfb: the tiny committed clips from disk and through the encrypted preview
// server, pictures drawn into OpenGL widgets, and every order in which a player and its surface may go.
#include "core/errors.h"
#include "preview/encrypted_preview_session.h"
#include "support/coro_wait.h"
#include "support/encrypted_capture.h"
#include "support/gl_drivers.h"
#include "ui/player/mpv_player_backend.h"

#include <QFile>
#include <QGridLayout>
#include <QImage>
#include <QOpenGLWidget>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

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
constexpr int patience = 30000;

QString clipPath(const QString &name)
{
    return QStringLiteral(ONDREL_CLIPS_DIR "/") + name;
}

QString clipUrl(const QString &name)
{
    return QUrl::fromLocalFile(clipPath(name)).toString();
}

PlayerOptions optionsFor(QStringList protocols)
{
    PlayerOptions options;
    options.allowedProtocols = std::move(protocols);
    return options;
}

// Runs the tasks side by side (they start at once) and waits for every one; rethrows the first failure.
void awaitAll(std::vector<QCoro::Task<>> tasks)
{
    std::exception_ptr first;
    for (auto &task : tasks) {
        if (const auto failure = failureOf(std::move(task)); failure && !first) first = failure;
    }
    if (first) std::rethrow_exception(first);
}

// The share of pixels that are clearly not black.
double litShare(const QImage &image)
{
    if (image.isNull()) return 0;
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    qsizetype lit = 0;
    for (int y = 0; y < rgb.height(); ++y) {
        for (int x = 0; x < rgb.width(); ++x) {
            const QRgb pixel = rgb.pixel(x, y);
            if (qRed(pixel) + qGreen(pixel) + qBlue(pixel) > 60) ++lit;
        }
    }
    return static_cast<double>(lit) / static_cast<double>(rgb.width() * rgb.height());
}

// Counts every report a player makes.
struct ReportCounter
{
    explicit ReportCounter(VideoPlayer &player)
    {
        const auto count = [this] { ++reports; };
        QObject::connect(&player, &VideoPlayer::positionChanged, &context, count);
        QObject::connect(&player, &VideoPlayer::durationChanged, &context, count);
        QObject::connect(&player, &VideoPlayer::completedChanged, &context, count);
        QObject::connect(&player, &VideoPlayer::bufferingChanged, &context, count);
        QObject::connect(&player, &VideoPlayer::videoSizeChanged, &context, count);
        QObject::connect(&player, &VideoPlayer::errorMessage, &context, count);
    }
    QObject context;
    int reports = 0;
};

// Players with their surfaces in one shown window, as the preview screen lays them out.
class Stage final
{
public:
    explicit Stage(PlayerBackend &players) : backend(players), window(std::make_unique<QWidget>())
    {
        grid = new QGridLayout(window.get());
        grid->setContentsMargins(0, 0, 0, 0);
        window->resize(640, 480);
    }

    // A player and its surface; the window is shown (and the surface's GL set up) before anything is opened.
    std::shared_ptr<VideoPlayer> add(const PlayerOptions &options)
    {
        auto player = backend.createPlayer(options);
        QWidget *surface = backend.createSurface(player);
        const int index = static_cast<int>(surfaces.size());
        grid->addWidget(surface, index / 2, index % 2);
        surfaces.emplace_back(qobject_cast<QOpenGLWidget *>(surface));
        window->show();
        if (!QTest::qWaitForWindowExposed(window.get())) qFatal("the test window was not shown");
        return player;
    }

    bool surfacesReady() const
    {
        for (const auto &surface : surfaces) {
            if (!surface || !surface->isValid()) return false;
        }
        return true;
    }

    QOpenGLWidget *surface(std::size_t index) const { return surfaces.at(index); }
    // Destroys the window and the surfaces in it.
    void close() { window.reset(); }

private:
    PlayerBackend &backend;
    std::unique_ptr<QWidget> window;
    QGridLayout *grid = nullptr;
    std::vector<QPointer<QOpenGLWidget>> surfaces;
};

// Closes a preview session when a test leaves, so that a failed check does not leave its threads running.
struct SessionCloser
{
    std::shared_ptr<EncryptedPreviewSession> session;
    ~SessionCloser()
    {
        if (session) await(session->close());
    }
};

} // namespace

class TestMpvPlayer final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void engineProperties_data();
    void engineProperties();
    void playsALocalClip();
    void seeksExactly_data();
    void seeksExactly();
    void refusesWhatItCannotPlay_data();
    void refusesWhatItCannotPlay();
    void playsThroughThePreviewServer();
    void endsInEitherOrder_data();
    void endsInEitherOrder();
    void fourPlayersAtOnce();
    void leavesAPlayerForTheExit();

private:
    std::unique_ptr<PlayerBackend> backend = makeMpvPlayerBackend();
    // Files that are not videos.
    QTemporaryDir scratch;
    // Kept to the end of the program: the last player goes with the application, not by dispose().
    std::unique_ptr<Stage> lastStage;
    std::shared_ptr<VideoPlayer> lastPlayer;
};

void TestMpvPlayer::initTestCase()
{
    backend->initialise();
    backend->initialise();
    QVERIFY(QFile::exists(clipPath(QStringLiteral("ch0_video_part1.mp4"))));
    QVERIFY(scratch.isValid());
    QFile garbage(scratch.filePath(QStringLiteral("not-a-video.mp4")));
    QVERIFY(garbage.open(QIODevice::WriteOnly));
    garbage.write(fillerBytes(200000, 7));
    QFile playlist(scratch.filePath(QStringLiteral("list.m3u")));
    QVERIFY(playlist.open(QIODevice::WriteOnly));
    playlist.write("#EXTM3U\n" + clipPath(QStringLiteral("ch0_video_part1.mp4")).toUtf8() + '\n');
    // The first GL context loads the driver.
    QOpenGLWidget probe;
    probe.show();
    QTRY_VERIFY_WITH_TIMEOUT(probe.isValid(), patience);
    pinGlDrivers();
}

void TestMpvPlayer::engineProperties_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("readBack");
    // What the preview sets on every player; the cache setting is read back before use.
    const auto row = [](const char *tag, const char *name, const char *value, const char *readBack) {
        QTest::newRow(tag) << QString::fromLatin1(name) << QString::fromLatin1(value) << QString::fromLatin1(readBack);
    };
    row("memory cache", "cache-on-disk", "no", "no");
    row("no back buffer", "demuxer-max-back-bytes", "0", "");
    row("no saved position", "save-position-on-quit", "no", "no");
    row("no resume", "resume-playback", "no", "no");
    row("network timeout", "network-timeout", "30", "30.000000");
    row("software decoding", "hwdec", "no", "no");
}

void TestMpvPlayer::engineProperties()
{
    QFETCH(QString, name);
    QFETCH(QString, value);
    QFETCH(QString, readBack);
    const auto player = backend->createPlayer(optionsFor({QStringLiteral("file")}));
    player->setEngineProperty(name, value);
    if (!readBack.isEmpty()) QCOMPARE(player->engineProperty(name), readBack);
    QVERIFY_THROWS_EXCEPTION(PlayerError, player->setEngineProperty(QStringLiteral("no-such-property"), value));
    QVERIFY_THROWS_EXCEPTION(PlayerError, player->engineProperty(QStringLiteral("no-such-property")));
    await(player->dispose());
    QVERIFY_THROWS_EXCEPTION(PlayerError, player->engineProperty(name));
}

void TestMpvPlayer::playsALocalClip()
{
    Stage stage(*backend);
    const auto player = stage.add(optionsFor({QStringLiteral("file")}));
    QTRY_VERIFY_WITH_TIMEOUT(stage.surfacesReady(), patience);
    QSignalSpy sizes(player.get(), &VideoPlayer::videoSizeChanged);
    // A clip that plays has nothing to complain about, whatever decoders the machine lacks.
    QSignalSpy messages(player.get(), &VideoPlayer::errorMessage);

    await(player->open(clipUrl(QStringLiteral("ch0_video_part1.mp4")), {}));
    QTRY_COMPARE_WITH_TIMEOUT(player->videoSize(), QSize(320, 240), patience);
    QCOMPARE(sizes.count(), 1);
    QVERIFY2(std::abs(player->duration().count() - 4000) <= 100,
             qPrintable(QString::number(player->duration().count())));
    QCOMPARE(player->position(), 0ms);
    QVERIFY(!player->completed());

    await(player->setVolume(0));
    await(player->setRate(2.0));
    QCOMPARE(player->engineProperty(QStringLiteral("speed")).toDouble(), 2.0);
    await(player->setRate(1.0));
    await(player->play());
    QTRY_VERIFY_WITH_TIMEOUT(player->position() > 500ms, patience);
    qInfo("decoding: hwdec-current=%s", qPrintable(player->engineProperty(QStringLiteral("hwdec-current"))));

    // Drawn: the test picture, not the black of an empty surface.
    const double lit = litShare(stage.surface(0)->grabFramebuffer());
    QVERIFY2(lit > 0.2, qPrintable(QString::number(lit)));
    QVERIFY2(messages.isEmpty(), qPrintable(messages.value(0).value(0).toString()));

    await(player->pause());
    const auto pausedAt = player->position();
    QTest::qWait(500);
    QCOMPARE(player->position(), pausedAt);

    // The preview's way out of a stuck hardware decoder: software decoding, a seek, on again.
    player->setEngineProperty(QStringLiteral("hwdec"), QStringLiteral("no"));
    await(player->seek(1000ms));
    const auto before = player->position();
    await(player->play());
    QTRY_VERIFY_WITH_TIMEOUT(player->position() > before + 200ms, patience);

    QSignalSpy completions(player.get(), &VideoPlayer::completedChanged);
    QTRY_VERIFY_WITH_TIMEOUT(player->completed(), patience);
    QCOMPARE(completions.count(), 1);
    QCOMPARE(completions.at(0).at(0).toBool(), true);
    QVERIFY(player->position() >= 3800ms);
    // The end leaves the file loaded: a seek goes back from it.
    await(player->seek(500ms));
    QTRY_VERIFY_WITH_TIMEOUT(!player->completed(), patience);
    await(player->dispose());
}

void TestMpvPlayer::seeksExactly_data()
{
    QTest::addColumn<int>("targetMs");
    QTest::addColumn<bool>("playing");
    QTest::newRow("between keyframes, paused") << 2500 << false;
    QTest::newRow("between keyframes, playing") << 2500 << true;
    QTest::newRow("start") << 0 << false;
    QTest::newRow("just before the end") << 3800 << false;
}

void TestMpvPlayer::seeksExactly()
{
    QFETCH(int, targetMs);
    QFETCH(bool, playing);
    Stage stage(*backend);
    const auto player = stage.add(optionsFor({QStringLiteral("file")}));
    QTRY_VERIFY_WITH_TIMEOUT(stage.surfacesReady(), patience);
    await(player->open(clipUrl(QStringLiteral("ch1_video_part1.mp4")), {}));
    // Somewhere else first, so that the seek has to move.
    await(player->seek(1200ms));
    if (playing) await(player->play());

    const std::chrono::milliseconds target{targetMs};
    await(player->seek(target));
    if (playing) {
        QVERIFY2(player->position() >= target - 100ms, qPrintable(QString::number(player->position().count())));
    } else {
        // One frame is 67 ms at 15 frames a second.
        QVERIFY2(std::abs((player->position() - target).count()) <= 70,
                 qPrintable(QString::number(player->position().count())));
    }
    await(player->dispose());
}

void TestMpvPlayer::refusesWhatItCannotPlay_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QStringList>("protocols");
    // Whether the engine itself got as far as complaining.
    QTest::addColumn<bool>("engineSpeaks");
    const auto scratchUrl = [this](const char *name) {
        return QUrl::fromLocalFile(scratch.filePath(QString::fromLatin1(name))).toString();
    };
    QTest::newRow("not a video") << scratchUrl("not-a-video.mp4") << QStringList{QStringLiteral("file")} << true;
    QTest::newRow("missing file") << scratchUrl("none.mp4") << QStringList{QStringLiteral("file")} << true;
    // Its entry is a playable clip, but the engine follows nothing out of the file it was given.
    QTest::newRow("playlist") << scratchUrl("list.m3u") << QStringList{QStringLiteral("file")} << false;
    QTest::newRow("file while only http is allowed")
        << clipUrl(QStringLiteral("ch0_video_part1.mp4")) << QStringList{QStringLiteral("http"), QStringLiteral("tcp")}
        << false;
    QTest::newRow("bare path while only http is allowed")
        << clipPath(QStringLiteral("ch0_video_part1.mp4")) << QStringList{QStringLiteral("http"), QStringLiteral("tcp")}
        << false;
    QTest::newRow("http while only files are allowed")
        << QStringLiteral("http://127.0.0.1:9/0") << QStringList{QStringLiteral("file")} << false;
}

void TestMpvPlayer::refusesWhatItCannotPlay()
{
    QFETCH(QString, url);
    QFETCH(QStringList, protocols);
    QFETCH(bool, engineSpeaks);
    Stage stage(*backend);
    const auto player = stage.add(optionsFor(protocols));
    QTRY_VERIFY_WITH_TIMEOUT(stage.surfacesReady(), patience);
    QSignalSpy messages(player.get(), &VideoPlayer::errorMessage);
    const auto failure = failureOf(player->open(url, {}));
    QVERIFY2(failureAs<PlayerError>(failure), qPrintable(describe(failure)));
    if (engineSpeaks) QTRY_VERIFY_WITH_TIMEOUT(!messages.isEmpty(), patience);
    QCOMPARE(player->videoSize(), QSize());

    // The player stays usable for a file it may play.
    if (protocols.contains(QStringLiteral("file"))) {
        await(player->open(clipUrl(QStringLiteral("ch2_video_part1.mp4")), {}));
        QTRY_COMPARE_WITH_TIMEOUT(player->videoSize(), QSize(320, 240), patience);
    }
    await(player->dispose());
}

void TestMpvPlayer::playsThroughThePreviewServer()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QFile clip(clipPath(QStringLiteral("ch3_video_part1.mp4")));
    QVERIFY(clip.open(QIODevice::ReadOnly));
    const auto capture =
        writeEncryptedCapture(folder.path(), {{QStringLiteral("ch0_video_part1.enc"), clip.readAll()}});
    const SessionCloser closer{await(
        EncryptedPreviewSession::openWithTaskKey(capture.folder, QString::fromLatin1(capture.contentKey.toBase64())))};
    const EncryptedPreviewSession &session = *closer.session;
    const QString url = session.url(QStringLiteral("0"));
    const HttpHeaders bearer{{"Authorization", session.authorization().toUtf8()}};

    Stage stage(*backend);
    const auto allowed = stage.add(optionsFor({QStringLiteral("http"), QStringLiteral("tcp")}));
    const auto withoutHeader = stage.add(optionsFor({QStringLiteral("http"), QStringLiteral("tcp")}));
    // The engine's HTTP client needs TCP underneath; a list without it must stop the engine, not just this layer.
    const auto withoutTcp = stage.add(optionsFor({QStringLiteral("http")}));
    QTRY_VERIFY_WITH_TIMEOUT(stage.surfacesReady(), patience);

    QSignalSpy messages(allowed.get(), &VideoPlayer::errorMessage);
    await(allowed->open(url, bearer));
    QTRY_COMPARE_WITH_TIMEOUT(allowed->videoSize(), QSize(320, 240), patience);
    await(allowed->play());
    QTRY_VERIFY_WITH_TIMEOUT(allowed->position() > 500ms, patience);
    await(allowed->seek(2500ms));
    // Playing on after the seek: at least there, a loaded machine may already be further.
    QVERIFY2(allowed->position() >= 2400ms, qPrintable(QString::number(allowed->position().count())));
    QVERIFY2(messages.isEmpty(), qPrintable(messages.value(0).value(0).toString()));

    QSignalSpy refusals(withoutHeader.get(), &VideoPlayer::errorMessage);
    const auto forbidden = failureOf(withoutHeader->open(url, {}));
    QVERIFY2(failureAs<PlayerError>(forbidden), qPrintable(describe(forbidden)));
    QTRY_VERIFY_WITH_TIMEOUT(!refusals.isEmpty(), patience);

    const auto blocked = failureOf(withoutTcp->open(url, bearer));
    QVERIFY2(failureAs<PlayerError>(blocked), qPrintable(describe(blocked)));

    awaitAll([&] {
        std::vector<QCoro::Task<>> disposals;
        for (const auto &player : {allowed, withoutHeader, withoutTcp})
            disposals.push_back(player->dispose());
        return disposals;
    }());
}

void TestMpvPlayer::endsInEitherOrder_data()
{
    QTest::addColumn<QString>("order");
    QTest::newRow("surface destroyed, then dispose") << "surface first";
    QTest::newRow("dispose, then surface destroyed") << "dispose first";
    QTest::newRow("dispose twice while playing") << "dispose twice";
    QTest::newRow("player dropped without dispose") << "dropped";
}

void TestMpvPlayer::endsInEitherOrder()
{
    QFETCH(QString, order);
    Stage stage(*backend);
    auto player = stage.add(optionsFor({QStringLiteral("file")}));
    QTRY_VERIFY_WITH_TIMEOUT(stage.surfacesReady(), patience);
    await(player->open(clipUrl(QStringLiteral("ch0_video_part2.mp4")), {}));
    await(player->play());
    QTRY_VERIFY_WITH_TIMEOUT(player->position() > 200ms, patience);

    if (order == QStringLiteral("surface first")) {
        stage.close();
        // Without its picture the engine may give up on the file, but the player stays answerable until disposed.
        QTest::qWait(200);
        QCOMPARE(player->engineProperty(QStringLiteral("hwdec")), QStringLiteral("auto-safe"));
        const ReportCounter counter(*player);
        await(player->dispose());
        QTest::qWait(300);
        QCOMPARE(counter.reports, 0);
    } else if (order == QStringLiteral("dispose first")) {
        const QPointer<QOpenGLWidget> surface = stage.surface(0);
        const ReportCounter counter(*player);
        await(player->dispose());
        QTest::qWait(300);
        QCOMPARE(counter.reports, 0);
        QVERIFY_THROWS_EXCEPTION(PlayerError, player->engineProperty(QStringLiteral("time-pos")));
        QVERIFY_THROWS_EXCEPTION(PlayerError, await(player->play()));
        // The surface outlives its player and draws nothing.
        QVERIFY(surface);
        QCOMPARE(litShare(surface->grabFramebuffer()), 0.0);
        stage.close();
    } else if (order == QStringLiteral("dispose twice")) {
        const ReportCounter counter(*player);
        std::vector<QCoro::Task<>> disposals;
        disposals.push_back(player->dispose());
        disposals.push_back(player->dispose());
        awaitAll(std::move(disposals));
        await(player->dispose());
        QTest::qWait(300);
        QCOMPARE(counter.reports, 0);
    } else {
        // The last reference goes while the surface still draws: the surface lets go first, the engine ends later.
        player.reset();
        QTest::qWait(300);
        stage.close();
    }
}

void TestMpvPlayer::fourPlayersAtOnce()
{
    Stage stage(*backend);
    std::vector<std::shared_ptr<VideoPlayer>> players;
    for (int channel = 0; channel < 4; ++channel)
        players.push_back(stage.add(optionsFor({QStringLiteral("file")})));
    QTRY_VERIFY_WITH_TIMEOUT(stage.surfacesReady(), patience);

    std::vector<QCoro::Task<>> opens;
    for (int channel = 0; channel < 4; ++channel) {
        opens.push_back(players.at(static_cast<std::size_t>(channel))
                            ->open(clipUrl(QStringLiteral("ch%1_video_part2.mp4").arg(channel)), {}));
    }
    awaitAll(std::move(opens));
    for (const auto &player : players)
        QTRY_COMPARE_WITH_TIMEOUT(player->videoSize(), QSize(320, 240), patience);

    std::vector<QCoro::Task<>> plays;
    for (const auto &player : players)
        plays.push_back(player->play());
    awaitAll(std::move(plays));
    for (const auto &player : players)
        QTRY_VERIFY_WITH_TIMEOUT(player->position() > 500ms, patience);
    for (std::size_t channel = 0; channel < 4; ++channel) {
        const double lit = litShare(stage.surface(channel)->grabFramebuffer());
        QVERIFY2(lit > 0.2, qPrintable(QStringLiteral("channel %1: %2").arg(channel).arg(lit)));
    }

    // One channel shown alone: the hidden ones play on.
    for (std::size_t channel = 1; channel < 4; ++channel)
        stage.surface(channel)->hide();
    std::vector<std::chrono::milliseconds> shownAt;
    for (const auto &player : players)
        shownAt.push_back(player->position());
    for (std::size_t channel = 0; channel < 4; ++channel) {
        QTRY_VERIFY_WITH_TIMEOUT(players.at(channel)->completed() ||
                                     players.at(channel)->position() > shownAt.at(channel) + 1000ms,
                                 patience);
    }
    for (std::size_t channel = 1; channel < 4; ++channel)
        stage.surface(channel)->show();

    std::vector<QCoro::Task<>> seeks;
    for (const auto &player : players)
        seeks.push_back(player->seek(2000ms));
    awaitAll(std::move(seeks));

    std::vector<QCoro::Task<>> disposals;
    for (const auto &player : players)
        disposals.push_back(player->dispose());
    awaitAll(std::move(disposals));
}

void TestMpvPlayer::leavesAPlayerForTheExit()
{
    lastStage = std::make_unique<Stage>(*backend);
    lastPlayer = lastStage->add(optionsFor({QStringLiteral("file")}));
    QTRY_VERIFY_WITH_TIMEOUT(lastStage->surfacesReady(), patience);
    await(lastPlayer->open(clipUrl(QStringLiteral("ch1_video_part2.mp4")), {}));
    await(lastPlayer->play());
    QTRY_VERIFY_WITH_TIMEOUT(lastPlayer->position() > 200ms, patience);
}

QTEST_MAIN(TestMpvPlayer)
#include "test_mpv_player.moc"
