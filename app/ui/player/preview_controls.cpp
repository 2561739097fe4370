/*
 * Connects the preview's widgets to the playback core in both directions. User input calls an
 * operation of the core, started detached where it is a coroutine, and the handlers leave the
 * displayed state alone. refresh() carries the answer back: it reads the core and writes the
 * widgets, and those writes must not look like user input, so signals are blocked or only
 * user-triggered signals are connected. The children have no common layout: arrange() places them
 * by hand, and heightForWidth() has to add up the same parts. Icons are painted apart from the
 * texts because they also depend on the palette.
 */
#include "ui/player/preview_controls.h"

#include "core/bilingual.h"
#include "core/detached_task.h"
#include "ui/player/preview_icons.h"
#include "ui/player/preview_playback.h"
#include "ui/theme.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyleOptionSlider>

#include <algorithm>
#include <chrono>
#include <climits>

namespace ondrel {

namespace {

constexpr int sliderGap = 4;
constexpr int lineGap = 8;
constexpr int checkGap = 12;
constexpr int stepButton = 36;
constexpr int playButtonSize = 44;

// QSlider counts in int, so longer times are pinned at INT_MAX milliseconds (almost 25 days) and
// negative ones become 0.
int wholeMilliseconds(std::chrono::milliseconds value)
{
    return static_cast<int>(std::clamp<qint64>(value.count(), 0, INT_MAX));
}

QPushButton *roundButton(QWidget *parent, const char *name, ButtonLook look, int size)
{
    // The parent owns the button. Half the size serves as radius and as icon size: 44 gives a
    // circle of radius 22 with a 22 pixel icon. With Qt::TabFocus a click does not take the
    // keyboard focus.
    auto *button = new QPushButton(parent);
    button->setObjectName(QLatin1String(name));
    setButtonLook(*button, look);
    // The application's button rule pads for text; these hold a pictogram only.
    button->setStyleSheet(QStringLiteral("QPushButton { padding: 0px; border-radius: %1px; }").arg(size / 2));
    button->setFixedSize(size, size);
    button->setIconSize(QSize(size / 2, size / 2));
    button->setFocusPolicy(Qt::TabFocus);
    return button;
}

QColor withAlpha(QColor colour, float alpha)
{
    colour.setAlphaF(alpha);
    return colour;
}

// "mm:ss": whole minutes, at least two digits and not wrapped at 60, then the seconds.
QString previewClock(std::chrono::milliseconds duration)
{
    // Fractions are cut off, not rounded: 59,999 ms reads 00:59. 3,725,000 ms are 3725 seconds and
    // read 62:05; a negative duration reads 00:00.
    const qint64 seconds = std::max<qint64>(0, duration.count()) / 1000;
    return QStringLiteral("%1:%2")
        .arg(seconds / 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// An entry of the segment picker: "第 2 段  / 5", "Segment 2  / 5".
QString segmentEntry(bool chinese, qint64 number, int count)
{
    const QString which = chinese ? QStringLiteral("第 %1 段").arg(number) : QStringLiteral("Segment %1").arg(number);
    return which + QStringLiteral("  / ") + QString::number(count);
}

// An entry of the rate picker: "0.5×".
QString rateEntry(double rate)
{
    return QString::number(rate, 'f', 1) + QChar(0x00D7);
}

} // namespace

SeekSlider::SeekSlider(QWidget *parent) : QSlider(Qt::Horizontal, parent) {}

void SeekSlider::mousePressEvent(QMouseEvent *event)
{
    // Other buttons and an empty range go straight to QSlider's own handling.
    if (event->button() == Qt::LeftButton && maximum() > minimum()) {
        QStyleOptionSlider option;
        initStyleOption(&option);
        const QRect handle = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
        const QPoint at = event->position().toPoint();
        // A press on the handle itself must not move the value, or the handle would jump to centre
        // itself under the pointer.
        if (!handle.contains(at)) {
            const QRect groove = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, this);
            // The handle's left edge travels only the groove's width less its own. With a groove
            // of 200 from x = 0, a handle of 20 and a range of 0 to 1000, a press at 100 gives
            // offset 90 of span 180, so value 500. The lower bound of 1 keeps the span positive
            // when the handle fills the groove.
            const int span = std::max(1, groove.width() - handle.width());
            const int offset = std::clamp(at.x() - groove.left() - handle.width() / 2, 0, span);
            setValue(QStyle::sliderValueFromPosition(minimum(), maximum(), offset, span, option.upsideDown));
            // The handle is under the pointer now: the press goes on as a drag of it.
        }
    }
    QSlider::mousePressEvent(event);
}

PreviewControls::PreviewControls(PreviewPlayback &playback, QWidget *parent) : QWidget(parent), core(playback)
{
    setObjectName(QStringLiteral("PreviewControls"));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

    position = new SeekSlider(this);
    position->setObjectName(QStringLiteral("PreviewSlider"));
    position->setFocusPolicy(Qt::TabFocus);
    // The slider's unit is the millisecond, so arrow and page keys both move by five seconds.
    position->setSingleStep(5000);
    position->setPageStep(5000);

    transportRow = new QWidget(this);
    transportRow->setObjectName(QStringLiteral("PreviewTransport"));
    previous = roundButton(transportRow, "PreviewPrevious", ButtonLook::text, stepButton);
    play = roundButton(transportRow, "PreviewPlay", ButtonLook::filled, playButtonSize);
    next = roundButton(transportRow, "PreviewNext", ButtonLook::text, stepButton);
    clock = new QLabel(transportRow);
    clock->setObjectName(QStringLiteral("PreviewClock"));
    rate = new QComboBox(transportRow);
    rate->setObjectName(QStringLiteral("PreviewRate"));
    rate->setFocusPolicy(Qt::TabFocus);
    for (const double value : rates)
        rate->addItem(rateEntry(value), value);
    auto *row = new QHBoxLayout(transportRow);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->addWidget(previous);
    row->addWidget(play);
    row->addWidget(next);
    row->addSpacing(10);
    row->addWidget(clock);
    row->addSpacing(10);
    row->addWidget(rate);

    continuous = new QCheckBox(this);
    continuous->setObjectName(QStringLiteral("PreviewContinuous"));
    continuous->setFocusPolicy(Qt::TabFocus);
    segments = new QComboBox(this);
    segments->setObjectName(QStringLiteral("PreviewSegments"));
    segments->setFocusPolicy(Qt::TabFocus);
    segments->setSizeAdjustPolicy(QComboBox::AdjustToContents);

    // Each call puts its second widget right after the first, so the chain has to be built from
    // front to back.
    setTabOrder(position, previous);
    setTabOrder(previous, play);
    setTabOrder(play, next);
    setTabOrder(next, rate);
    setTabOrder(rate, continuous);
    setTabOrder(continuous, segments);

    // valueChanged also fires for changes made by code, which is why refresh() blocks the slider's
    // signals while it writes.
    connect(position, &QSlider::valueChanged, this, &PreviewControls::seekTo);
    // The core drops a seek requested while another is running, so values passed during a drag can
    // be lost. The release asks once more for the value where the handle was let go.
    connect(position, &QSlider::sliderReleased, this, [this] { seekTo(position->value()); });
    connect(previous, &QPushButton::clicked, this, [this] {
        // The new segment goes on playing only if the current one plays. No range check is needed
        // here: _openPart() returns at once for an index outside the list.
        startDetached(core._openPart(core.currentPart() - 1, core.playing()), QStringLiteral("opening a segment"));
    });
    connect(next, &QPushButton::clicked, this, [this] {
        startDetached(core._openPart(core.currentPart() + 1, core.playing()), QStringLiteral("opening a segment"));
    });
    connect(play, &QPushButton::clicked, this,
            [this] { startDetached(core._setPlaying(!core.playing()), QStringLiteral("playing or pausing")); });
    // activated comes only from the user's choice, so setCurrentIndex() in refresh() does not
    // change the rate again. The index fits `rates` because the entries were added in that order.
    connect(rate, &QComboBox::activated, this, [this](int index) {
        if (index < 0 || index >= static_cast<int>(std::size(rates))) return;
        startDetached(core._changeRate(rates[index]), QStringLiteral("changing the rate"));
    });
    // clicked, not toggled: setChecked() in refresh() would emit toggled.
    connect(continuous, &QCheckBox::clicked, this, [this](bool on) { core.setContinuous(on); });
    connect(segments, &QComboBox::activated, this, [this](int index) {
        // Opening the current segment again would throw its players away and start from the
        // beginning.
        if (index == core.currentPart()) return;
        startDetached(core._openPart(index, core.playing()), QStringLiteral("opening a segment"));
    });

    // Needed before the first refresh: `zh` starts as true, so refresh(true) sees no change of
    // language and would leave these texts empty.
    describe();
    refresh(true);
}

// The play button is left out, since its text also depends on whether the core is playing;
// refresh() sets it.
void PreviewControls::describe()
{
    position->setAccessibleName(tr2(zh, "播放位置", "Position"));
    previous->setToolTip(tr2(zh, "上一段", "Previous segment"));
    previous->setAccessibleName(previous->toolTip());
    next->setToolTip(tr2(zh, "下一段", "Next segment"));
    next->setAccessibleName(next->toolTip());
    rate->setToolTip(tr2(zh, "播放速度", "Playback speed"));
    rate->setAccessibleName(rate->toolTip());
    continuous->setText(tr2(zh, "连续播放", "Continuous"));
    segments->setAccessibleName(tr2(zh, "分段", "Segment"));
}

void PreviewControls::seekTo(int milliseconds)
{
    startDetached(core._seek(std::chrono::milliseconds(milliseconds)), QStringLiteral("seeking"));
}

void PreviewControls::refresh(bool chinese)
{
    // Called for every position report: a text is set again only when what it says changes (each setting is an
    // event for assistive technology).
    const bool languageChanged = chinese != zh;
    // Stored before describe(), which reads it.
    zh = chinese;
    if (languageChanged) describe();
    // Two levels: after a failure the segment buttons and the picker stay usable, so that the user
    // can move to another segment, while slider, play and rate are disabled.
    const bool settled = !core.opening() && !core.closed();
    const bool enabled = settled && !core.failure();
    const int duration = wholeMilliseconds(core.duration());

    {
        // Only the user's changes seek.
        const QSignalBlocker quiet(position);
        // An unknown duration of 0 still gets a range of 0 to 1; the slider is then disabled
        // below.
        position->setRange(0, std::max(duration, 1));
        // While the user holds the handle, position reports must not pull it away.
        if (!position->isSliderDown()) position->setValue(std::clamp(wholeMilliseconds(core.position()), 0, duration));
    }
    position->setEnabled(enabled && duration > 0);

    const int count = core.segmentCount();
    const int part = core.currentPart();
    // Parts count from 0: of five segments, part 0 has no previous one and part 4 no next one.
    previous->setEnabled(settled && part >= 1);
    next->setEnabled(settled && part + 1 < count);
    play->setEnabled(enabled);
    // The null icon forces the first painting, when `iconsPlaying` may already equal the core's
    // state.
    const bool playingChanged = core.playing() != iconsPlaying || play->icon().isNull();
    if (playingChanged) {
        iconsPlaying = core.playing();
        paintIcons();
    }
    if (playingChanged || languageChanged) {
        const QString playText = iconsPlaying ? tr2(zh, "暂停", "Pause") : tr2(zh, "播放", "Play");
        play->setToolTip(playText);
        play->setAccessibleName(playText);
    }

    clock->setText(previewClock(core.position()) + QStringLiteral(" / ") + previewClock(core.duration()));
    // The digits change every second; the width only with the number of them.
    QString widest = clock->text();
    // "03:47 / 12:30" is measured as "00:00 / 00:00", so the minimum width holds still while the
    // digits run and the rate picker beside it does not shift.
    for (QChar &c : widest)
        if (c.isDigit()) c = QLatin1Char('0');
    clock->setMinimumWidth(clock->fontMetrics().horizontalAdvance(widest) + 2);

    // Comparing doubles exactly works for rates picked here, because the core keeps the very value
    // it was handed. A rate outside the table leaves the picker without a selection.
    const auto rateIndex = std::find(std::begin(rates), std::end(rates), core.rate());
    rate->setCurrentIndex(rateIndex == std::end(rates) ? -1 : static_cast<int>(rateIndex - std::begin(rates)));
    rate->setEnabled(enabled);

    continuous->setChecked(core.continuous());
    // Usable while a segment opens and after a failure, since the core only stores the flag and
    // reads it when a segment ends.
    continuous->setEnabled(!core.closed());

    // Empty at first, so the first refresh fills the list. Later position reports leave the
    // entries alone and do not disturb an open list.
    if (segmentEntries != std::pair{zh, count}) {
        segmentEntries = std::pair{zh, count};
        const QSignalBlocker quiet(segments);
        segments->clear();
        for (const PreviewSegment &segment : core.session().segments())
            segments->addItem(segmentEntry(zh, segment.number, count));
    }
    // Has to follow the refill, because clearing the list loses the current index.
    segments->setCurrentIndex(part);
    segments->setEnabled(settled);

    if (languageChanged) updateGeometry();
    // The clock's minimum width may have changed without any resize event.
    arrange();
}

void PreviewControls::paintIcons()
{
    // The colours are fixed when an icon is made, so changeEvent() calls this again after a change
    // of palette or style.
    const ColourRoles &colours = colourRolesOf(*this);
    const QColor muted = withAlpha(colours.onSurfaceVariant, 0.6F);
    previous->setIcon(previewIcon(PreviewIcon::previous, colours.onSurface, muted));
    next->setIcon(previewIcon(PreviewIcon::next, colours.onSurface, muted));
    play->setIcon(previewIcon(iconsPlaying ? PreviewIcon::pause : PreviewIcon::play, colours.onPrimary,
                              colours.onSurfaceVariant));
}

void PreviewControls::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) paintIcons();
}

// Must agree with arrange(). With heights of 20 for the slider, 44 for the transport and 24 for
// the ends, width 680 gives 20 + 4 + 44 = 68 and width 679 gives 20 + 4 + 44 + 8 + 24 = 100.
int PreviewControls::heightForWidth(int w) const
{
    const int sliderHeight = position->sizeHint().height();
    const int transportHeight = transportRow->sizeHint().height();
    const int endsHeight = std::max(continuous->sizeHint().height(), segments->sizeHint().height());
    if (w >= oneRowWidth) return sliderHeight + sliderGap + std::max(transportHeight, endsHeight);
    return sliderHeight + sliderGap + transportHeight + lineGap + endsHeight;
}

QSize PreviewControls::sizeHint() const
{
    return {maxWidth, heightForWidth(maxWidth)};
}

QSize PreviewControls::minimumSizeHint() const
{
    // Width 0 selects the two-line arrangement, the taller of the two.
    return {transportRow->minimumSizeHint().width(), heightForWidth(0)};
}

void PreviewControls::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    arrange();
}

void PreviewControls::arrange()
{
    const int w = width();
    const int sliderHeight = position->sizeHint().height();
    position->setGeometry(0, 0, w, sliderHeight);
    const int top = sliderHeight + sliderGap;

    const QSize transportSize(std::min(transportRow->sizeHint().width(), w), transportRow->sizeHint().height());
    const QSize checkSize = continuous->sizeHint();
    const QSize pickerSize(std::min(segments->sizeHint().width(), w), segments->sizeHint().height());
    if (w >= oneRowWidth) {
        const int rowHeight = std::max({transportSize.height(), checkSize.height(), pickerSize.height()});
        // Centres a widget in the shared row: with top 24 and a row of 44, a height of 24 starts
        // at 24 + 10 = 34.
        const auto middle = [&](int h) { return top + (rowHeight - h) / 2; };
        transportRow->setGeometry(QRect(QPoint(0, middle(transportSize.height())), transportSize));
        continuous->setGeometry(QRect(QPoint(transportSize.width() + checkGap, middle(checkSize.height())), checkSize));
        segments->setGeometry(QRect(QPoint(w - pickerSize.width(), middle(pickerSize.height())), pickerSize));
    } else {
        transportRow->setGeometry(QRect(QPoint((w - transportSize.width()) / 2, top), transportSize));
        const int second = top + transportSize.height() + lineGap;
        const int rowHeight = std::max(checkSize.height(), pickerSize.height());
        continuous->setGeometry(QRect(QPoint(0, second + (rowHeight - checkSize.height()) / 2), checkSize));
        segments->setGeometry(
            QRect(QPoint(w - pickerSize.width(), second + (rowHeight - pickerSize.height()) / 2), pickerSize));
    }
}

} // namespace ondrel
