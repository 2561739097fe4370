/*
 * Lays out four video tiles in one centred box and puts a message card with a moving strip over
 * them. A new arrangement or a resize of the area leads to one layout pass, which computes the
 * box, places the tiles in it and gives the overlay the same rectangle. The overlay centres its
 * card whenever its own size or its text changes. Its hidden state doubles as the "no message"
 * state, and its animation timer follows its show and hide events.
 */
#include "ui/player/preview_video_area.h"

#include "ui/components/progress_strip.h"
#include "ui/components/spinner.h"
#include "ui/player/preview_video_tile.h"
#include "ui/theme.h"

#include <QAccessible>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QTimerEvent>

#include <algorithm>
#include <cmath>

namespace ondrel {

PreviewOverlay::PreviewOverlay(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("PreviewOverlay"));
    // Clicks pass through the overlay to the tile beneath it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    card = new QWidget(this);
    card->setObjectName(QStringLiteral("PreviewOverlayCard"));
    // Dark in both themes: it sits on video.
    card->setAttribute(Qt::WA_StyledBackground, true);
    card->setStyleSheet(QStringLiteral("#PreviewOverlayCard { background: rgba(8, 12, 20, 205); border-radius: 12px; }"
                                       "#PreviewOverlayText { color: #F2F5FA; }"));
    spinner = new Spinner(card, 24);
    label = new QLabel(card);
    label->setObjectName(QStringLiteral("PreviewOverlayText"));
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    auto *row = new QHBoxLayout(card);
    row->setContentsMargins(18, 14, 20, 14);
    row->setSpacing(14);
    row->addWidget(spinner, 0, Qt::AlignVCenter);
    row->addWidget(label, 1);
    // Hidden explicitly, so that showing the parent does not show an empty card and message()
    // starts as none.
    hide();
}

void PreviewOverlay::setMessage(const std::optional<QString> &text)
{
    if (!text) {
        hide();
        return;
    }
    // Setting the same text again while the overlay is up causes neither a new layout nor a second
    // announcement. After a hide the label keeps its old text, so the same message shown again
    // skips the layout but is still announced as shown.
    const bool changedText = label->text() != *text;
    if (changedText) {
        label->setText(*text);
        label->setAccessibleName(*text);
        card->adjustSize();
        placeCard();
    }
    if (isHidden()) {
        show();
        raise();
        QAccessibleEvent shown(label, QAccessible::ObjectShow);
        QAccessible::updateAccessibility(&shown);
    } else if (changedText) {
        // A live region: the new text is read out without the user moving there.
        QAccessibleEvent renamed(label, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&renamed);
    }
}

std::optional<QString> PreviewOverlay::message() const
{
    // isHidden() tells whether the overlay itself was hidden, so a message set while the parent is
    // not on screen is still returned.
    if (isHidden()) return std::nullopt;
    return label->text();
}

void PreviewOverlay::placeCard()
{
    // The card takes its preferred size but is cut to the overlay, so in a small box it never
    // extends past the edges.
    const QSize size = card->sizeHint().boundedTo(this->size());
    card->setGeometry(QRect(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size));
}

void PreviewOverlay::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeCard();
}

void PreviewOverlay::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const ColourRoles &colours = colourRolesOf(*this);
    const QRectF strip(0, height() - stripHeight, width(), stripHeight);
    QColor track = colours.primary;
    track.setAlphaF(0.25F);
    ProgressStrip::paintStrip(painter, strip, std::nullopt, phase / 100.0, track, colours.primary);
}

void PreviewOverlay::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != animation.timerId()) return QWidget::timerEvent(event);
    // One step per 16 ms tick makes a cycle of about 1.6 seconds; phase stays within 0 to 99,
    // which paintEvent turns into 0.00 to 0.99.
    phase = (phase + 1) % 100;
    update(QRect(0, height() - stripHeight, width(), stripHeight));
}

void PreviewOverlay::showEvent(QShowEvent *event)
{
    animation.start(16, this);
    QWidget::showEvent(event);
}

void PreviewOverlay::hideEvent(QHideEvent *event)
{
    animation.stop();
    QWidget::hideEvent(event);
}

PreviewVideoArea::PreviewVideoArea(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("PreviewVideoArea"));
    for (int key = 0; key < 4; ++key) {
        auto *tile = new PreviewVideoTile(key, this);
        tiles.at(static_cast<std::size_t>(key)) = tile;
        // The tiles cover the area, and their pictures may be opaque: the area itself is then not drawn at all.
        connect(tile, &PreviewVideoTile::painted, this, &PreviewVideoArea::painted);
    }
    cover = new PreviewOverlay(this);
    // Left to right CAM0 to CAM3, which is also the order Tab walks.
    for (int key = 3; key > 0; --key)
        setTabOrder(tiles.at(static_cast<std::size_t>(key)), tiles.at(static_cast<std::size_t>(key - 1)));
}

void PreviewVideoArea::setArrangement(double ratio, std::optional<int> focusedKey)
{
    // A ratio that is NaN, infinite, zero or negative would break the divisions in videoRect();
    // 16:3 is four 4:3 pictures side by side.
    if (!std::isfinite(ratio) || ratio <= 0) ratio = 16.0 / 3.0;
    if (ratio == aspect && focusedKey == focused) return;
    aspect = ratio;
    focused = focusedKey;
    arrange();
}

QRect PreviewVideoArea::videoRect() const
{
    // The width is limited by the area or by its height times the ratio, whichever is smaller. At
    // 16:3, an area of 1600 × 900 gives a box of 1600 × 300 at y 300, and one of 1600 × 240 gives
    // 1280 × 240 at x 160.
    const int w = std::max(0, static_cast<int>(std::min<double>(width(), height() * aspect)));
    const int h = std::max(0, static_cast<int>(std::lround(w / aspect)));
    return {(width() - w) / 2, (height() - std::min(h, height())) / 2, w, std::min(h, height())};
}

void PreviewVideoArea::arrange()
{
    const QRect box = videoRect();
    if (focused) {
        for (PreviewVideoTile *tile : tiles) {
            // A focused key outside 0 to 3 matches no tile and leaves all four hidden. Hidden
            // tiles keep their old geometry until the side-by-side layout places them again.
            const bool shown = tile->key() == *focused;
            if (shown) tile->setGeometry(box);
            tile->setVisible(shown);
        }
    } else {
        // Equal widths; the pixel or two the division leaves goes to the last tile.
        const int each = std::max(0, (box.width() - 3 * tileGap) / 4);
        for (int slot = 0; slot < 4; ++slot) {
            PreviewVideoTile *tile = tiles.at(static_cast<std::size_t>(3 - slot));
            const int left = box.left() + slot * (each + tileGap);
            // QRect::right() is left plus width minus 1, hence the + 1. In a box 1602 wide each
            // tile gets 397, and the last runs from 1203 to 1602, which is 399.
            const int right = slot == 3 ? box.right() + 1 : left + each;
            tile->setGeometry(left, box.top(), std::max(0, right - left), box.height());
            tile->setVisible(true);
        }
    }
    cover->setGeometry(box);
    // Raising keeps the overlay above its sibling tiles and does not show it when it is hidden.
    cover->raise();
}

void PreviewVideoArea::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    arrange();
}

void PreviewVideoArea::paintEvent(QPaintEvent *)
{
    Q_EMIT painted();
}

} // namespace ondrel
