/*
 * Paints the panel from a few flags and turns left clicks and activation keys into a single
 * clicked signal. The setters and event handlers only record state and ask for a repaint;
 * paintEvent then picks the colours from highlighted, hovered, pressed, the focus and the enabled
 * state. sizeHint and paintEvent add up the same icon, gap and font heights, so a change to one
 * needs the same change in the other.
 */
#include "ui/components/drop_zone.h"

#include "ui/components/line_icons.h"
#include "ui/theme.h"

#include <QEnterEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace ondrel {
namespace {

constexpr int iconSize = 36;
constexpr int padding = 20;
constexpr int lineGap = 6;

QColor withAlpha(QColor colour, qreal alpha)
{
    colour.setAlphaF(static_cast<float>(alpha));
    return colour;
}

} // namespace

// Strong focus lets both Tab and a click give the focus that keyPressEvent depends on. The fixed
// vertical policy holds the panel at the height of sizeHint while its width may grow.
DropZone::DropZone(QWidget *parent) : QWidget(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAttribute(Qt::WA_Hover);
}

void DropZone::setTexts(const QString &title, const QString &hint)
{
    // Unchanged texts cost neither a new layout nor a repaint. Changed ones need both, since
    // sizeHint measures them.
    if (title == titleText && hint == hintText) return;
    titleText = title;
    hintText = hint;
    setAccessibleName(title);
    setAccessibleDescription(hint);
    updateGeometry();
    update();
}

void DropZone::setHighlighted(bool on)
{
    if (on == highlighted) return;
    highlighted = on;
    update();
}

// Derived from the widget's font on each call, so measuring and painting follow a font change
// without a cached copy going stale.
QFont DropZone::titleFont() const
{
    QFont f = font();
    f.setPixelSize(15);
    f.setWeight(QFont::DemiBold);
    return f;
}

QFont DropZone::hintFont() const
{
    QFont f = font();
    f.setPixelSize(13);
    return f;
}

QSize DropZone::sizeHint() const
{
    const QFontMetrics title(titleFont());
    const QFontMetrics hint(hintFont());
    // Texts 200 pixels wide give 200 + 40 = 240, which the next line raises to 320; texts 300 wide
    // give 340.
    const int width = std::max(title.horizontalAdvance(titleText), hint.horizontalAdvance(hintText)) + 2 * padding;
    return {std::max(width, 320), 2 * padding + iconSize + 2 * lineGap + title.height() + hint.height()};
}

// The width may shrink below the text, because paintEvent elides both lines. The height may not,
// as nothing there shrinks vertically.
QSize DropZone::minimumSizeHint() const
{
    return {200, sizeHint().height()};
}

void DropZone::paintEvent(QPaintEvent *)
{
    const ColourRoles &colours = colourRolesOf(*this);
    const bool enabled = isEnabled();
    // Focus thickens and colours the border just as highlighting does, but only highlighting also
    // brings the stronger fill.
    const bool lit = enabled && (highlighted || hasFocus());
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);

    // A 2 pixel pen reaches 1 pixel outside its path, so the inset keeps the border from being cut
    // off at the widget's edge.
    const QRectF frame = QRectF(rect()).adjusted(1, 1, -1, -1);
    QPainterPath outline;
    outline.addRoundedRect(frame, 10, 10);
    QColor fill = colours.surface;
    if (enabled && highlighted)
        fill = withAlpha(colours.primary, 0.14);
    else if (enabled && (hovered || pressed))
        fill = withAlpha(colours.primary, 0.06);
    // The tint is translucent, so the opaque surface goes under it; otherwise whatever lies behind
    // the widget would show through.
    painter.fillPath(outline, colours.surface);
    painter.fillPath(outline, fill);
    QPen border(lit ? colours.primary : withAlpha(colours.onSurfaceVariant, 0.55), lit ? 2.0 : 1.5);
    border.setStyle(Qt::DashLine);
    painter.setPen(border);
    painter.drawPath(outline);

    const QFontMetrics titleMetrics(titleFont());
    const QFontMetrics hintMetrics(hintFont());
    const int contentHeight = iconSize + lineGap + titleMetrics.height() + lineGap + hintMetrics.height();
    // Centres the block vertically. At the height from sizeHint, y comes out as exactly the
    // padding, 20.
    qreal y = (height() - contentHeight) / 2.0;
    const QColor iconColour = enabled ? colours.primary : colours.onSurfaceVariant;
    drawLineIcon(painter, LineIcon::folder, QRectF((width() - iconSize) / 2.0, y, iconSize, iconSize), iconColour);
    y += iconSize + lineGap;

    const int textWidth = width() - 2 * padding;
    painter.setFont(titleFont());
    painter.setPen(enabled ? colours.onSurface : colours.onSurfaceVariant);
    painter.drawText(QRectF(padding, y, textWidth, titleMetrics.height()), Qt::AlignHCenter | Qt::AlignVCenter,
                     titleMetrics.elidedText(titleText, Qt::ElideRight, textWidth));
    y += titleMetrics.height() + lineGap;
    painter.setFont(hintFont());
    painter.setPen(colours.onSurfaceVariant);
    painter.drawText(QRectF(padding, y, textWidth, hintMetrics.height()), Qt::AlignHCenter | Qt::AlignVCenter,
                     hintMetrics.elidedText(hintText, Qt::ElideRight, textWidth));
}

void DropZone::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    pressed = true;
    update();
    event->accept();
}

void DropZone::mouseReleaseEvent(QMouseEvent *event)
{
    // A release counts only when the press began here and has not been dropped by leaveEvent.
    if (event->button() != Qt::LeftButton || !pressed) return QWidget::mouseReleaseEvent(event);
    pressed = false;
    update();
    event->accept();
    // Emitted last, with the press already cleared, so a slot that opens a dialog does not find
    // the panel still pressed. Letting go outside the panel cancels the click.
    if (rect().contains(event->position().toPoint())) Q_EMIT clicked();
}

void DropZone::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
        event->accept();
        Q_EMIT clicked();
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}

void DropZone::enterEvent(QEnterEvent *event)
{
    hovered = true;
    update();
    QWidget::enterEvent(event);
}

void DropZone::leaveEvent(QEvent *event)
{
    hovered = false;
    // Drops the press along with the hover, so a release that arrives afterwards is no click.
    pressed = false;
    update();
    QWidget::leaveEvent(event);
}

void DropZone::focusInEvent(QFocusEvent *event)
{
    update();
    QWidget::focusInEvent(event);
}

void DropZone::focusOutEvent(QFocusEvent *event)
{
    update();
    QWidget::focusOutEvent(event);
}

void DropZone::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::EnabledChange || event->type() == QEvent::PaletteChange) update();
    QWidget::changeEvent(event);
}

} // namespace ondrel
