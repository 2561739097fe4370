// The preview screen over the fake video engine and a plain preview session of a scratch folder, on a real
// application state signed in against a scripted loopback service.
#include "core/state.h"
#include "preview/plain_preview_session.h"
#include "support/coro_wait.h"
#include "support/fake_players.h"
#include "support/screen_services.h"
#include "ui/player/encrypted_preview_page.h"
#include "ui/player/preview_controls.h"
#include "ui/player/preview_exit_guard.h"
#include "ui/player/preview_playback.h"
#include "ui/player/preview_video_area.h"
#include "ui/player/preview_video_tile.h"
#include "ui/sensors/sensor_preview_panel.h"
#include "ui/theme.h"
#include "ui/uploader_app.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QPromise>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace ondrel;
using namespace ondrel::testing;
using namespace std::chrono_literals;

using SizesByKey = QMap<int, QSize>;

namespace {

// Creates an empty file, or empties an existing one, since WriteOnly truncates. Nothing is written
// to it: frame sizes, failures and positions come from the fake players. A path that cannot be
// opened aborts the whole run through qFatal, so a broken scratch folder is not mistaken for a
// failing test.
void touch(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) qFatal("cannot write %s", qPrintable(path));
}

// Holds the scratch folder, the session and the screen of one test on top of the signed-in
// services. Tests call files() and set up players or window size first, then open(), because
// open() pushes the screen and lets the first segment load. Tests that need to act before the push
// build the session and page themselves and store them in the same fields.
class PreviewFixture final : public SignedInScreen<FakePlayerBackend>
{
public:
    // Order matters: the screen goes first because it uses the services and the state, then one
    // pass of the event loop runs the work it queued, and last the state's shutdown is awaited. If
    // the test already got rid of the screen, the QPointer is null and the delete does nothing.
    ~PreviewFixture()
    {
        delete page.data();
        // What the screen left to finish (the core's release) runs before the state goes.
        QTest::qWait(0);
        await(state->shutdown());
    }

    // Channel files "chK_video_partN.mp4" of the given keys for segments 1..segments.
    void files(QList<int> keys, int segments = 1)
    {
        // File names count parts from 1, while PreviewPlayback::currentPart() counts from 0. For
        // example files({0, 2}, 2) makes ch0 and ch2 of part1, then ch0 and ch2 of part2, and the
        // last of these is part 1 for the core.
        for (int part = 1; part <= segments; ++part)
            for (const int key : keys)
                touch(folder.filePath(QStringLiteral("ch%1_video_part%2.mp4").arg(key).arg(part)));
    }

    // Pushes the screen and waits until its first segment is open.
    EncryptedPreviewPage &open(std::optional<QString> sensorFolder = std::nullopt)
    {
        // The session is opened before the page exists because the page takes it in its
        // constructor. Without an explicit sensor folder the sensor panel reads the same scratch
        // folder as the videos.
        session = await(PlainPreviewSession::open(folder.path()));
        page = new EncryptedPreviewPage(services, session, QStringLiteral("capture-0001"),
                                        sensorFolder.value_or(folder.path()));
        navigator.push(page);
        // The wait ends when opening is over, whether it succeeded or failed, so tests with
        // failing players can use open() too and then look at core().failure(). Ten seconds
        // without an end aborts the run.
        if (!QTest::qWaitFor([this] { return !page->playback().opening(); }, 10000)) qFatal("the segment never opened");
        return *page;
    }

    PreviewPlayback &core() const { return page->playback(); }
    PreviewVideoArea &video() const { return *page->findChild<PreviewVideoArea *>(); }
    PreviewVideoTile &tile(int key) const { return video().tile(key); }
    PreviewControls &controls() const { return *page->findChild<PreviewControls *>(); }
    QLabel &failureLabel() const { return *page->findChild<QLabel *>(QStringLiteral("PreviewFailure")); }
    QPushButton &allChannels() const { return *page->findChild<QPushButton *>(QStringLiteral("PreviewAllChannels")); }
    SensorPreviewPanel &sensors() const { return *page->findChild<SensorPreviewPanel *>(); }
    // Returns false when no player was ever made, so a check on it cannot pass just because the
    // loop had nothing to look at.
    bool allPlayersDisposed() const
    {
        for (const auto &player : players.players())
            if (!player->isDisposed()) return false;
        return !players.players().empty();
    }

    QTemporaryDir folder;
    std::shared_ptr<PlainPreviewSession> session;
    // A QPointer because the screen can be deleted by the navigator, by the account change or by
    // the test itself; it then turns null, which tests check and which keeps the destructor from
    // deleting twice.
    QPointer<EncryptedPreviewPage> page;
};

// Collects the entries in display order, so one QCOMPARE checks their number, order and wording
// together.
QStringList itemTexts(const QComboBox &box)
{
    QStringList texts;
    for (int i = 0; i < box.count(); ++i)
        texts << box.itemText(i);
    return texts;
}

} // namespace

class PreviewPageTest final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs once before the first test. failureLocksPlayback compares the label's colour with the
    // same ondrelTheme(false), so the two calls have to stay in step.
    void initTestCase() { applyTheme(*qApp, ondrelTheme(false)); }

    // Which tiles show a picture, the grid's aspect ratio and the overlay's count while opening.
    void tilesFollowTheSegment_data()
    {
        QTest::addColumn<QList<int>>("keys");
        QTest::addColumn<SizesByKey>("sizes");
        QTest::addColumn<double>("ratio");
        QTest::addColumn<QString>("lastCount");

        // The expected ratio is four times the narrowest channel's width over height. With 640x360
        // everywhere that is 4 * 16/9 = 64/9; a missing channel lowers it to 4 * 4/3 = 16/3; a
        // 360x640 channel lowers it to 4 * 0.5625 = 2.25.
        const QSize wide(640, 360);
        // Missing channels count as 4/3, the narrowest of the grid.
        QTest::newRow("keys 0 and 2 only")
            << QList<int>{0, 2} << SizesByKey{{0, wide}, {2, wide}} << 16.0 / 3.0 << QStringLiteral("2/2");
        QTest::newRow("four wide channels")
            << QList<int>{0, 1, 2, 3} << SizesByKey{{0, wide}, {1, wide}, {2, wide}, {3, wide}} << 64.0 / 9.0
            << QStringLiteral("4/4");
        QTest::newRow("one narrow channel")
            << QList<int>{0, 1, 2, 3} << SizesByKey{{0, wide}, {1, wide}, {2, QSize(360, 640)}, {3, wide}}
            << 4 * 360.0 / 640.0 << QStringLiteral("4/4");
    }
    void tilesFollowTheSegment()
    {
        QFETCH(QList<int>, keys);
        QFETCH(SizesByKey, sizes);
        QFETCH(double, ratio);
        QFETCH(QString, lastCount);

        PreviewFixture fx;
        fx.files(keys);
        // Players are made in ascending key order.
        int made = 0;
        // The counter turns creation order into a key: with keys {0, 2} the first player gets the
        // size of key 0 and the second that of key 2. It would assign wrong sizes if players were
        // made in another order.
        fx.players.onCreate = [&](FakePlayer &player) { player.sizeOnOpen = sizes.value(keys.value(made++)); };
        QStringList overlays;
        // The page is built by hand instead of through open(), because the listener below has to
        // be connected before the push. Connected later, it would miss the overlay's messages of
        // the first opening.
        fx.session = await(PlainPreviewSession::open(fx.folder.path()));
        fx.page = new EncryptedPreviewPage(fx.services, fx.session, QStringLiteral("capture"), fx.folder.path());
        connect(&fx.core(), &PreviewPlayback::changed, this, [&] {
            const std::optional<QString> shown = fx.video().overlay().message();
            // An empty message means that the overlay is hidden, so there is nothing to record.
            // The QCOMPARE below returns from the lambda alone, but it still marks the running
            // test as failed.
            if (!shown) return;
            overlays << *shown;
            // What a screen reader reads out.
            QCOMPARE(fx.video().overlay().textLabel().accessibleName(), *shown);
        });
        fx.navigator.push(fx.page);
        QTRY_VERIFY(!fx.core().opening());

        QCOMPARE(fx.core().channelCount(), keys.size());
        // The total counts the channels that have a file, not the four tiles, so keys {0, 2} end
        // with 2/2. The list is searched rather than compared whole, which leaves the number of
        // intermediate messages open.
        QVERIFY(overlays.contains(QStringLiteral("正在读取并解码视频\n解码画面: ") + lastCount));
        QCOMPARE(fx.video().overlay().message(), std::nullopt);
        QVERIFY(qAbs(fx.video().ratio() - ratio) < 1e-9);
        const QRect box = fx.video().videoRect();
        // The rectangle has whole pixels, so its ratio can differ slightly from the exact one
        // checked above; hence the wider tolerance.
        QVERIFY(qAbs(static_cast<double>(box.width()) / box.height() - ratio) < 0.02);

        // Left to right CAM0 to CAM3, that is keys 3, 2, 1, 0, equally wide and 4 pixels apart.
        for (int key = 0; key < 4; ++key) {
            // All four tiles are visible even when their channel is missing; such a tile shows its
            // placeholder instead of a picture. The label runs against the key: key 3 is CAM0 and
            // key 0 is CAM3.
            const PreviewVideoTile &tile = fx.tile(key);
            QVERIFY(tile.isVisible());
            QCOMPARE(tile.accessibleName(), QStringLiteral("CAM%1, 点击放大").arg(3 - key));
            QCOMPARE(tile.placeholderText(), keys.contains(key) ? QString() : QStringLiteral("无画面"));
            QCOMPARE(tile.picture() != nullptr, keys.contains(key));
            // The cast is needed because Qt's query takes a non-const QObject, while fx.tile() is
            // held here as const.
            QCOMPARE(QAccessible::queryAccessibleInterface(const_cast<PreviewVideoTile *>(&tile))->role(),
                     QAccessible::Button);
            if (tile.picture()) {
                QCOMPARE(tile.picture()->parentWidget(), &tile);
                // The picture is a child lying on the tile and would otherwise receive the clicks
                // meant for the tile, so focusing a channel with the mouse depends on this
                // attribute.
                QVERIFY(tile.picture()->testAttribute(Qt::WA_TransparentForMouseEvents));
            }
            if (key > 0) {
                // The tile of the next lower key is the right-hand neighbour. QRect::right() is
                // the last column inside the rectangle, so the free space between two tiles is
                // left - right - 1.
                const QRect right = fx.tile(key - 1).geometry();
                QCOMPARE(right.left() - tile.geometry().right() - 1, PreviewVideoArea::tileGap);
                // The video's width does not always divide evenly among four tiles and three gaps,
                // so neighbours may differ by a few pixels.
                QVERIFY(qAbs(right.width() - tile.geometry().width()) <= 3);
            }
        }
        QCOMPARE(fx.tile(3).geometry().left(), box.left());

        // The language is switched while the screen is open, which checks that existing tiles are
        // relabelled without being built again.
        fx.state->setZh(false);
        QCOMPARE(fx.tile(3).accessibleName(), QStringLiteral("CAM0, Expand"));
        // Key 3 is missing in the first row alone; in the other rows its tile has a picture and no
        // placeholder.
        if (!keys.contains(3)) QCOMPARE(fx.tile(3).placeholderText(), QStringLiteral("Unavailable"));
    }

    // A click on a tile or the keys 1 to 4 show one channel alone; the tile, the title bar's action or Escape
    // bring all four back, and Escape without a focused channel leaves the screen.
    void focusFollowsClicksAndKeys()
    {
        PreviewFixture fx;
        fx.files({0, 1, 2, 3});
        EncryptedPreviewPage &page = fx.open();
        QSignalSpy left(&page, &EncryptedPreviewPage::left);
        QVERIFY(!fx.allChannels().isEnabled());
        QVERIFY(fx.sensors().isVisible());

        QTest::mouseClick(&fx.tile(1), Qt::LeftButton);
        QCOMPARE(fx.core().focusedChannel(), 1);
        QVERIFY(fx.allChannels().isEnabled());
        QVERIFY(!fx.sensors().isVisible());
        for (int key = 0; key < 4; ++key)
            QCOMPARE(fx.tile(key).isVisible(), key == 1);
        // A focused tile takes the whole video rectangle instead of its quarter, and the other
        // three are hidden, not shrunk.
        QCOMPARE(fx.tile(1).geometry(), fx.video().videoRect());
        QCOMPARE(fx.tile(1).accessibleName(), QStringLiteral("CAM2, 恢复四通道"));
        QTest::mouseClick(&fx.tile(1), Qt::LeftButton);
        QCOMPARE(fx.core().focusedChannel(), std::nullopt);

        // The number keys follow the CAM order on screen, so 1 is key 3 and 4 is key 0. The
        // doubled Key_2 shows that pressing the same number again keeps the channel focused,
        // unlike a second click on the tile.
        const std::pair<Qt::Key, int> keys[] = {{Qt::Key_1, 3}, {Qt::Key_4, 0}, {Qt::Key_2, 2}, {Qt::Key_2, 2}};
        for (const auto &[key, channel] : keys) {
            QTest::keyClick(&page, key);
            QCOMPARE(fx.core().focusedChannel(), channel);
        }
        fx.allChannels().click();
        QCOMPARE(fx.core().focusedChannel(), std::nullopt);

        // Keyboard activation of a tile.
        fx.tile(0).setFocus(Qt::TabFocusReason);
        // Return is sent to the tile itself, which has the keyboard focus; Escape afterwards goes
        // to the page.
        QTest::keyClick(&fx.tile(0), Qt::Key_Return);
        QCOMPARE(fx.core().focusedChannel(), 0);
        QTest::keyClick(&page, Qt::Key_Escape);
        QCOMPARE(fx.core().focusedChannel(), std::nullopt);
        QVERIFY(fx.sensors().isVisible());
        // The first Escape was used up by unfocusing the channel, so the screen must still be
        // there before the second one is sent.
        QVERIFY(fx.navigator.removed.isEmpty());

        QTest::keyClick(&page, Qt::Key_Escape);
        // Leaving takes time, so the signal is waited for. Once it has come, the session and the
        // players are checked without a further wait: left is emitted after the close is done, not
        // at its start.
        QTRY_COMPARE(left.count(), 1);
        QCOMPARE(fx.navigator.removed, QList<QWidget *>{&page});
        QVERIFY(fx.session->isClosed());
        QVERIFY(fx.allPlayersDisposed());
    }

    void controlsInBothLanguagesAndWidths_data()
    {
        QTest::addColumn<bool>("zh");
        QTest::addColumn<int>("width");
        QTest::addColumn<QStringList>("segments");
        QTest::addColumn<QString>("continuous");
        QTest::addColumn<QString>("play");

        const QStringList zhSegments{QStringLiteral("第 1 段  / 2"), QStringLiteral("第 2 段  / 2")};
        const QStringList enSegments{QStringLiteral("Segment 1  / 2"), QStringLiteral("Segment 2  / 2")};
        // The screen is 32 pixels wider than the room for the controls, so 1100 leaves 1068, which
        // maxWidth cuts down, and 560 leaves 528. The two widths are there to reach both layouts
        // checked further down.
        for (const int width : {1100, 560}) {
            const QByteArray wide = width >= 900 ? "wide" : "narrow";
            QTest::newRow("zh " + wide) << true << width << zhSegments << QStringLiteral("连续播放")
                                        << QStringLiteral("暂停");
            QTest::newRow("en " + wide) << false << width << enSegments << QStringLiteral("Continuous")
                                        << QStringLiteral("Pause");
        }
    }
    void controlsInBothLanguagesAndWidths()
    {
        QFETCH(bool, zh);
        QFETCH(int, width);
        QFETCH(QStringList, segments);
        QFETCH(QString, continuous);
        QFETCH(QString, play);

        PreviewFixture fx;
        fx.files({0, 1}, 2);
        fx.navigator.size = QSize(width, 720);
        fx.open();
        // The text is switched after opening, so the picker, check box and tooltip have to be
        // renewed in place, with the selection kept at the first segment.
        fx.state->setZh(zh);
        PreviewControls &c = fx.controls();

        QCOMPARE(itemTexts(c.segmentBox()), segments);
        QCOMPARE(c.segmentBox().currentIndex(), 0);
        QCOMPARE(itemTexts(c.rateBox()), (QStringList{QStringLiteral("0.5×"), QStringLiteral("1.0×"),
                                                      QStringLiteral("1.5×"), QStringLiteral("2.0×")}));
        QCOMPARE(c.rateBox().currentText(), QStringLiteral("1.0×"));
        QCOMPARE(c.continuousBox().text(), continuous);
        QVERIFY(c.continuousBox().isChecked());
        // The tooltip names what a click would do, so a playing segment shows the word for pause.
        QCOMPARE(c.playButton().toolTip(), play);
        QCOMPARE(c.clockLabel().text(), QStringLiteral("00:00 / 00:04"));
        // The slider counts milliseconds: the four-second segment runs from 0 to 4000.
        QCOMPARE(c.slider().maximum(), 4000);
        QVERIFY(c.slider().isEnabled());
        QVERIFY(!c.previousButton().isEnabled());
        QVERIFY(c.nextButton().isEnabled());

        c.continuousBox().click();
        QVERIFY(!fx.core().continuous());
        QVERIFY(!c.continuousBox().isChecked());

        // The first player made belongs to the smallest key, the leader whose position drives the
        // clock. The clock drops fractions of a second, so 2500 ms reads 00:02, while the slider
        // keeps the full 2500.
        fx.players.players().front()->reportPosition(2500ms);
        QCOMPARE(c.clockLabel().text(), QStringLiteral("00:02 / 00:04"));
        QCOMPARE(c.slider().value(), 2500);

        // The controls stay within 900 pixels, centred under the video.
        QCOMPARE(c.width(), std::min(width - 32, PreviewControls::maxWidth));
        QCOMPARE(c.geometry().center().x(), fx.video().geometry().center().x());
        const QRect transport = c.transport().geometry();
        const QRect check = c.continuousBox().geometry();
        const QRect picker = c.segmentBox().geometry();
        // QRect::right() is the last column inside, so a picker flush with the right edge ends at
        // width - 1. For the same reason the check box further down starts at right() + 1 plus its
        // gap of 12 pixels.
        QCOMPARE(picker.right(), c.width() - 1);
        if (c.width() >= PreviewControls::oneRowWidth) {
            QVERIFY(c.isOneRow());
            QCOMPARE(transport.left(), 0);
            QCOMPARE(check.left(), transport.right() + 1 + 12);
            QVERIFY(qAbs(check.center().y() - transport.center().y()) <= 1);
            QVERIFY(qAbs(picker.center().y() - transport.center().y()) <= 1);
        } else {
            // Too narrow for one row: the transport is centred alone on top, with the check box at
            // the left and the picker at the right below it.
            QVERIFY(!c.isOneRow());
            QVERIFY(qAbs(transport.center().x() - c.width() / 2) <= 1);
            QCOMPARE(check.left(), 0);
            QVERIFY(check.top() > transport.bottom());
            QVERIFY(picker.top() > transport.bottom());
        }
        // Nothing of the controls lies outside them, nor over the video.
        for (const QWidget *part : {static_cast<QWidget *>(&c.transport()), static_cast<QWidget *>(&c.continuousBox()),
                                    static_cast<QWidget *>(&c.segmentBox())})
            QVERIFY(c.rect().contains(part->geometry()));
        QVERIFY(fx.video().geometry().bottom() < c.geometry().top());
    }

    // Play and pause by button and Space; seeks by slider and the arrow keys, clamped to the segment.
    void transportDrivesThePlayers()
    {
        PreviewFixture fx;
        fx.files({1, 3});
        EncryptedPreviewPage &page = fx.open();
        PreviewControls &c = fx.controls();
        // A reference to the backend's list, in creation order: index 0 is key 1 and index 1 is
        // key 3. Both are checked because a command that reached the leader alone would let the
        // channels drift apart.
        const auto &players = fx.players.players();
        QVERIFY(fx.core().playing());
        QVERIFY(players[0]->isPlaying() && players[1]->isPlaying());
        QCOMPARE(c.playButton().toolTip(), QStringLiteral("暂停"));

        c.playButton().click();
        QTRY_VERIFY(!fx.core().playing());
        QCOMPARE(c.playButton().toolTip(), QStringLiteral("播放"));
        QVERIFY(!players[0]->isPlaying() && !players[1]->isPlaying());
        QTest::keyClick(&page, Qt::Key_Space);
        QTRY_VERIFY(fx.core().playing());
        QCOMPARE(c.playButton().toolTip(), QStringLiteral("暂停"));

        // The core's position and the second player's call log are both checked, so the seek is
        // known to reach a player that does not lead the clock.
        c.slider().setValue(1500);
        QTRY_COMPARE(fx.core().position(), 1500ms);
        QVERIFY(players[1]->calls().contains(QStringLiteral("seek 1500")));
        // From 1500 ms the step right passes the end and stops at 4000, the segment's length; the
        // step left from there passes the start and stops at 0.
        QTest::keyClick(&page, Qt::Key_Right);
        QTRY_COMPARE(fx.core().position(), 4000ms);
        QTest::keyClick(&page, Qt::Key_Left);
        QTRY_COMPARE(fx.core().position(), 0ms);
        QCOMPARE(c.slider().value(), 0);

        // The buffering card shows only while playing.
        players[1]->reportBuffering(true);
        QCOMPARE(fx.video().overlay().message(), QStringLiteral("正在缓冲视频…"));
        c.playButton().click();
        QTRY_VERIFY(!fx.core().playing());
        QCOMPARE(fx.video().overlay().message(), std::nullopt);
        players[1]->reportBuffering(false);

        // Setting the index from code does not emit activated, which Qt reserves for a choice by
        // the user, so the test emits it itself. Index 3 is the last entry, 2.0×.
        c.rateBox().setCurrentIndex(3);
        Q_EMIT c.rateBox().activated(3);
        QTRY_COMPARE(fx.core().rate(), 2.0);
        QCOMPARE(players[0]->currentRate(), 2.0);
    }

    // The picker, previous and next open segments (playing on when it was), are locked while one opens, and the
    // plots' cursor waits until every earlier segment's length is known.
    void segmentsOpenFromPickerAndSteps()
    {
        PreviewFixture fx;
        fx.files({0, 1}, 3);
        fx.open();
        PreviewControls &c = fx.controls();
        // Starts true and is cleared for good as soon as a change during opening finds one of
        // these four controls enabled. It is connected after the first open, so it watches the
        // switches made below.
        bool lockedWhileOpening = true;
        connect(&fx.core(), &PreviewPlayback::changed, this, [&] {
            if (fx.core().opening() && (c.segmentBox().isEnabled() || c.previousButton().isEnabled() ||
                                        c.nextButton().isEnabled() || c.playButton().isEnabled()))
                lockedWhileOpening = false;
        });
        QCOMPARE(fx.sensors().position(), 0.0);

        c.segmentBox().setCurrentIndex(2);
        Q_EMIT c.segmentBox().activated(2);
        // Both conditions are needed: the part number alone could already be the new one while its
        // players are still opening.
        QTRY_VERIFY(fx.core().currentPart() == 2 && !fx.core().opening());
        QVERIFY(fx.core().playing());
        // The jump from part 0 to part 2 skipped part 1, whose length is not yet known, so the
        // start of part 2 on the plots' time axis cannot be computed and there is no cursor.
        QCOMPARE(fx.sensors().position(), std::nullopt);
        QVERIFY(!c.nextButton().isEnabled());

        c.playButton().click();
        QTRY_VERIFY(!fx.core().playing());
        // Paused before the step, so the new segment has to open paused; the picker jump above,
        // made while playing, had to go on playing.
        c.previousButton().click();
        QTRY_VERIFY(fx.core().currentPart() == 1 && !fx.core().opening());
        QVERIFY(!fx.core().playing());
        QCOMPARE(c.segmentBox().currentIndex(), 1);
        // Part 1 starts where part 0 ends, at 4.0 s, and its own position is still 0. Opening it
        // also makes its length known, which the check on part 2 below relies on.
        QCOMPARE(fx.sensors().position(), 4.0);

        c.nextButton().click();
        QTRY_VERIFY(fx.core().currentPart() == 2 && !fx.core().opening());
        // The leader is the smallest key, made first.
        const auto &made = fx.players.players();
        // The list keeps the players of earlier segments, so the current pair is the last two, and
        // size - 2 is the leader. Both earlier parts last 4 s, so the cursor stands at 4 + 4 + 1.5
        // = 9.5.
        made[made.size() - 2]->reportPosition(1500ms);
        QCOMPARE(fx.sensors().position(), 9.5);
        QVERIFY(lockedWhileOpening);
    }

    // A failed segment shows its text in at most two lines and locks play, rate and slider; moving to another
    // segment stays possible.
    void failureLocksPlayback_data()
    {
        QTest::addColumn<bool>("zh");
        QTest::addColumn<QString>("text");
        QTest::newRow("zh") << true << QStringLiteral("无法播放此分段，请检查文件是否完整");
        QTest::newRow("en") << false << QStringLiteral("Unable to play this segment. Check source files.");
    }
    void failureLocksPlayback()
    {
        QFETCH(bool, zh);
        QFETCH(QString, text);

        PreviewFixture fx;
        fx.state->setZh(zh);
        fx.files({0, 1}, 2);
        // Each player made from here on fails its open call, so opening ends in a failure, which
        // is enough for open() to return.
        fx.players.onCreate = [](FakePlayer &player) { player.failing << QStringLiteral("open"); };
        fx.open();
        PreviewControls &c = fx.controls();

        QCOMPARE(fx.core().failure(), text);
        QVERIFY(fx.failureLabel().isVisible());
        QCOMPARE(fx.failureLabel().text(), text);
        QCOMPARE(fx.failureLabel().palette().color(QPalette::WindowText), ondrelTheme(false).colours.error);
        QVERIFY(!c.playButton().isEnabled());
        QVERIFY(!c.rateBox().isEnabled());
        QVERIFY(!c.slider().isEnabled());
        // Next is enabled because a second segment exists; a failed segment must not trap the user
        // on it.
        QVERIFY(c.nextButton().isEnabled());
        QVERIFY(c.segmentBox().isEnabled());
        QVERIFY(fx.failureLabel().geometry().bottom() < c.geometry().top());
        QVERIFY(fx.video().geometry().bottom() < fx.failureLabel().geometry().top());
    }

    void longFailureKeepsToTwoLines()
    {
        PreviewFixture fx;
        fx.files({0});
        // A narrow screen and about 1200 characters of text make sure that the message cannot fit
        // in two lines.
        fx.navigator.size = QSize(420, 720);
        fx.open();
        QString detail;
        for (int i = 0; i < 40; ++i)
            detail += QStringLiteral("decoder said something long %1 ").arg(i);
        // The failure is set directly on the core, since the fake players offer no text of this
        // length. The segment itself had opened normally.
        fx.core()._fail(QStringLiteral("Channel 3 cannot play: ") + detail);

        const QString shown = fx.failureLabel().text();
        // One line break means exactly two lines. The ellipsis marks the cut, and the start is
        // kept because it names the channel.
        QCOMPARE(shown.count(QLatin1Char('\n')), 1);
        QVERIFY(shown.endsWith(QStringLiteral("…")));
        QVERIFY(shown.startsWith(QStringLiteral("Channel 3 cannot play:")));
        const int lineHeight = fx.failureLabel().fontMetrics().lineSpacing();
        QVERIFY(fx.failureLabel().height() <= 2 * lineHeight + 2);
        // The uncut text stays reachable as the tooltip.
        QCOMPARE(fx.failureLabel().toolTip(), fx.core().failure().value());
    }

    // Signing out, or another sign-in (a new service client and token), closes the preview and removes the
    // screen.
    void accountChangeLeaves_data()
    {
        QTest::addColumn<bool>("signInAgain");
        QTest::newRow("sign-out") << false;
        QTest::newRow("another sign-in") << true;
    }
    void accountChangeLeaves()
    {
        QFETCH(bool, signInAgain);
        PreviewFixture fx;
        fx.files({0, 1, 2, 3});
        EncryptedPreviewPage &page = fx.open();
        QSignalSpy left(&page, &EncryptedPreviewPage::left);
        QVERIFY(!fx.guards.empty());

        // A change that keeps the account keeps the screen.
        fx.state->setZh(false);
        // Gives queued reactions to the state change a chance to run; without it, the check below
        // would pass before a wrong removal could happen.
        QTest::qWait(0);
        QVERIFY(fx.navigator.removed.isEmpty());

        if (signInAgain)
            fx.signIn();
        else
            await(fx.state->logout());
        QTRY_COMPARE(left.count(), 1);
        QCOMPARE(fx.navigator.removed, QList<QWidget *>{&page});
        QVERIFY(fx.session->isClosed());
        QVERIFY(fx.allPlayersDisposed());
        QVERIFY(fx.guards.empty());
        // The page is deleted after it has left, from the event loop, so its end is waited for
        // while the checks above need no further wait.
        QTRY_VERIFY(fx.page.isNull());
    }

    // Closing the window waits for the preview's close: players released, session ended, guard gone.
    void exitGuardClosesThePreview()
    {
        PreviewFixture fx;
        fx.files({0, 2}, 2);
        fx.open();
        QVERIFY(!fx.guards.empty());
        // True means that the guards let the window close. The preview is closed by then, but the
        // page itself is still pushed, so fx.core() stays usable and the navigator has removed
        // nothing.
        QVERIFY(await(fx.guards.closeAll()));
        QVERIFY(fx.core().closeFinished());
        QVERIFY(fx.session->isClosed());
        QVERIFY(fx.allPlayersDisposed());
        QVERIFY(fx.guards.empty());
        QVERIFY(fx.navigator.removed.isEmpty());
    }

    // In the application's frame: the screen is pushed above the frame's own, the window's exit request closes
    // it, leaving removes its route, and a frame that goes with a preview still open takes it down safely (the
    // screen goes before the backend and the guards it uses).
    void insideTheFrame()
    {
        // Used here for the state and the scratch folder; its own page is never set. The frame is
        // declared after it and is therefore destroyed first, while the state it refers to still
        // exists.
        PreviewFixture fx;
        fx.files({0, 1});
        LightDesktop desktop;
        auto engine = std::make_unique<FakePlayerBackend>();
        // Taken before the backend is moved into the frame. It stays valid as long as the frame
        // owns the backend, that is until frame.reset().
        const FakePlayerBackend &players = *engine;
        auto frame =
            std::make_unique<OndrelUploaderApp>(*fx.state, desktop, nullptr, std::make_unique<QuietUrlOpener>(),
                                                std::make_unique<NoFolderChooser>(), std::move(engine));
        frame->resize(1100, 720);
        frame->show();
        const auto openPreview = [&] {
            const auto session = await(PlainPreviewSession::open(fx.folder.path()));
            auto *page =
                new EncryptedPreviewPage(frame->services(), session, QStringLiteral("capture"), fx.folder.path());
            frame->services().navigator->push(page);
            if (!QTest::qWaitFor([page] { return !page->playback().opening(); }, 10000)) qFatal("never opened");
            return std::pair{QPointer<EncryptedPreviewPage>(page), session};
        };

        const auto [first, firstSession] = openPreview();
        QCOMPARE(frame->routes().size(), 1);
        QCOMPARE(frame->routes().constLast(), first.data());
        QVERIFY(first->isVisible());
        QVERIFY(await(frame->exitGuards().closeAll()));
        QVERIFY(firstSession->isClosed());
        QVERIFY(frame->exitGuards().empty());
        QSignalSpy left(first.data(), &EncryptedPreviewPage::left);
        // The preview was already closed by the exit request, and leaving must still work then and
        // announce itself once.
        await(first->_leave());
        QCOMPARE(left.count(), 1);
        // The route's entry may be gone or may remain as a null pointer; either way it no longer
        // leads to the screen.
        QVERIFY(frame->routes().isEmpty() || frame->routes().constFirst().isNull());
        QTRY_VERIFY(first.isNull());

        const auto [second, secondSession] = openPreview();
        QVERIFY(!frame->exitGuards().empty());
        // The frame's backend goes with it; its players live on with whoever holds them.
        const std::vector<std::shared_ptr<FakePlayer>> made = players.players();
        frame.reset();
        // The screen must be gone as soon as reset() returns, with no wait, whereas closing its
        // session and players may finish later in the event loop.
        QVERIFY(second.isNull());
        QTRY_VERIFY(secondSession->isClosed());
        for (const auto &player : made)
            QTRY_VERIFY(player->isDisposed());
    }

    // A close that fails keeps the guard, and with it every later exit request refused; the failure is reported
    // once.
    void failedCloseKeepsTheGuard()
    {
        ExitGuards guards;
        int runs = 0;
        QStringList reported;
        {
            // The inner block limits the guard's life: while it lives the failed close keeps it
            // registered, and its destructor takes it off the list.
            PreviewExitGuard guard(
                &guards,
                [&runs] {
                    ++runs;
                    QPromise<void> failed;
                    // The future is returned already finished: start, then the exception, then
                    // finish, since QPromise takes an exception only while running.
                    failed.start();
                    failed.setException(std::make_exception_ptr(PlayerError(QStringLiteral("still open"))));
                    failed.finish();
                    return failed.future();
                },
                [&reported](const QString &what, std::exception_ptr) { reported << what; });
            // The second request is refused without running the close again, which is why both the
            // run count and the number of reports stay at 1.
            QVERIFY(!await(guards.closeAll()));
            QVERIFY(!await(guards.closeAll()));
            QVERIFY(guard.isRegistered());
            QCOMPARE(runs, 1);
            QCOMPARE(reported.size(), 1);
        }
        QVERIFY(guards.empty());

        // The contrast to the failure above: after a close that succeeds, the guard takes itself
        // off the list while the object is still alive.
        PreviewExitGuard closing(&guards, [] {
            QPromise<void> done;
            done.start();
            done.finish();
            return done.future();
        });
        QVERIFY(await(guards.closeAll()));
        QVERIFY(!closing.isRegistered());
        QVERIFY(guards.empty());
    }

    // Deleting the screen without leaving still ends the preview.
    void deletingTheScreenClosesThePreview()
    {
        PreviewFixture fx;
        fx.files({0, 1});
        EncryptedPreviewPage &page = fx.open();
        QSignalSpy left(&page, &EncryptedPreviewPage::left);
        // Deletes through the reference; the fixture's QPointer turns null, so its destructor does
        // not delete the page again. The signal and the guard's removal come during the delete,
        // while the session and the players may follow later.
        delete &page;
        QCOMPARE(left.count(), 1);
        QVERIFY(fx.guards.empty());
        QTRY_VERIFY(fx.session->isClosed());
        QTRY_VERIFY(fx.allPlayersDisposed());
    }

    // A folder that cannot be read at all says so on every sensor card.
    void unreadableSensorFolder()
    {
        PreviewFixture fx;
        fx.files({0});
        // The folder is never created. The videos still open from the scratch folder, so a failure
        // to read sensors does not stop the preview.
        fx.open(fx.folder.filePath(QStringLiteral("gone")));
        for (const SensorKind kind : {SensorKind::acceleration, SensorKind::angularVelocity, SensorKind::audio})
            QTRY_COMPARE(fx.sensors().card(kind).message(), QStringLiteral("读取失败"));
    }
};

int main(int argc, char **argv)
{
    // The application object comes before the style, font and test object because widgets need it.
    // qExec returns the number of failures, which becomes the exit code, so 0 means that the run
    // passed.
    QApplication app(argc, argv);
    QApplication::setStyle(ondrelStyle());
    QApplication::setFont(ondrelFont(QApplication::font()));
    PreviewPageTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_preview_page.moc"
