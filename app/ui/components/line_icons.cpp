/*
 * Draws small one-colour pictograms with QPainter and wraps them as icons. beginIcon saves the
 * painter and fits a centred square into the box, drawLineIcon strokes one shape in the unit
 * coordinates of that square and restores the painter, and paintedIcon runs a painting function
 * for each colour state and pixel density. Both lineIcon overloads pass drawLineIcon to
 * paintedIcon. No state is kept between calls.
 */
#include "ui/components/line_icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <algorithm>
#include <utility>
#include <vector>

namespace ondrel {

// The square takes the shorter side of the box and shares its centre: a box of 30 by 18 gives a
// square of 18 that starts 6 from the left. The save is matched by the restore at the end of
// drawLineIcon; a caller that leaves it out carries the pen, brush and hint into its later
// drawing.
IconCanvas beginIcon(QPainter &painter, const QRectF &box, const QColor &colour)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal side = std::min(box.width(), box.height());
    // A twelfth of the side is 1.5 at 18 pixels and 3 at 36; below 18 the width stays at 1.5 so
    // that small icons keep a visible stroke.
    IconCanvas canvas{QRectF(box.center().x() - side / 2, box.center().y() - side / 2, side, side),
                      QPen(colour, std::max(1.5, side / 12.0))};
    canvas.pen.setCapStyle(Qt::RoundCap);
    canvas.pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(canvas.pen);
    painter.setBrush(Qt::NoBrush);
    return canvas;
}

void drawLineIcon(QPainter &painter, LineIcon icon, const QRectF &box, const QColor &colour)
{
    const IconCanvas canvas = beginIcon(painter, box, colour);
    const qreal side = canvas.side();
    const QPen &pen = canvas.pen;
    const auto at = [&canvas](qreal x, qreal y) { return canvas.at(x, y); };
    switch (icon) {
    case LineIcon::folder: {
        QPainterPath path;
        path.moveTo(at(0.10, 0.80));
        path.lineTo(at(0.10, 0.22));
        path.lineTo(at(0.40, 0.22));
        path.lineTo(at(0.50, 0.32));
        path.lineTo(at(0.90, 0.32));
        path.lineTo(at(0.90, 0.80));
        path.closeSubpath();
        painter.drawPath(path);
        painter.drawLine(at(0.10, 0.44), at(0.90, 0.44));
        break;
    }
    case LineIcon::plus:
        painter.drawLine(at(0.5, 0.18), at(0.5, 0.82));
        painter.drawLine(at(0.18, 0.5), at(0.82, 0.5));
        break;
    case LineIcon::info: {
        painter.drawEllipse(QRectF(at(0.08, 0.08), at(0.92, 0.92)));
        painter.drawLine(at(0.5, 0.46), at(0.5, 0.72));
        // Without an outline the dot's size depends on its radii alone: a pen of 1.5 gives a
        // radius of 1.125.
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        const qreal dot = pen.widthF() * 0.75;
        painter.drawEllipse(at(0.5, 0.30), dot, dot);
        break;
    }
    case LineIcon::person: {
        painter.drawEllipse(QRectF(at(0.34, 0.14), at(0.66, 0.46)));
        // Arc angles are in sixteenths of a degree, so this is the upper half of the ellipse. The
        // rectangle reaches down to 1.16, outside the square, but the drawn half ends at its
        // middle, 0.88.
        painter.drawArc(QRectF(at(0.18, 0.60), at(0.82, 1.16)), 0, 180 * 16);
        break;
    }
    case LineIcon::refresh: {
        // Five sixths of a circle, clockwise from the right, with the arrow head at its end (upper right).
        const QRectF circle(at(0.2, 0.22), at(0.8, 0.82));
        constexpr qreal startDegrees = 0.0;
        constexpr qreal spanDegrees = -300.0;
        painter.drawArc(circle, qRound(startDegrees * 16), qRound(spanDegrees * 16));
        // fromPolar measures angles counter-clockwise from the right, as drawArc does, so the tip
        // falls exactly on the arc's end: 0 - 300 is the same direction as 60 degrees.
        const QLineF radius = QLineF::fromPolar(circle.width() / 2, startDegrees + spanDegrees);
        const QPointF tip = circle.center() + (radius.p2() - radius.p1());
        const qreal heading = startDegrees + spanDegrees - 90.0; // the direction of travel at the end
        // The wings run backwards from the tip, 40 degrees to each side of the reversed heading.
        // The heading of -390 equals -30, right and slightly down, so the wings point to 110 and
        // 190 degrees.
        for (const qreal wing : {heading + 180.0 - 40.0, heading + 180.0 + 40.0}) {
            const QLineF stroke = QLineF::fromPolar(side * 0.2, wing);
            painter.drawLine(tip, tip + (stroke.p2() - stroke.p1()));
        }
        break;
    }
    case LineIcon::download: {
        painter.drawLine(at(0.5, 0.14), at(0.5, 0.62));
        painter.drawLine(at(0.30, 0.44), at(0.5, 0.64));
        painter.drawLine(at(0.70, 0.44), at(0.5, 0.64));
        QPainterPath tray;
        tray.moveTo(at(0.14, 0.66));
        tray.lineTo(at(0.14, 0.86));
        tray.lineTo(at(0.86, 0.86));
        tray.lineTo(at(0.86, 0.66));
        painter.drawPath(tray);
        break;
    }
    case LineIcon::play: {
        QPainterPath triangle;
        triangle.moveTo(at(0.28, 0.16));
        triangle.lineTo(at(0.82, 0.5));
        triangle.lineTo(at(0.28, 0.84));
        triangle.closeSubpath();
        painter.setBrush(colour);
        painter.drawPath(triangle);
        break;
    }
    }
    // Also undoes the pen and brush changes of the info and play cases.
    painter.restore();
}

QIcon paintedIcon(const IconPainter &draw, const QColor &colour, std::optional<QColor> disabledColour, int size)
{
    QIcon result;
    std::vector<std::pair<QIcon::Mode, QColor>> tones{{QIcon::Normal, colour}};
    // Without a disabled colour no pixmap is added for that mode, and QIcon derives the disabled
    // look from the normal one.
    if (disabledColour) tones.emplace_back(QIcon::Disabled, *disabledColour);
    for (const auto &[mode, tone] : tones) {
        for (const qreal ratio : {1.0, 2.0}) {
            const int device = qRound(size * ratio);
            QPixmap pixmap(device, device);
            // Set before the painter opens, so `draw` works in the same logical box at both
            // densities: a size of 18 is painted on 18 and then on 36 device pixels.
            pixmap.setDevicePixelRatio(ratio);
            // A new pixmap has undefined content, so it has to be cleared before a shape is drawn
            // that leaves most of it bare.
            pixmap.fill(Qt::transparent);
            QPainter painter(&pixmap);
            draw(painter, QRectF(0, 0, size, size), tone);
            painter.end();
            result.addPixmap(pixmap, mode);
        }
    }
    return result;
}

QIcon lineIcon(LineIcon icon, const QColor &colour, int size)
{
    return paintedIcon(
        [icon](QPainter &painter, const QRectF &box, const QColor &tone) { drawLineIcon(painter, icon, box, tone); },
        colour, std::nullopt, size);
}

QIcon lineIcon(LineIcon icon, const QColor &colour, const QColor &disabledColour, int size)
{
    return paintedIcon(
        [icon](QPainter &painter, const QRectF &box, const QColor &tone) { drawLineIcon(painter, icon, box, tone); },
        colour, disabledColour, size);
}

} // namespace ondrel
