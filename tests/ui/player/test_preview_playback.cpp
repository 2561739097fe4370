// The preview's playback core against the fake video engine: how players are made and opened, keeping the channels
// in step, segment after segment, failures turned into one short text, and releasing and closing in order.
#include "core/errors.h"
#include "preview/encrypted_preview_session.h"
#include "preview/plain_preview_session.h"
#include "support/coro_wait.h"
#include "support/encrypted_capture.h"
#include "support/fake_players.h"
#include "ui/player/preview_playback.h"

#include <QCoroFuture>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPointer>
#include <QPromise>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <chrono>
#include <initializer_list>
#include <memory>

using namespace ondrel;
using namespace ondrel::testing;
using namespace std::chrono_literals;
using Milliseconds = std::chrono::milliseconds;

namespace {

// Lets a task run on and tells when it has ended, whatever its outcome.
QCoro::Task<> noteEnd(QCoro::Task<> task, std::shared_ptr<bool> ended)
{
    try {
        co_await task;
    } catch (...) {
    }
    *ended = true;
}

// QCoro tasks start at once, so the task has already run to its first suspension when this
// returns; tests rely on that to check what a call did immediately. The wrapper task is dropped on
// purpose: its coroutine goes on by itself and sets the flag when the task ends.
std::shared_ptr<bool> runOn(QCoro::Task<> task)
{
    // The flag is shared because the detached coroutine may finish after the caller has left its
    // scope.
    auto ended = std::make_shared<bool>(false);
    noteEnd(std::move(task), ended);
    return ended;
}

// Short waits for tests; the decoder's second look stays long enough to act on what the first one did.
PreviewPlayback::TimeLimits quickLimits()
{
    // The picture limit is generous because it should never be reached in ordinary tests. The
    // spacing of corrections keeps its default, which the test of that spacing relies on. Tests
    // that need another limit change their own copy.
    PreviewPlayback::TimeLimits limits;
    limits.picture = 5000ms;
    limits.stall = 30ms;
    limits.softwareStall = 400ms;
    return limits;
}

// Lets deferred deletions and watcher notifications of released players run.
void drain()
{
    // Processing events can leave deferred deletions in the queue when no event loop is running,
    // so they are sent explicitly. A deletion or a resumed coroutine may post further work, hence
    // several rounds instead of one.
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// Judged from the player's call log, which only grows: once the switch has been made, this stays
// true for that player. A new segment has new players and so starts with false again.
bool hasSoftwareDecoding(const FakePlayer &player)
{
    return player.calls().contains(QStringLiteral("set hwdec=no"));
}

// Lists of literal texts, for the tables.
QStringList strings(std::initializer_list<const char *> items)
{
    QStringList list;
    for (const char *item : items)
        list << QString::fromUtf8(item);
    return list;
}

// Take the size of the call log before the action under test and pass it as `from`; the long run
// of calls made while opening is then left out of the comparison.
QStringList callsSince(const FakePlayer &player, qsizetype from)
{
    return player.calls().mid(from);
}

// A session whose preparation of the next segment is scripted; it has two channels (0 and 1) per segment.
class ScriptedSession final : public VideoPreviewSession
{
public:
    // Segment numbers start at 1 while list indices and file names start at 0: a count of 3 gives
    // the numbers 1 to 3, with a0 and b0 in the first segment and a2 and b2 in the last.
    explicit ScriptedSession(int count)
    {
        for (int i = 0; i < count; ++i)
            list.append(PreviewSegment{i + 1, {{0, QStringLiteral("a%1").arg(i)}, {1, QStringLiteral("b%1").arg(i)}}});
    }

    const QList<PreviewSegment> &segments() const override { return list; }
    QString url(const QString &fileReference) const override
    {
        return QStringLiteral("file:///capture/") + fileReference;
    }
    QCoro::Task<> prepare(int index) override
    {
        // Recorded before the failure or the wait, so a test sees that preparation was asked for
        // even when it fails or never gets any further.
        prepared.append(index);
        if (failPrepare) throw FormatError(QStringLiteral("下一段认证失败"));
        // Ready by default, so preparation ends straight away. A test that wants a slow one puts
        // an unfinished future here before opening a segment.
        co_await holdPrepare;
    }
    QFuture<void> close() override
    {
        // Takes effect at once, and the future handed back is already finished. The promise has to
        // be finished before it goes out of scope, since a QPromise destroyed earlier cancels its
        // future.
        closed = true;
        QPromise<void> done;
        done.start();
        done.finish();
        return done.future();
    }
    bool isClosed() const override { return closed; }

    QList<int> prepared;
    bool failPrepare = false;
    QFuture<void> holdPrepare = QtFuture::makeReadyFuture();

private:
    QList<PreviewSegment> list;
    bool closed = false;
};

// A playback core over the fake engine, closed and drained when the test leaves.
class Harness final
{
public:
    // Members are initialised in the order of their declaration, so the backend, the language flag
    // and the session exist before the playback core that uses them. The argument has been moved
    // from by then, which is why the core gets the member. The language is read through the lambda
    // at each call, so a test may set `chinese` after construction.
    explicit Harness(std::shared_ptr<VideoPreviewSession> previewSession,
                     const PreviewPlayback::TimeLimits &limits = quickLimits())
        : session(std::move(previewSession)),
          playback(std::make_unique<PreviewPlayback>(session, backend, [this] { return chinese; }))
    {
        playback->setTimeLimits(limits);
    }
    // The order matters: the close is awaited while backend and session still exist, then the core
    // goes, then its deferred deletions run before the backend is destroyed. This also happens
    // when a failed check returns early from a test. Exceptions are swallowed because one leaving
    // a destructor would end the program.
    ~Harness()
    {
        try {
            await(playback->_close());
        } catch (...) {
        }
        playback.reset();
        drain();
    }
    // The language lambda captures `this`, so a copy would hold a core that reads the flag of
    // another harness.
    Harness(const Harness &) = delete;
    Harness &operator=(const Harness &) = delete;

    // Returns once the opening has ended, for better or worse. A segment that cannot be opened
    // shows in the core's failure text and not as an exception, so tests look there afterwards.
    void open(int index, bool autoplay = true) { await(playback->_openPart(index, autoplay)); }

    // The fake player of a channel of the open segment (players are made in ascending key order).
    FakePlayer &player(int key) const
    {
        const QList<int> keys = session->segments().at(playback->currentPart()).channels.keys();
        const auto &made = backend.players();
        // Counts back from the end, as the backend also keeps the players of earlier segments.
        // With four players made and the keys 0 and 2 open, key 2 gives 4 - 2 + 1 = 3, the last
        // one. This holds only if the open segment made a player for each key. A key the segment
        // lacks has index -1 and would reach an earlier segment's player or throw.
        const auto at =
            made.size() - static_cast<std::size_t>(keys.size()) + static_cast<std::size_t>(keys.indexOf(key));
        return *made.at(at);
    }

    FakePlayerBackend backend;
    bool chinese = true;
    std::shared_ptr<VideoPreviewSession> session;
    std::unique_ptr<PreviewPlayback> playback;
};

} // namespace

// Qt Test runs each private slot as a test, once per row where a slot of the same name ending in
// _data supplies a table. The helpers above the slots are ordinary methods, so they are not run.
// Each test builds its own harness; only the scratch folder and its counter are shared.
class TestPreviewPlayback : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir scratch;
    // Counted up before use, so each capture gets a folder of its own and no session finds the
    // files of an earlier test.
    int folders = 0;

    QString newFolder()
    {
        const QString folder = scratch.filePath(QStringLiteral("capture%1").arg(++folders));
        QDir().mkpath(folder);
        return folder;
    }

    // Empty files named like a capture's channel videos: `segments` parts of the channels `keys`.
    std::shared_ptr<PlainPreviewSession> plainSession(const QList<int> &keys, int segments = 1)
    {
        const QString folder = newFolder();
        for (int part = 1; part <= segments; ++part)
            for (const int key : keys) {
                // The keys {0, 1} with two segments give four files, from ch0_video_part1.mp4 to
                // ch1_video_part2.mp4. They can stay empty because the fake players decode
                // nothing. Each file is closed when its loop round ends, before the session reads
                // the folder.
                QFile file(QDir(folder).filePath(QStringLiteral("ch%1_video_part%2.mp4").arg(key).arg(part)));
                if (!file.open(QIODevice::WriteOnly)) return nullptr;
            }
        return await(PlainPreviewSession::open(folder));
    }

    // An encrypted capture of the channels `keys`, opened with its own content key or a wrong one.
    std::shared_ptr<EncryptedPreviewSession> encryptedSession(const QList<int> &keys, int segments = 1,
                                                              bool rightKey = true)
    {
        QMap<QString, QByteArray> files;
        for (int part = 1; part <= segments; ++part)
            for (const int key : keys)
                files.insert(QStringLiteral("ch%1_video_part%2.enc").arg(key).arg(part),
                             fillerBytes(5000, static_cast<quint32>(10 * part + key)));
        const auto capture = writeEncryptedCapture(newFolder(), files);
        // A wrong key does not keep the session from opening; it shows only when blocks are read.
        // The test of a failed server read depends on this.
        const QByteArray key = rightKey ? capture.contentKey : randomContentKey();
        return await(EncryptedPreviewSession::openWithTaskKey(capture.folder, QString::fromLatin1(key.toBase64())));
    }

    std::shared_ptr<VideoPreviewSession> session(bool encrypted, const QList<int> &keys, int segments = 1)
    {
        if (encrypted) return encryptedSession(keys, segments);
        return plainSession(keys, segments);
    }

private Q_SLOTS:
    // When this check fails, Qt Test runs none of the other tests, so they need not ask whether
    // the scratch folder exists.
    void initTestCase() { QVERIFY(scratch.isValid()); }

    void playersAreMemoryOnlyAndMutedBeforeOpening_data()
    {
        QTest::addColumn<bool>("encrypted");
        QTest::newRow("plain files") << false;
        QTest::newRow("encrypted over loopback") << true;
    }
    void playersAreMemoryOnlyAndMutedBeforeOpening()
    {
        QFETCH(bool, encrypted);
        Harness h(session(encrypted, {0, 1, 2, 3}));
        QVERIFY(h.session);
        QSignalSpy changes(h.playback.get(), &PreviewPlayback::changed);
        h.open(0);

        // The engine is initialised once for the whole segment, not once for each of its four
        // players.
        QCOMPARE(h.backend.initialised, 1);
        QCOMPARE(h.backend.players().size(), std::size_t(4));
        const auto *encryptedSession = dynamic_cast<const EncryptedPreviewSession *>(h.session.get());
        const PreviewSegment &segment = h.session->segments().at(0);
        for (int key = 0; key < 4; ++key) {
            const FakePlayer &player = h.player(key);
            QCOMPARE(player.options().demuxerMaxBytes, qint64(4194304));
            QCOMPARE(player.options().logLevel, QStringLiteral("error"));
            // Each player may use only what its own source needs: HTTP over TCP for the loopback
            // server, or plain files. A player for files could not reach the network, nor one for
            // the server a file.
            QCOMPARE(player.options().allowedProtocols, encrypted ? strings({"http", "tcp"}) : strings({"file"}));
            const QString url = h.session->url(segment.channels.value(key));
            // The whole log is compared, so one extra call or a changed order fails the test. The
            // properties, the volume and the rate must come before the open, or the engine could
            // already cache on disk or make a sound. Play comes last.
            QCOMPARE(player.calls(),
                     strings({"set cache-on-disk=no", "set demuxer-max-back-bytes=0", "set save-position-on-quit=no",
                              "set resume-playback=no", "set network-timeout=30", "volume 0", "rate 1"})
                         << QStringLiteral("open ") + url << QStringLiteral("play"));
            // The session's authorization travels as a request header and not in the URL; plain
            // files get no headers at all.
            const HttpHeaders headers =
                encrypted ? HttpHeaders{{"Authorization", encryptedSession->authorization().toUtf8()}} : HttpHeaders{};
            QCOMPARE(player.openedHeaders(), headers);
            QVERIFY(h.playback->surface(key));
        }
        QVERIFY(!h.playback->opening());
        QVERIFY(h.playback->playing());
        QCOMPARE(h.playback->readyChannels(), 4);
        QCOMPARE(h.playback->channelCount(), 4);
        // Four seconds is the length the fake player reports by default. It is also filed under
        // the segment's index, where the sensor cursor later finds it.
        QCOMPARE(h.playback->duration(), 4000ms);
        QCOMPARE(h.playback->partDurations().value(0), 4000ms);
        QVERIFY(!h.playback->failure());
        QVERIFY(changes.count() > 0);
    }

    void aSegmentThatCannotBeOpenedFails_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("chinese");
        QTest::addColumn<QString>("text");
        const QString zh = QStringLiteral("无法播放此分段，请检查文件是否完整");
        QTest::newRow("cache read back as yes") << "read-back" << true << zh;
        QTest::newRow("player cannot be made") << "create" << true << zh;
        QTest::newRow("property refused") << "property" << true << zh;
        QTest::newRow("volume refused") << "volume" << true << zh;
        QTest::newRow("open fails") << "open" << false << "Unable to play this segment. Check source files.";
        QTest::newRow("no picture in time") << "picture" << true << zh;
    }
    void aSegmentThatCannotBeOpenedFails()
    {
        QFETCH(QString, fault);
        QFETCH(bool, chinese);
        QFETCH(QString, text);
        PreviewPlayback::TimeLimits limits = quickLimits();
        // Keeps the row without a picture short; the other rows fail before this limit matters.
        limits.picture = 50ms;
        Harness h(plainSession({0, 1}), limits);
        h.chinese = chinese;
        h.backend.failCreate = fault == QStringLiteral("create");
        // Faults are planted as each player is made, because opening uses the player straight
        // afterwards and leaves the test no later chance. An invalid size stands for a video whose
        // picture never arrives.
        h.backend.onCreate = [&fault](FakePlayer &player) {
            if (fault == QStringLiteral("read-back")) player.cacheOnDiskReadBack = QStringLiteral("yes");
            if (fault == QStringLiteral("picture")) player.sizeOnOpen = QSize();
            if (fault == QStringLiteral("property") || fault == QStringLiteral("volume") ||
                fault == QStringLiteral("open"))
                player.failing.insert(fault);
        };
        h.open(0);

        // Each cause leads to the same sentence in the chosen language, so nothing about the
        // engine or the property that refused gets onto the screen.
        QCOMPARE(h.playback->failure(), std::optional<QString>(text));
        QVERIFY(!h.playback->opening());
        QVERIFY(!h.playback->playing());
        QVERIFY(!h.playback->hasPlayer(0) && !h.playback->hasPlayer(1));
        for (const auto &player : h.backend.players()) {
            QVERIFY(player->isDisposed());
            // Play comes only after all channels are ready, so one failing channel means that none
            // of them ever starts.
            QVERIFY(!player->calls().contains(QStringLiteral("play")));
        }
        if (fault == QStringLiteral("read-back")) {
            // Nothing is set or opened on a player that would cache on disk.
            QCOMPARE(h.backend.players().size(), std::size_t(1));
            QCOMPARE(h.backend.players().front()->calls(), strings({"set cache-on-disk=no", "dispose"}));
        }
        // A failed segment refuses to play until another one is opened.
        await(h.playback->_setPlaying(true));
        QVERIFY(!h.playback->playing());
    }

    void theLeaderIsTheSmallestKey()
    {
        // The keys are given out of order to show that neither the leader nor the order of making
        // players depends on the order of the list.
        Harness h(plainSession({3, 1}));
        int made = 0;
        // The first player made is the leader's.
        h.backend.onCreate = [&made](FakePlayer &player) {
            if (made++ == 0) player.sizeOnOpen = QSize(640, 360);
        };
        h.open(0);
        QCOMPARE(h.playback->leaderKey(), 1);
        QCOMPARE(h.playback->channelCount(), 2);

        // Only the leader's reports move the clock on the screen: the follower's 2000 ms leave it
        // at 0, the leader's 1500 ms are taken over. The same goes for the duration.
        h.player(3).reportPosition(2000ms);
        QCOMPARE(h.playback->position(), 0ms);
        h.player(1).reportPosition(1500ms);
        QCOMPARE(h.playback->position(), 1500ms);
        h.player(1).reportDuration(3900ms);
        QCOMPARE(h.playback->duration(), 3900ms);
        QCOMPARE(h.playback->partDurations().value(0), 3900ms);

        QCOMPARE(h.playback->_videoAspectRatio(1), 640.0 / 360.0);
        // Without a player for the key there is no size to go by, so 4:3 is used. The same
        // fallback must catch a height of 0, where the division would give no usable ratio.
        QCOMPARE(h.playback->_videoAspectRatio(0), 4.0 / 3.0);
        h.player(3).reportVideoSize(QSize(640, 0));
        QCOMPARE(h.playback->_videoAspectRatio(3), 4.0 / 3.0);
    }

    void followersFarFromTheLeaderAreSought_data()
    {
        QTest::addColumn<qint64>("followerAt");
        QTest::addColumn<bool>("buffering");
        QTest::addColumn<bool>("playing");
        QTest::addColumn<bool>("sought");
        // The limit is inclusive. With the leader at 10000 ms a follower at 9650 is exactly 350 ms
        // off and is left alone, while 9649 is 351 ms off and is sought. The same holds in the
        // other direction, at 10350 and 10351.
        QTest::newRow("350 ms behind") << qint64(9650) << false << true << false;
        QTest::newRow("350 ms ahead") << qint64(10350) << false << true << false;
        QTest::newRow("351 ms behind") << qint64(9649) << false << true << true;
        QTest::newRow("351 ms ahead") << qint64(10351) << false << true << true;
        QTest::newRow("far off but buffering") << qint64(2000) << true << true << false;
        QTest::newRow("far off but paused") << qint64(2000) << false << false << false;
    }
    void followersFarFromTheLeaderAreSought()
    {
        QFETCH(qint64, followerAt);
        QFETCH(bool, buffering);
        QFETCH(bool, playing);
        QFETCH(bool, sought);
        Harness h(plainSession({0, 1, 2}));
        h.open(0, playing);
        FakePlayer &leader = h.player(0);
        FakePlayer &follower = h.player(1);
        FakePlayer &inStep = h.player(2);
        // Followers report first because the comparison is made when the leader reports, using the
        // positions known by then. The third channel is 100 ms ahead and shows that a correction
        // touches only the channel that needs it.
        follower.reportPosition(Milliseconds(followerAt));
        inStep.reportPosition(10100ms);
        if (buffering) follower.reportBuffering(true);
        QCOMPARE(h.playback->bufferingChannels(), buffering ? QSet<int>{1} : QSet<int>{});

        leader.reportPosition(10000ms);
        // The follower is brought to the leader's position, never the leader to a follower's.
        QCOMPARE(follower.calls().contains(QStringLiteral("seek 10000")), sought);
        QVERIFY(!inStep.calls().contains(QStringLiteral("seek 10000")));
        QVERIFY(!leader.calls().contains(QStringLiteral("seek 10000")));
        if (buffering) {
            // Once the channel has caught up with its data, the next report corrects it.
            follower.reportBuffering(false);
            QVERIFY(h.playback->bufferingChannels().isEmpty());
            leader.reportPosition(10000ms);
            QVERIFY(follower.calls().contains(QStringLiteral("seek 10000")));
        }
    }

    void followersAreCorrectedAtMostOncePerSpacing()
    {
        Harness h(plainSession({0, 1}));
        h.open(0);
        FakePlayer &leader = h.player(0);
        FakePlayer &follower = h.player(1);
        // The follower is 2000 ms off when the leader reports, so the first correction comes at
        // once.
        follower.reportPosition(0ms);
        leader.reportPosition(2000ms);
        QCOMPARE(follower.calls().count(QStringLiteral("seek 2000")), 1);

        // Straight after a correction the follower drifts off again: left alone for now.
        follower.reportPosition(0ms);
        leader.reportPosition(2100ms);
        QVERIFY(!follower.calls().contains(QStringLiteral("seek 2100")));

        PreviewPlayback::TimeLimits limits = quickLimits();
        limits.syncSpacing = 0ms;
        h.playback->setTimeLimits(limits);
        // The leader reports again at each poll, since only its report sets off a comparison. The
        // doubled parentheses keep the comma expression together as one macro argument.
        QTRY_VERIFY((leader.reportPosition(2200ms), follower.calls().contains(QStringLiteral("seek 2200"))));
    }

    void theEndOfASegment_data()
    {
        QTest::addColumn<int>("segment");
        QTest::addColumn<bool>("continuous");
        QTest::addColumn<bool>("goesOn");
        QTest::newRow("continuous, a segment follows") << 0 << true << true;
        QTest::newRow("not continuous") << 0 << false << false;
        QTest::newRow("continuous, the last segment") << 1 << true << false;
    }
    void theEndOfASegment()
    {
        QFETCH(int, segment);
        QFETCH(bool, continuous);
        QFETCH(bool, goesOn);
        Harness h(plainSession({0, 1}, 2));
        h.playback->setContinuous(continuous);
        h.open(segment);
        const std::size_t made = h.backend.players().size();
        FakePlayer &leader = h.player(0);
        FakePlayer &follower = h.player(1);

        // The leader's end alone ends the segment; the follower has reported nothing and is still
        // playing.
        leader.reportCompleted();
        if (goesOn) {
            QTRY_COMPARE(h.playback->currentPart(), segment + 1);
            QTRY_VERIFY(!h.playback->opening());
            QVERIFY(h.playback->playing());
            QCOMPARE(h.backend.players().size(), made + 2);
            // The two references taken before still mean the old players, while the harness now
            // finds those of the new segment. Both pairs are needed to see the old ones released
            // and the new ones started.
            QVERIFY(h.player(0).isPlaying() && h.player(1).isPlaying());
            QVERIFY(leader.isDisposed() && follower.isDisposed());
        } else {
            // Without a following segment, or without continuous playback, the players are paused
            // but kept, and no new ones are made.
            QTRY_VERIFY(!h.playback->playing());
            QCOMPARE(h.playback->currentPart(), segment);
            QCOMPARE(h.backend.players().size(), made);
            QVERIFY(!follower.isPlaying());
            QVERIFY(!follower.isDisposed());
        }
        QVERIFY(!h.playback->failure());
    }

    void theNextSegmentIsReadiedWithoutWaiting_data()
    {
        QTest::addColumn<int>("segment");
        QTest::addColumn<QString>("preparation");
        QTest::addColumn<QList<int>>("prepared");
        // With three segments, opening index 0 asks for index 1 only. Opening index 2 asks for
        // nothing, as no segment follows.
        QTest::newRow("slow") << 0 << "hold" << QList<int>{1};
        QTest::newRow("failing") << 0 << "fail" << QList<int>{1};
        QTest::newRow("last segment") << 2 << "hold" << QList<int>{};
    }
    void theNextSegmentIsReadiedWithoutWaiting()
    {
        QFETCH(int, segment);
        QFETCH(QString, preparation);
        QFETCH(QList<int>, prepared);
        auto scripted = std::make_shared<ScriptedSession>(3);
        QPromise<void> held;
        held.start();
        scripted->holdPrepare = held.future();
        scripted->failPrepare = preparation == QStringLiteral("fail");
        {
            // The harness has its own block so that the playback core is closed and destroyed
            // while the preparation is still held.
            Harness h(scripted);
            h.open(segment);
            QCOMPARE(scripted->prepared, prepared);
            QVERIFY(!h.playback->opening());
            QVERIFY(h.playback->playing());
            drain();
            // A next segment that cannot be prepared is no failure of the one on screen, so its
            // error text must not show up here.
            QVERIFY(!h.playback->failure());
        }
        // Only now does the held preparation run on, with the core already gone. It must not touch
        // the core; the session is still there because the test owns a share of it.
        held.finish();
        drain();
    }

    void readFailuresNameTheChannel_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("chinese");
        QTest::addColumn<QString>("text");
        // The number shown is not the key plus one: key 0 appears as channel 3 and key 2 as
        // channel 1, and other tests here show key 1 as channel 2. Keep the expected texts in line
        // with that mapping when adding rows.
        QTest::newRow("authentication") << 0 << "authentication_failed" << true
                                        << "通道 3: 加密数据认证失败，文件可能损坏或任务密钥不匹配";
        QTest::newRow("changed, English")
            << 2 << "source_changed" << false << "Channel 1: Source changed or was truncated during preview.";
        QTest::newRow("unavailable") << 2 << "source_unavailable" << true
                                     << "通道 1: 无法读取源文件，请重新选择目录授权";
        // A code without a text of its own gets the one for an unavailable source, so the code
        // itself never reaches the screen.
        QTest::newRow("an unknown code") << 0 << "disk_on_fire" << false
                                         << "Channel 3: Cannot read source. Choose the folder again to grant access.";
        // -1: channel 0's file of the next segment.
        QTest::newRow("a file of another segment") << -1 << "authentication_failed" << true << QString();
    }
    void readFailuresNameTheChannel()
    {
        QFETCH(int, key);
        QFETCH(QString, code);
        QFETCH(bool, chinese);
        QFETCH(QString, text);
        const auto encrypted = encryptedSession({0, 2}, 2);
        QVERIFY(encrypted);
        const QString file =
            key < 0 ? encrypted->segments().at(1).channels.value(0) : encrypted->segments().at(0).channels.value(key);
        Harness h(encrypted);
        h.chinese = chinese;
        h.open(0);
        QVERIFY(h.playback->playing());

        // The core reacts while the signal is being emitted, which is why the checks follow
        // without any waiting.
        Q_EMIT encrypted->failures(PreviewReadFailure{file, code});
        if (text.isEmpty()) {
            QVERIFY(!h.playback->failure());
            QVERIFY(h.playback->playing());
            return;
        }
        QCOMPARE(h.playback->failure(), std::optional<QString>(text));
        QVERIFY(!h.playback->playing());
        // One unreadable file stops all channels, not just its own.
        QVERIFY(!h.player(0).isPlaying() && !h.player(2).isPlaying());

        // Only the first failure of a segment is shown; the next segment starts clean and hears its own files only.
        Q_EMIT encrypted->failures(PreviewReadFailure{file, QStringLiteral("source_changed")});
        QCOMPARE(h.playback->failure(), std::optional<QString>(text));
        h.open(1);
        QVERIFY(!h.playback->failure());
        Q_EMIT encrypted->failures(PreviewReadFailure{file, code});
        QVERIFY(!h.playback->failure());
    }

    void aFailedReadOfTheServerReachesTheScreen()
    {
        // With a wrong key every block fails its tag: the server cuts the response and reports the file.
        const auto encrypted = encryptedSession({0, 1}, 1, false);
        QVERIFY(encrypted);
        Harness h(encrypted);
        h.open(0);
        const FakePlayer &player = h.player(1);

        QNetworkAccessManager network;
        network.setProxy(QNetworkProxy::NoProxy);
        // The fake player only records its URL and headers, so the test sends the request a real
        // engine would. It needs the recorded headers, because they carry the session's
        // authorization. No proxy may step in between, as the server listens on the loopback
        // address.
        QNetworkRequest request{QUrl(player.openedUrl())};
        for (const auto &[name, value] : player.openedHeaders())
            request.setRawHeader(name, value);
        QNetworkReply *reply = network.get(request);
        QTRY_VERIFY(reply->isFinished());
        reply->deleteLater();
        // The server's report can arrive after the reply has finished, so the text is waited for.
        QTRY_COMPARE(h.playback->failure(),
                     std::optional<QString>(QStringLiteral("通道 2: 加密数据认证失败，文件可能损坏或任务密钥不匹配")));
    }

    void redactMasksStreamsTokensAndLineBreaks_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("authorization");
        QTest::addColumn<QString>("cleaned");
        QTest::newRow("loopback URL with its path")
            << "Failed to open http://127.0.0.1:41234/3?part=1 (Connection refused)" << QString()
            << "Failed to open [local stream] (Connection refused)";
        // Masking runs to the next white space, so the colon after mp4 disappears together with
        // the URL.
        QTest::newRow("https up to the next space")
            << "tls: https://example.test/a/b.mp4: bad record" << QString() << "tls: [local stream] bad record";
        // The complete value is replaced as one piece, scheme included; otherwise the word Bearer
        // would be left standing in front of the mask. The next row shows that the token is also
        // masked when it appears alone.
        QTest::newRow("the bearer value") << "header Authorization: Bearer abc123 rejected"
                                          << "Bearer abc123"
                                          << "header Authorization: [redacted] rejected";
        QTest::newRow("the token without its scheme") << "token abc123 not accepted"
                                                      << "Bearer abc123"
                                                      << "token [redacted] not accepted";
        QTest::newRow("line breaks become one space")
            << "first\r\n\nsecond\rthird" << QString() << "first second third";
        QTest::newRow("trimmed") << "  \n  decoder gave up \r\n" << QString() << "decoder gave up";
        // The two spaces stay: only line breaks are folded, not runs of ordinary spaces.
        QTest::newRow("no authorization to mask") << "Bearer  stays" << QString() << "Bearer  stays";
    }
    void redactMasksStreamsTokensAndLineBreaks()
    {
        QFETCH(QString, message);
        QFETCH(QString, authorization);
        QFETCH(QString, cleaned);
        QCOMPARE(PreviewPlayback::redact(message, authorization), cleaned);
    }

    void aStuckChannelSwitchesToSoftwareThenFails_data()
    {
        QTest::addColumn<bool>("encrypted");
        QTest::addColumn<bool>("chinese");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("text");
        QTest::newRow("engine text") << false << true << "Failed to decode frame"
                                     << "通道 2 无法播放: Failed to decode frame";
        QTest::newRow("stream URL and line break")
            << false << false << "Cannot open http://127.0.0.1:40000/3\r\nretrying"
            << "Channel 2 cannot play: Cannot open [local stream] retrying";
        // The placeholder is filled in by the test once the session exists, since its
        // authorization is not known when the table is built.
        QTest::newRow("the session's token") << true << false << "Authorization: %1 refused"
                                             << "Channel 2 cannot play: Authorization: [redacted] refused";
        // The engine's text is cut to 240 characters, and the channel prefix is not counted: of
        // 300 letters, 240 remain behind it.
        QTest::newRow("long") << false << true << QString(300, QLatin1Char('x'))
                              << QStringLiteral("通道 2 无法播放: ") + QString(240, QLatin1Char('x'));
        // A message of nothing but line breaks is empty after cleaning, so a fixed text takes its
        // place and the sentence never ends after the colon.
        QTest::newRow("nothing left after cleaning") << false << false << "\r\n"
                                                     << "Channel 2 cannot play: Video decoder failed";
    }
    void aStuckChannelSwitchesToSoftwareThenFails()
    {
        QFETCH(bool, encrypted);
        QFETCH(bool, chinese);
        QFETCH(QString, message);
        QFETCH(QString, text);
        Harness h(session(encrypted, {0, 1}));
        QVERIFY(h.session);
        h.chinese = chinese;
        h.open(0);
        if (encrypted) message = message.arg(dynamic_cast<const EncryptedPreviewSession &>(*h.session).authorization());
        FakePlayer &stuck = h.player(1);
        // The two channels are 200 ms apart, within the 350 ms allowed, so no correction adds a
        // seek to the log compared below.
        stuck.reportPosition(1000ms);
        h.player(0).reportPosition(1200ms);
        const qsizetype before = stuck.calls().size();

        stuck.reportError(message);
        QTRY_VERIFY(hasSoftwareDecoding(stuck));
        // Back to where the screen stands, and on with the others.
        QCOMPARE(callsSince(stuck, before), strings({"set hwdec=no", "seek 1200", "play"}));
        QVERIFY(!h.playback->failure());

        QTRY_COMPARE(h.playback->failure(), std::optional<QString>(text));
        QVERIFY(!h.playback->playing());
        QVERIFY(!stuck.isPlaying() && !h.player(0).isPlaying());
        QCOMPARE(stuck.calls().count(QStringLiteral("set hwdec=no")), 1);
    }

    void aStallCheckLetsAMovingOrIdleChannelBe_data()
    {
        QTest::addColumn<int>("look");
        QTest::addColumn<QString>("condition");
        QTest::addColumn<bool>("acts");
        // A channel counts as moving only when it has advanced by more than 100 ms since the check
        // began: 101 ms is enough, 100 ms is not. Both looks use the same limit.
        QTest::newRow("first look, moved 101 ms") << 1 << "advance 101" << false;
        QTest::newRow("first look, moved only 100 ms") << 1 << "advance 100" << true;
        QTest::newRow("first look, at its end") << 1 << "complete" << false;
        QTest::newRow("first look, paused") << 1 << "pause" << false;
        QTest::newRow("second look, moved 101 ms") << 2 << "advance 101" << false;
        QTest::newRow("second look, moved only 100 ms") << 2 << "advance 100" << true;
        QTest::newRow("second look, at its end") << 2 << "complete" << false;
        QTest::newRow("second look, paused") << 2 << "pause" << false;
    }
    void aStallCheckLetsAMovingOrIdleChannelBe()
    {
        QFETCH(int, look);
        QFETCH(QString, condition);
        QFETCH(bool, acts);
        const PreviewPlayback::TimeLimits limits = quickLimits();
        Harness h(plainSession({0, 1}), limits);
        h.open(0);
        FakePlayer &channel = h.player(1);
        channel.reportError(QStringLiteral("hardware decoder lost"));
        // The second look starts with the switch to software, so the condition must be set after
        // the switch and before the 400 ms are over.
        if (look == 2) QVERIFY(QTest::qWaitFor([&] { return hasSoftwareDecoding(channel); }));

        if (condition.startsWith(QStringLiteral("advance")))
            channel.reportPosition(channel.position() + Milliseconds(condition.section(QLatin1Char(' '), 1).toInt()));
        else if (condition == QStringLiteral("complete"))
            channel.reportCompleted();
        else
            await(h.playback->_setPlaying(false));

        // What acting means depends on the look: the first one switches the channel to software
        // decoding, the second one reports a failure.
        const auto acted = [&] { return look == 1 ? hasSoftwareDecoding(channel) : h.playback->failure().has_value(); };
        if (acts) {
            QTRY_VERIFY(acted());
        } else {
            // That something does not happen cannot be polled for, so the test waits three times
            // the limit, 90 ms or 1200 ms, before checking.
            QTest::qWait(static_cast<int>((look == 1 ? limits.stall : limits.softwareStall).count()) * 3);
            QVERIFY(!acted());
        }
        if (look == 1) QVERIFY(!h.playback->failure());
    }

    void softwareDecodingIsTriedOncePerSegment()
    {
        Harness h(plainSession({0, 1}));
        h.open(0);
        FakePlayer &channel = h.player(1);
        channel.reportError(QStringLiteral("first"));
        QVERIFY(QTest::qWaitFor([&] { return hasSoftwareDecoding(channel); }));
        // It plays again in software, so the second look lets it be.
        channel.reportPosition(channel.position() + 500ms);

        // Messages wait until no check is pending; the next stall fails at once.
        QTRY_VERIFY((channel.reportError(QStringLiteral("second")), h.playback->failure().has_value()));
        QCOMPARE(h.playback->failure(), std::optional<QString>(QStringLiteral("通道 2 无法播放: second")));
        QCOMPARE(channel.calls().count(QStringLiteral("set hwdec=no")), 1);

        // A new segment starts with hardware decoding on every channel again.
        h.open(0);
        QVERIFY(!h.playback->failure());
        FakePlayer &again = h.player(1);
        // The backend keeps the released players, so a new one cannot have got an old address and
        // the comparison means something.
        QVERIFY(&again != &channel);
        again.reportError(QStringLiteral("third"));
        QTRY_VERIFY(hasSoftwareDecoding(again));
    }

    void seekingMovesEveryChannel_data()
    {
        QTest::addColumn<bool>("playing");
        QTest::addColumn<bool>("seekFails");
        QTest::addColumn<QStringList>("calls");
        // All channels are paused before the seek, so none runs on from its old place while
        // another is still seeking. Play follows only if the preview was playing.
        QTest::newRow("while playing") << true << false << strings({"pause", "seek 2500", "play", "play"});
        QTest::newRow("while paused") << false << false << strings({"pause", "seek 2500"});
        QTest::newRow("a channel refuses") << true << true << strings({"pause", "seek 2500", "pause"});
    }
    void seekingMovesEveryChannel()
    {
        QFETCH(bool, playing);
        QFETCH(bool, seekFails);
        QFETCH(QStringList, calls);
        Harness h(plainSession({0, 1}));
        h.open(0, playing);
        FakePlayer &leader = h.player(0);
        FakePlayer &follower = h.player(1);
        // Only the follower refuses, yet the log compared is the leader's: it did seek, and is
        // then paused again so that the channels do not run on apart.
        if (seekFails) follower.failing.insert(QStringLiteral("seek"));
        const qsizetype before = leader.calls().size();

        await(h.playback->_seek(2500ms));
        QCOMPARE(callsSince(leader, before), calls);
        QVERIFY(!h.playback->seeking());
        if (seekFails) {
            QCOMPARE(h.playback->failure(), std::optional<QString>(QStringLiteral("跳转失败，请重新打开预览")));
            QVERIFY(!h.playback->playing());
            QVERIFY(!leader.isPlaying() && !follower.isPlaying());
        } else {
            QCOMPARE(h.playback->position(), 2500ms);
            QCOMPARE(follower.position(), 2500ms);
            QCOMPARE(h.playback->playing(), playing);
            QCOMPARE(follower.isPlaying(), playing);
            QVERIFY(!h.playback->failure());
        }
    }

    void theRateReachesEveryPlayerAndTheNextSegment()
    {
        Harness h(plainSession({0, 1}, 2));
        h.open(0);
        await(h.playback->_changeRate(1.5));
        QCOMPARE(h.playback->rate(), 1.5);
        QCOMPARE(h.player(0).currentRate(), 1.5);
        QCOMPARE(h.player(1).currentRate(), 1.5);
        h.open(1);
        // The first five entries are the properties, so entries 5 and 6 are the volume and the
        // rate. The chosen rate is thus already set on the new players before they open anything.
        QCOMPARE(h.player(0).calls().mid(5, 2), strings({"volume 0", "rate 1.5"}));
        QCOMPARE(h.player(1).currentRate(), 1.5);
    }

    void controlFailures_data()
    {
        QTest::addColumn<QString>("failing");
        QTest::addColumn<bool>("chinese");
        QTest::addColumn<QString>("text");
        QTest::newRow("play at the start") << "play" << true << "播放控制失败，请重新打开预览";
        QTest::newRow("pause") << "pause" << false << "Playback failed. Reopen the preview.";
        QTest::newRow("rate") << "rate" << true << "倍速调整失败";
        QTest::newRow("rate, English") << "rate" << false << "Rate change failed";
    }
    void controlFailures()
    {
        QFETCH(QString, failing);
        QFETCH(bool, chinese);
        QFETCH(QString, text);
        Harness h(plainSession({0, 1}));
        h.chinese = chinese;
        // Play is first called during the opening, so this fault has to be there when the players
        // are made. The faults for pause and rate are planted afterwards, on the follower only.
        if (failing == QStringLiteral("play"))
            h.backend.onCreate = [](FakePlayer &player) { player.failing.insert(QStringLiteral("play")); };
        h.open(0);
        if (failing == QStringLiteral("pause")) {
            h.player(1).failing.insert(failing);
            await(h.playback->_setPlaying(false));
        } else if (failing == QStringLiteral("rate")) {
            h.player(1).failing.insert(failing);
            await(h.playback->_changeRate(2.0));
        }
        QCOMPARE(h.playback->failure(), std::optional<QString>(text));
        QVERIFY(!h.playback->playing());
        QVERIFY(!h.playback->opening());
        // After a failed control, even a failed rate change, playing is refused until the preview
        // is opened again.
        await(h.playback->_setPlaying(true));
        QVERIFY(!h.playback->playing());
    }

    void anotherSegmentWaitsForTheEarlierRelease()
    {
        Harness h(plainSession({0, 1}, 2));
        h.open(0);
        FakePlayer &oldLeader = h.player(0);
        FakePlayer &oldFollower = h.player(1);
        const QPointer<QWidget> oldSurface = h.playback->surface(0);
        QVERIFY(oldSurface);
        QPromise<void> slowRelease;
        slowRelease.start();
        // Both old players wait on one gate, so a single finish releases them together and the
        // test decides when.
        oldLeader.disposeGate = slowRelease.future();
        oldFollower.disposeGate = slowRelease.future();

        const auto second = runOn(h.playback->_openPart(1, true));
        QVERIFY(oldLeader.calls().contains(QStringLiteral("dispose")));
        QVERIFY(!oldLeader.isDisposed());
        // The picture surface goes as soon as another segment is chosen, although the release of
        // its player is still held up. QPointer turns null when the widget is destroyed.
        QVERIFY(!oldSurface);
        // A third choice, back to the first segment, waits behind the same release.
        const auto third = runOn(h.playback->_openPart(0, true));
        drain();
        // No new player is made while the old ones are still being released, so at most one
        // segment's players hold resources at a time.
        QCOMPARE(h.backend.players().size(), std::size_t(2));
        QVERIFY(h.playback->opening());
        QVERIFY(!h.playback->hasPlayer(0));

        // The released players still report, but nobody listens any more.
        oldLeader.reportPosition(3000ms);
        QCOMPARE(h.playback->position(), 0ms);

        slowRelease.finish();
        QTRY_VERIFY(*second && *third);
        // Two old players and two for the last choice make four. The second choice was overtaken
        // while it waited, so its task ended without making any.
        QCOMPARE(h.backend.players().size(), std::size_t(4));
        QCOMPARE(h.playback->currentPart(), 0);
        QVERIFY(!h.playback->opening());
        QVERIFY(h.playback->playing());
        QVERIFY(oldLeader.isDisposed() && oldFollower.isDisposed());
        QVERIFY(!h.playback->failure());
    }

    void closingWhileASegmentOpens_data()
    {
        QTest::addColumn<QString>("pending");
        QTest::newRow("waiting for the next frame") << "frame";
        QTest::newRow("waiting for the pictures") << "pictures";
        QTest::newRow("waiting for an earlier release") << "release";
    }
    void closingWhileASegmentOpens()
    {
        QFETCH(QString, pending);
        PreviewPlayback::TimeLimits limits = quickLimits();
        // Far longer than the test waits, so an opening that ends here was ended by the close and
        // not by running out of time.
        limits.picture = 60000ms;
        Harness h(plainSession({0, 1}, 2), limits);
        QPromise<void> gate;
        gate.start();
        std::shared_ptr<bool> opened;
        if (pending == QStringLiteral("frame")) {
            const QFuture<void> frame = gate.future();
            h.playback->setFrameWait([frame] { return whenFinished(frame); });
            opened = runOn(h.playback->_openPart(0, true));
            // The players are made before the frame wait, and their videos are opened only after
            // it; the check for an empty URL further down depends on this.
            QCOMPARE(h.backend.players().size(), std::size_t(2));
        } else if (pending == QStringLiteral("pictures")) {
            h.backend.onCreate = [](FakePlayer &player) { player.sizeOnOpen = QSize(); };
            opened = runOn(h.playback->_openPart(0, true));
            // Eight calls are the five properties, the volume, the rate and the open. Only play is
            // missing, so the last player has been opened and is waiting for its picture.
            QTRY_VERIFY(h.backend.players().size() == 2 && h.backend.players().back()->calls().size() == 8);
        } else {
            h.open(0);
            for (const auto &player : h.backend.players())
                player->disposeGate = gate.future();
            opened = runOn(h.playback->_openPart(1, true));
        }
        QVERIFY(!*opened);
        QVERIFY(h.playback->opening());

        const QFuture<void> closing = h.playback->_close();
        // These effects are there as soon as the call returns, before the future has finished: the
        // core and the session count as closed and the players are out of reach.
        QVERIFY(h.playback->closed());
        QVERIFY(h.session->isClosed());
        QVERIFY(!h.playback->hasPlayer(0) && !h.playback->hasPlayer(1));
        if (pending == QStringLiteral("release")) {
            drain();
            // The close also waits for players of an earlier segment that are still being
            // released, not just for those of the current one.
            QVERIFY(!h.playback->closeFinished());
            QVERIFY(!closing.isFinished());
        }
        gate.finish();
        QTRY_VERIFY(h.playback->closeFinished());
        QTRY_VERIFY(*opened);
        for (const auto &player : h.backend.players()) {
            QVERIFY(player->isDisposed());
            // The opening resumes after the frame and finds the core closed, so it must stop
            // before giving the players a URL.
            if (pending == QStringLiteral("frame")) QVERIFY(player->openedUrl().isEmpty());
        }
        QCOMPARE(h.backend.players().size(), std::size_t(2));
        // An opening cut short by the close ends quietly and is not shown as a failure.
        QVERIFY(!h.playback->failure());
    }

    void closingIsMemoised()
    {
        const auto encrypted = encryptedSession({0, 1});
        QVERIFY(encrypted);
        Harness h(encrypted);
        h.open(0);
        const int generation = h.playback->openGeneration();

        const QFuture<void> first = h.playback->_close();
        const QFuture<void> second = h.playback->_close();
        // The generation rises once for both calls, so the second one joins the close already
        // under way. That is also why awaiting the second future is enough for the first to be
        // finished, and why the session sends a single close request.
        QCOMPARE(h.playback->openGeneration(), generation + 1);
        await(second);
        QVERIFY(first.isFinished());
        QVERIFY(h.playback->closeFinished());
        QVERIFY(encrypted->isClosed());
        QCOMPARE(encrypted->closeRequestsSent(), 1);
        QVERIFY(h.player(0).isDisposed() && h.player(1).isDisposed());

        // Nothing opens after the close.
        h.open(0);
        QCOMPARE(h.backend.players().size(), std::size_t(2));
        QCOMPARE(h.playback->openGeneration(), generation + 1);
    }

    void theSensorCursorNeedsEveryEarlierSegment()
    {
        Harness h(plainSession({0}, 3));
        h.open(2);
        h.player(0).reportPosition(1500ms);
        // The cursor counts from the start of the whole capture and needs the lengths of segments
        // 0 and 1. Neither has been opened yet, so there is no value rather than a wrong one.
        QVERIFY(!h.playback->_sensorPosition());
        h.open(0);
        h.backend.onCreate = [](FakePlayer &player) { player.durationOnOpen = 3250ms; };
        h.open(1);
        h.open(2);
        h.player(0).reportPosition(1500ms);
        // Lengths stay known after their segments are left: 4000 ms for the first and 3250 ms for
        // the second, plus 1500 ms into the third, make 8750 ms, given in seconds.
        QCOMPARE(h.playback->_sensorPosition(), std::optional<double>(8.75));
    }
};

// The preview surfaces are widgets and need a QApplication, which this macro creates when Qt
// Widgets is in use. The moc output is included below because the class with Q_OBJECT is declared
// in a source file and not in a header.
QTEST_MAIN(TestPreviewPlayback)
#include "test_preview_playback.moc"
