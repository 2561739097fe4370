/*
 * Draws a job's status as a tinted, rounded label and supplies the status colours behind it. Font,
 * measuring and painting are static and take what they need as arguments, so a chip can be drawn
 * without creating a widget; the widget feeds its stored status and label through the same
 * functions. Light or dark is decided at paint time from the current surface colour, so no theme
 * state is kept here.
 */
#include "ui/components/status_chip.h"

#include "ui/theme.h"

#include <QFontMetrics>
#include <QPainter>

#include <algorithm>

namespace ondrel {
namespace {

constexpr int padX = 8;
constexpr int padY = 3;
constexpr qreal radius = 6;

// Both role sets are built on the first call and kept, so later paints cost no theme construction
// and the returned reference stays valid.
const ColourRoles &rolesFor(bool dark)
{
    static const ColourRoles light = ondrelTheme(false).colours;
    static const ColourRoles night = ondrelTheme(true).colours;
    return dark ? night : light;
}

QColor withAlpha(QColor colour, float alpha)
{
    colour.setAlphaF(alpha);
    return colour;
}

} // namespace

ChipColours statusChipColours(JobStatusUi status, bool dark)
{
    QColor text;
    // A new status needs its own case here: without one, text stays an invalid QColor and the box
    // is derived from it.
    switch (status) {
    case JobStatusUi::queued:
        // Waiting is not a state to draw attention to: muted text on the divider colour.
        return {rolesFor(dark).onSurfaceVariant, withAlpha(rolesFor(dark).outline, 0.20F)};
    case JobStatusUi::uploading:
        text = QColor::fromRgb(dark ? 0x2EE6C7 : 0x0C9B86);
        break;
    case JobStatusUi::paused:
        text = warningColour(dark);
        break;
    case JobStatusUi::failed:
        text = QColor::fromRgb(dark ? 0xFF5C7A : 0xD12B4A);
        break;
    case JobStatusUi::submitted:
        text = successColour(dark);
        break;
    }
    return {text, withAlpha(text, 0.14F)};
}

QColor warningColour(bool dark)
{
    return QColor::fromRgb(dark ? 0xFF8B4A : 0xC45C20);
}

QColor successColour(bool dark)
{
    return QColor::fromRgb(dark ? 0x3EE0A0 : 0x1A8A5C);
}

bool isDarkTheme(const QWidget &widget)
{
    return colourRolesOf(widget).surface.lightness() < 128;
}

StatusChip::StatusChip(JobStatusUi status, const QString &text, QWidget *parent)
    : QWidget(parent), current(status), label(text)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(text);
}

void StatusChip::setStatus(JobStatusUi status, const QString &text)
{
    if (status == current && text == label) return;
    const bool resized = text != label;
    current = status;
    label = text;
    setAccessibleName(text);
    // The size depends on the label and font, not on the status, so a colour change alone skips
    // the relayout.
    if (resized) updateGeometry();
    update();
}

QSize StatusChip::sizeHint() const
{
    return chipSize(label, chipFont(font()));
}

QFont StatusChip::chipFont(const QFont &base)
{
    QFont font = base;
    font.setPixelSize(11);
    font.setWeight(QFont::DemiBold);
    return font;
}

QSize StatusChip::chipSize(const QString &text, const QFont &font)
{
    const QFontMetrics metrics(font);
    // Text 40 px wide and 14 px high gives a chip of 56 x 20.
    return {metrics.horizontalAdvance(text) + 2 * padX, metrics.height() + 2 * padY};
}

void StatusChip::paintChip(QPainter &painter, const QRect &box, JobStatusUi status, const QString &text, bool dark,
                           const QFont &font)
{
    const ChipColours colours = statusChipColours(status, dark);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colours.box);
    painter.drawRoundedRect(QRectF(box), radius, radius);
    painter.setFont(font);
    painter.setPen(colours.text);
    painter.drawText(box, Qt::AlignCenter, text);
    painter.restore();
}

void StatusChip::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QSize size = sizeHint();
    // Centred vertically and cut to the widget's width: a 20 px chip in a 30 px high widget starts
    // at y = 5.
    const QRect box(0, (height() - size.height()) / 2, std::min(width(), size.width()), size.height());
    paintChip(painter, box, current, label, isDarkTheme(*this), chipFont(font()));
}

} // namespace ondrel
