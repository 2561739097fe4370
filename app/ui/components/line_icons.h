#pragma once

#include <QColor>
#include <QIcon>
#include <QPen>
#include <QRectF>

#include <functional>
#include <optional>

class QPainter;

namespace ondrel {

// The few pictograms the screens draw themselves: thin strokes in one colour, so they follow the theme.
enum class LineIcon { folder, plus, info, person, refresh, download, play };

void drawLineIcon(QPainter &painter, LineIcon icon, const QRectF &box, const QColor &colour);

// The pictogram as an icon of `size` logical pixels, drawn for high-density screens as well.
QIcon lineIcon(LineIcon icon, const QColor &colour, int size = 18);
// The same with another colour for a disabled button.
QIcon lineIcon(LineIcon icon, const QColor &colour, const QColor &disabledColour, int size = 18);

// The drawing set-up every pictogram shares: `painter` saved and given the thin round stroke in `colour`, and the
// square of `box` in which coordinates 0 to 1 are placed. Restore the painter when done.
struct IconCanvas
{
    QRectF square;
    QPen pen;
    QPointF at(qreal x, qreal y) const
    {
        return {square.left() + x * square.width(), square.top() + y * square.height()};
    }
    qreal side() const { return square.width(); }
};
IconCanvas beginIcon(QPainter &painter, const QRectF &box, const QColor &colour);

// An icon of `size` logical pixels that `draw` paints into a box in a colour: `colour` for the normal state and,
// when given, `disabledColour` for the disabled one; at 1x and 2x.
using IconPainter = std::function<void(QPainter &painter, const QRectF &box, const QColor &colour)>;
QIcon paintedIcon(const IconPainter &draw, const QColor &colour, std::optional<QColor> disabledColour, int size);

} // namespace ondrel
