#pragma once

#include <QColor>
#include <QIcon>
#include <QRectF>

class QPainter;

namespace ondrel {

// The few pictograms the screens draw themselves: thin strokes in one colour, so they follow the theme.
enum class LineIcon { folder, plus, info, person };

void drawLineIcon(QPainter &painter, LineIcon icon, const QRectF &box, const QColor &colour);

// The pictogram as an icon of `size` logical pixels, drawn for high-density screens as well.
QIcon lineIcon(LineIcon icon, const QColor &colour, int size = 18);

} // namespace ondrel
