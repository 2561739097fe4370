/*
 * Builds the preview screen and keeps it in step with the playback core. Keys, buttons and tile
 * clicks become calls on the core; the core's changed signal then runs refresh(), which rewrites
 * the widgets from the core and the application state and ends in arrangeBody(), which places the
 * children by hand. Leaving goes through the exit guard's close(): _leave() waits for it before
 * the route is removed, while the destructor hands core and guard to keepUntilClosed(), which
 * outlives the widget. Coroutines that use the page after a wait check a QPointer to it first.
 */
#include "ui/player/encrypted_preview_page.h"

#include "core/bilingual.h"
#include "core/detached_task.h"
#include "core/state.h"
#include "ui/player/preview_controls.h"
#include "ui/player/preview_exit_guard.h"
#include "ui/player/preview_icons.h"
#include "ui/player/preview_playback.h"
#include "ui/player/preview_video_area.h"
#include "ui/player/preview_video_tile.h"
#include "ui/sensors/sensor_preview_panel.h"
#include "ui/theme.h"

#include <QApplication>
#include <QCoroFuture>
#include <QCoroTimer>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPromise>
#include <QPushButton>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace ondrel {

namespace {

using namespace std::chrono_literals;

constexpr int titleBarHeight = 44;
constexpr int sideMargin = 16;
constexpr int topMargin = 12;
constexpr int bottomMargin = 14;
constexpr int sensorGap = 8;
constexpr int failureGap = 6;
constexpr int seekStepMs = 5000;
// The height a stacked sensor card needs for its plot to be read.
constexpr int stackedCardHeight = 150;
// How long the open waits for a drawn frame before it goes on anyway (a window that is covered draws nothing).
constexpr auto frameLimit = 250ms;

// At most two lines of `text` at `width`, the second cut with an ellipsis when there is more.
QString twoLines(const QString &text, const QFont &font, int width)
{
    // Before the first layout the width can be 0 or less; there is nothing to break against, so
    // the text stays whole.
    if (width <= 0) return text;
    QTextLayout layout(text, font);
    layout.beginLayout();
    const QTextLine first = layout.createLine();
    if (!first.isValid()) {
        layout.endLayout();
        return text;
    }
    // A QTextLine is only a handle into the layout, so the width set through this copy also
    // applies to `first`, whose textLength() is read below. Each width must be set before the next
    // createLine(), because the next line starts where this one ended.
    QTextLine line = first;
    line.setLineWidth(width);
    QTextLine second = layout.createLine();
    if (second.isValid()) second.setLineWidth(width);
    // The third line is created only to learn whether text is left over after two; it is never
    // drawn.
    QTextLine third = second.isValid() ? layout.createLine() : QTextLine();
    const bool more = third.isValid();
    layout.endLayout();
    if (!more) return text;
    // The tail runs from the start of the second line to the end of the text, not just to the end
    // of that line. That makes it too wide for `width`, which is what lets elidedText() cut it and
    // add the ellipsis.
    const QString head = text.left(first.textLength()).trimmed();
    const QString tail = text.mid(second.textStart()).trimmed();
    return head + QLatin1Char('\n') + QFontMetrics(font).elidedText(tail, Qt::ElideRight, width);
}

// Keeps the core (and the guard that closes it) until the close has finished; nothing of either may run after
// they are gone. A failure was reported by the guard.
QCoro::Task<> keepUntilClosed(std::unique_ptr<PreviewPlayback> core, std::unique_ptr<PreviewExitGuard> guard,
                              QFuture<void> closed)
{
    // The parameters are taken by value, so core and guard live in the coroutine's frame while it
    // waits. A failed close ends here in the same way as a good one.
    try {
        co_await closed;
    } catch (...) {
    }
    // The guard goes first: its close function holds a plain pointer to the core.
    guard.reset();
    // Later: what the close queued for the core (its last reports) is delivered first.
    core.release()->deleteLater();
}

} // namespace

// The order matters: core and guard first, then all widgets, then connections, and only then work
// that can report back. refresh() uses every child without a null check, so nothing may reach it
// earlier.
EncryptedPreviewPage::EncryptedPreviewPage(UiServices &services, std::shared_ptr<VideoPreviewSession> session,
                                           QString titleText, QString folderPath, QWidget *parent)
    : QWidget(parent), ui(services), title(std::move(titleText))
{
    setObjectName(QStringLiteral("EncryptedPreviewPage"));
    setFocusPolicy(Qt::StrongFocus);
    AppState &state = ui.state;
    // The core asks for the language through a function, so a later switch reaches it too. The
    // function refers to the application state, which therefore has to outlive the core, and the
    // core can outlive this page.
    core = std::make_unique<PreviewPlayback>(std::move(session), *ui.players, [&state] { return state.zh(); });
    // The core may still wait for a frame after the page is gone. The QPointer then reads null and
    // the wait becomes one turn of the event loop.
    core->setFrameWait([self = QPointer<EncryptedPreviewPage>(this)]() -> QCoro::Task<> {
        if (self) return self->nextFrame();
        return QCoro::sleepFor(0ms);
    });
    // A plain pointer to the core, not a capture of `this`: the destructor moves the core out of
    // the page, and the guard still has to close it afterwards.
    PreviewPlayback *playbackCore = core.get();
    exitGuard = std::make_unique<PreviewExitGuard>(ui.exitGuards, [playbackCore] { return playbackCore->_close(); });

    // Title bar.
    titleBar = new QWidget(this);
    titleBar->setObjectName(QStringLiteral("PreviewTitleBar"));
    markAppBar(*titleBar);
    titleBar->setFixedHeight(titleBarHeight);
    back = new QPushButton(QStringLiteral("←"), titleBar);
    back->setObjectName(QStringLiteral("PreviewBack"));
    setButtonLook(*back, ButtonLook::text);
    back->setStyleSheet(QStringLiteral("QPushButton { font-size: 20px; padding: 0px 10px; }"));
    // Reached by Tab but not by a click, so a click leaves the focus where it was. A button with
    // the focus would take Space for itself instead of letting it play or pause.
    back->setFocusPolicy(Qt::TabFocus);
    titleLabel = new QLabel(titleBar);
    titleLabel->setObjectName(QStringLiteral("PreviewTitle"));
    setTextLook(*titleLabel, TextLook::appBarTitle);
    // The title's own length must not set a minimum width for the window. The label starts without
    // text; eventFilter() fills in the shortened title at each resize, and the tooltip and
    // accessible name carry it in full.
    titleLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    titleLabel->setToolTip(title);
    titleLabel->setAccessibleName(title);
    titleLabel->installEventFilter(this);
    allChannels = new QPushButton(titleBar);
    allChannels->setObjectName(QStringLiteral("PreviewAllChannels"));
    setButtonLook(*allChannels, ButtonLook::text);
    allChannels->setStyleSheet(QStringLiteral("QPushButton { padding: 4px 12px; }"));
    allChannels->setFocusPolicy(Qt::TabFocus);
    auto *barLayout = new QHBoxLayout(titleBar);
    barLayout->setContentsMargins(6, 0, 12, 0);
    barLayout->setSpacing(6);
    barLayout->addWidget(back);
    barLayout->addWidget(titleLabel, 1);
    barLayout->addWidget(allChannels);

    // Body, placed by arrangeBody().
    body = new QWidget(this);
    body->setObjectName(QStringLiteral("PreviewBody"));
    // The children of the body are in no layout, so its resize events are what makes arrangeBody()
    // follow the window.
    body->installEventFilter(this);
    video = new PreviewVideoArea(body);
    sensors = new SensorPreviewPanel(body);
    failureLabel = new QLabel(body);
    failureLabel->setObjectName(QStringLiteral("PreviewFailure"));
    setTextLook(*failureLabel, TextLook::error);
    failureLabel->setWordWrap(true);
    failureLabel->setAlignment(Qt::AlignCenter);
    failureLabel->hide();
    controls = new PreviewControls(*core, body);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(titleBar);
    layout->addWidget(body, 1);

    setTabOrder(back, allChannels);
    // Tile 3 comes first because it is CAM0, the same order as in the number keys.
    setTabOrder(allChannels, &video->tile(3));
    setTabOrder(&video->tile(0), &controls->slider());

    connect(back, &QPushButton::clicked, this, &EncryptedPreviewPage::leaveLater);
    connect(allChannels, &QPushButton::clicked, this, [this] {
        if (const std::optional<int> focused = core->focusedChannel()) core->_toggleChannel(*focused);
    });
    for (int key = 0; key < 4; ++key)
        connect(&video->tile(key), &PreviewVideoTile::clicked, this, [this, key] { core->_toggleChannel(key); });
    connect(core.get(), &PreviewPlayback::changed, this, &EncryptedPreviewPage::refresh);
    // The application is ending without the window's close (the exit guard covers that one).
    connect(qApp, &QCoreApplication::aboutToQuit, this, &EncryptedPreviewPage::leaveLater);

    // Started only now because a coroutine runs at once up to its first real wait, and this one
    // ends in refresh(), which needs every child in place.
    startDetached(loadSensors(std::move(folderPath)), QStringLiteral("loading the sensor plots"));

    // The account this screen belongs to; any other (or none) ends it.
    apiAtStart = state.api();
    // Token and client are both remembered, since either can change while the other stays. The
    // client is held weakly, so an open preview does not keep an old one alive.
    tokenAtStart = state.token();
    connect(&state, &AppState::changed, this, &EncryptedPreviewPage::_authChanged);

    paintIcons();
    refresh();
    // Comes last, so that the first changes the core reports find the signal connected and the
    // screen drawn once.
    startDetached(core->_openPart(0, true), QStringLiteral("opening the first segment"));
}

EncryptedPreviewPage::~EncryptedPreviewPage()
{
    // The core lives on after this page and can still report while it closes. Without these
    // disconnects such a report, or a change of the application state, would call into a page that
    // is half destroyed.
    disconnect(&ui.state, nullptr, this, nullptr);
    disconnect(qApp, nullptr, this, nullptr);
    disconnect(core.get(), nullptr, this, nullptr);
    core->setShown(false);
    // The application's guards may be gone before this close ends; an exit request meanwhile no longer waits for it.
    exitGuard->unregister();
    // _leave() may have called close() already, so the guard has to accept repeated calls.
    QFuture<void> closed = exitGuard->close();
    // From here on `core` and `exitGuard` are null. A slot connected to left() must therefore not
    // use playback() when the signal comes from the destructor.
    startDetached(keepUntilClosed(std::move(core), std::move(exitGuard), std::move(closed)),
                  QStringLiteral("closing the preview"));
    announceLeft();
}

// The reference is good for as long as the page exists. The core itself is deleted later, once its
// close has ended.
PreviewPlayback &EncryptedPreviewPage::playback() const
{
    return *core;
}

QCoro::Task<> EncryptedPreviewPage::_leave()
{
    const QPointer<EncryptedPreviewPage> self(this);
    // Several calls can be under way at once, for instance a click on Back followed by a change of
    // account. Each one asks the guard again and waits for the future it gets.
    const QFuture<void> closed = exitGuard->close();
    try {
        co_await closed;
    } catch (...) {
        // The guard reported it. The screen stays: its players or its session may still be open.
        co_return;
    }
    // The page can be destroyed during the wait; its destructor has then announced the leaving and
    // nothing here may be touched.
    if (!self) co_return;
    if (ui.navigator) ui.navigator->remove(this);
    announceLeft();
}

void EncryptedPreviewPage::leaveLater()
{
    startDetached(_leave(), QStringLiteral("leaving the preview"));
}

void EncryptedPreviewPage::announceLeft()
{
    // Both _leave() and the destructor come here, and listeners get the signal once.
    if (leftAnnounced) return;
    leftAnnounced = true;
    Q_EMIT left();
}

void EncryptedPreviewPage::_authChanged()
{
    const AppState &state = ui.state;
    const std::shared_ptr<const OndrelApi> api = state.api();
    // Compares which object the pointers share, not its address. A new client placed at the
    // address of a deleted one still counts as different, and the weak pointer need not be locked.
    const bool sameClient = !apiAtStart.owner_before(api) && !api.owner_before(apiAtStart);
    // Signing out, losing the client, getting another client or another token each end the screen,
    // because the session was opened with the old account.
    if (!state.signedIn() || !api || !sameClient || state.token() != tokenAtStart) {
        leaveLater();
        return;
    }
    // The language may have changed.
    refresh();
}

QCoro::Task<> EncryptedPreviewPage::loadSensors(QString folderPath)
{
    const QPointer<EncryptedPreviewPage> self(this);
    SharedSensorData loaded;
    try {
        QCoro::Task<SharedSensorData> loading = loadSensorPreview(std::move(folderPath));
        loaded = co_await std::move(loading);
    } catch (...) {
        // The folder could not be read at all: every card says so.
        auto unreadable = std::make_shared<SensorPreviewData>();
        unreadable->imuError = QStringLiteral("读取失败");
        unreadable->audioError = QStringLiteral("读取失败");
        loaded = std::move(unreadable);
    }
    // The page is checked before the core is reached through it. After a close the plots are no
    // longer wanted and the loaded data is dropped.
    if (!self || core->closed()) co_return;
    sensorData = std::move(loaded);
    refresh();
}

QCoro::Task<> EncryptedPreviewPage::nextFrame()
{
    // If the area is destroyed during the wait, its painted signal never comes; the timer still
    // ends the wait, because it hangs on the local context object.
    const QPointer<PreviewVideoArea> area = video;
    if (!area || !area->isVisible()) {
        // Nothing is drawn off screen: a turn of the event loop lets the tiles take their places.
        co_await QCoro::sleepFor(0ms);
        co_return;
    }
    QPromise<void> drawn;
    drawn.start();
    const QFuture<void> done = drawn.future();
    bool finished = false;
    // Lives in this frame, so neither connection outlives the wait.
    QObject context;
    // The paint and the timer race: the first one finishes the promise, the second finds the flag
    // set and does nothing.
    const auto finish = [&drawn, &finished] {
        if (finished) return;
        finished = true;
        drawn.finish();
    };
    connect(area, &PreviewVideoArea::painted, &context, finish);
    QTimer::singleShot(frameLimit, &context, finish);
    // Asked for only after the connection exists, so the paint it causes cannot be missed.
    area->update();
    co_await done;
}

void EncryptedPreviewPage::refresh()
{
    const bool zh = ui.state.zh();
    const PreviewPlayback &p = *core;
    const std::optional<int> focused = p.focusedChannel();

    // Runs for every position report; setting a text again is an event for assistive technology even when the text
    // stays the same.
    if (const QString backText = tr2(zh, "返回", "Back"); back->toolTip() != backText) {
        back->setToolTip(backText);
        back->setAccessibleName(backText);
    }
    allChannels->setText(tr2(zh, "全部通道", "All channels"));
    allChannels->setEnabled(focused.has_value());

    for (int key = 0; key < 4; ++key)
        video->tile(key).setInputs(focused.has_value(), zh, p.surface(key));
    // Width divided by height of the whole video box. With one channel focused it is that
    // channel's ratio. Otherwise it is four times the narrowest one: four 16:9 pictures give 1.78
    // * 4 = 7.11, and a single 4:3 picture among them lowers that to 1.33 * 4 = 5.33.
    double ratio = 0;
    if (focused) {
        ratio = p._videoAspectRatio(*focused);
    } else {
        ratio = p._videoAspectRatio(0);
        for (int key = 1; key < 4; ++key)
            ratio = std::min(ratio, p._videoAspectRatio(key));
        ratio *= 4;
    }
    video->setArrangement(ratio, focused);

    // Opening wins over buffering, buffering shows only while playback is wanted, and a closed
    // core shows no message. With two of four channels decoded the second line reads "Channels
    // ready: 2/4".
    std::optional<QString> overlay;
    if (!p.closed()) {
        if (p.opening()) {
            overlay = tr2(zh, "正在读取并解码视频", "Reading and decoding video") + QLatin1Char('\n') +
                      tr2(zh, "解码画面", "Channels ready") +
                      QStringLiteral(": %1/%2").arg(p.readyChannels()).arg(p.channelCount());
        } else if (p.playing() && !p.bufferingChannels().isEmpty()) {
            overlay = tr2(zh, "正在缓冲视频…", "Buffering video…");
        }
    }
    video->overlay().setMessage(overlay);

    sensors->setVisible(!focused);
    sensors->setInputs(sensorData, p._sensorPosition(), zh);

    // Only the tooltip and accessible name get the full failure here. The visible text is cut to
    // two lines, which depends on the width, so arrangeBody() sets it.
    const QString failure = p.failure().value_or(QString());
    failureLabel->setVisible(!failure.isEmpty());
    if (failureLabel->accessibleName() != failure) {
        failureLabel->setToolTip(failure);
        failureLabel->setAccessibleName(failure);
    }

    controls->refresh(zh);
    // Has to follow setArrangement() and setVisible(): the heights are worked out from the new
    // ratio.
    arrangeBody();
}

// Works from the bottom up: the controls, then a failure text if there is one, and the space left
// above goes to video and plots. `bottom` is the lower edge still free. refresh() and each resize
// of the body end here.
void EncryptedPreviewPage::arrangeBody()
{
    const QRect area = body->rect().adjusted(sideMargin, topMargin, -sideMargin, -bottomMargin);
    // A body narrower than its margins gives a negative width, which becomes 0.
    const int controlsWidth = std::max(0, std::min(area.width(), PreviewControls::maxWidth));
    const int controlsHeight = controls->heightForWidth(controlsWidth);
    const int centredLeft = area.left() + (area.width() - controlsWidth) / 2;
    // QRect::bottom() is the last row inside the rectangle, hence the + 1. In a body 600 high the
    // area ends at 586; controls 80 high then start at 506, and `bottom` becomes 498.
    const QRect controlsBox(centredLeft, area.bottom() + 1 - controlsHeight, controlsWidth, controlsHeight);
    controls->setGeometry(controlsBox);
    int bottom = controlsBox.top() - sensorGap;

    const QString failure = core->failure().value_or(QString());
    if (!failure.isEmpty()) {
        failureLabel->setText(twoLines(failure, failureLabel->font(), controlsWidth));
        const int h = failureLabel->heightForWidth(controlsWidth);
        failureLabel->setGeometry(centredLeft, bottom - h, controlsWidth, h);
        bottom -= h + failureGap;
    }

    const int free = std::max(0, bottom - area.top());
    // refresh() has hidden the plots in this case, so the video takes all of the space.
    if (core->focusedChannel()) {
        video->setGeometry(area.left(), area.top(), area.width(), free);
        return;
    }
    // Three parts video, two parts plots, the plots with a gap above (the one below is the gap kept above). When
    // the width holds the video box lower than its three parts, plots lower than they need to be readable take the
    // empty bands the box would leave.
    const int shared = std::max(0, free - sensorGap);
    const int threeParts = shared * 3 / 5;
    const int boxHeight = static_cast<int>(std::ceil(area.width() / video->ratio()));
    const int spare = std::max(0, threeParts - boxHeight);
    const int readable = area.width() < SensorPreviewPanel::sideBySideWidth
                             ? 3 * stackedCardHeight + 2 * SensorPreviewPanel::rowGap
                             : sensors->sizeHint().height();
    // With 508 free, 500 are shared and the video's three parts are 300. At width 1200 and ratio
    // 7.11 the box needs 169, so 131 are spare. If the plots need 280 but have 200, they take 80
    // of those: video 220, plots 280. The video never shrinks below its box for this.
    const int videoHeight = threeParts - std::min(spare, std::max(0, readable - (shared - threeParts)));
    video->setGeometry(area.left(), area.top(), area.width(), videoHeight);
    sensors->setGeometry(area.left(), area.top() + videoHeight + sensorGap, area.width(), shared - videoHeight);
}

void EncryptedPreviewPage::paintIcons()
{
    const ColourRoles &colours = colourRolesOf(*this);
    QColor muted = colours.onSurfaceVariant;
    muted.setAlphaF(0.6F);
    allChannels->setIcon(previewIcon(PreviewIcon::grid, colours.primary, muted, 16));
}

void EncryptedPreviewPage::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The icon's colours are read when it is made, so a new palette or style needs a new icon.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) paintIcons();
}

// Only looks at resizes and never consumes them: the event goes on to the widget as usual.
bool EncryptedPreviewPage::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Resize) {
        if (watched == body) arrangeBody();
        if (watched == titleLabel)
            titleLabel->setText(titleLabel->fontMetrics().elidedText(title, Qt::ElideRight, titleLabel->width()));
    }
    return QWidget::eventFilter(watched, event);
}

void EncryptedPreviewPage::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The screen's keys work from the start.
    if (!isAncestorOf(QApplication::focusWidget())) setFocus(Qt::OtherFocusReason);
}

void EncryptedPreviewPage::keyPressEvent(QKeyEvent *event)
{
    // Keys on the number pad carry a modifier of their own. It is masked out so that digits and
    // arrows there work like the others, while combinations with Ctrl, Alt or Shift go to the base
    // class.
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    if (modifiers != Qt::NoModifier) return QWidget::keyPressEvent(event);
    PreviewPlayback &p = *core;
    const int key = event->key();
    switch (key) {
    case Qt::Key_Space:
        startDetached(p._setPlaying(!p.playing()), QStringLiteral("playing or pausing"));
        return;
    case Qt::Key_Left:
    case Qt::Key_Right: {
        const qint64 step = key == Qt::Key_Left ? -seekStepMs : seekStepMs;
        // Held between the start and the end: Left at 3000 ms gives -2000, which becomes 0. The
        // upper bound is kept at 0 or more because std::clamp needs its bounds in order.
        const qint64 target =
            std::clamp<qint64>(p.position().count() + step, 0, std::max<qint64>(0, p.duration().count()));
        startDetached(p._seek(std::chrono::milliseconds(target)), QStringLiteral("seeking"));
        return;
    }
    case Qt::Key_1:
    case Qt::Key_2:
    case Qt::Key_3:
    case Qt::Key_4: {
        // 1 is CAM0, the channel of key 3.
        const int channel = 3 - (key - Qt::Key_1);
        // The key of the channel already in focus does nothing; toggling it would end the focus,
        // which is left to Escape.
        if (p.focusedChannel() != channel) p._toggleChannel(channel);
        return;
    }
    case Qt::Key_Escape:
        // Steps back one level at a time: first from one channel to all of them, then out of the
        // screen.
        if (const std::optional<int> focused = p.focusedChannel()) {
            p._toggleChannel(*focused);
        } else {
            leaveLater();
        }
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}

} // namespace ondrel
