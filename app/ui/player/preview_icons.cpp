/*
 * Draws the preview's pictograms from fractions of the given box, so the same numbers serve at
 * different sizes. beginIcon() prepares painter and canvas, the switch adds the shapes, and
 * restore() ends the drawing. Solid shapes set their own pen and brush; the others use the painter
 * as beginIcon() left it. previewIcon() hands the same drawing to paintedIcon() as a callback.
 */
#include "ui/player/preview_icons.h"

#include "ui/components/line_icons.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <utility>

namespace ondrel {

void drawPreviewIcon(QPainter &painter, PreviewIcon icon, const QRectF &box, const QColor &colour)
{
    const IconCanvas canvas = beginIcon(painter, box, colour);
    const qreal side = canvas.side();
    const auto at = [&canvas](qreal x, qreal y) { return canvas.at(x, y); };
    // Solid shapes keep a thin outline in their own colour so that their corners come out rounded.
    const auto solid = [&](const QPainterPath &path) {
        // A side of 32 gives an outline of 2; below 16 it stays at 1.
        QPen edge(colour, std::max(1.0, side / 16.0));
        edge.setJoinStyle(Qt::RoundJoin);
        painter.setPen(edge);
        painter.setBrush(colour);
        painter.drawPath(path);
    };
    const auto triangle = [&](QPointF a, QPointF b, QPointF c) {
        QPainterPath path;
        path.moveTo(a);
        path.lineTo(b);
        path.lineTo(c);
        path.closeSubpath();
        return path;
    };
    const auto bar = [&](qreal left, qreal right, qreal top, qreal bottom) {
        QPainterPath path;
        path.addRoundedRect(QRectF(at(left, top), at(right, bottom)), side * 0.03, side * 0.03);
        return path;
    };
    switch (icon) {
    case PreviewIcon::grid: {
        // Tiles run from 0.14 to 0.44 and from 0.56 to 0.86, which leaves equal margins.
        const qreal r = side * 0.06;
        for (const qreal x : {0.14, 0.56})
            for (const qreal y : {0.14, 0.56})
                painter.drawRoundedRect(QRectF(at(x, y), at(x + 0.30, y + 0.30)), r, r);
        break;
    }
    case PreviewIcon::play:
        // Nudged right: a triangle centred on its box looks off-centre.
        solid(triangle(at(0.30, 0.18), at(0.30, 0.82), at(0.82, 0.50)));
        break;
    case PreviewIcon::pause:
        solid(bar(0.24, 0.40, 0.18, 0.82));
        solid(bar(0.60, 0.76, 0.18, 0.82));
        break;
    // Mirror image of `next` about x = 0.5 (0.36 becomes 0.64), so the two should be changed
    // together.
    case PreviewIcon::previous:
        solid(bar(0.20, 0.30, 0.22, 0.78));
        solid(triangle(at(0.78, 0.22), at(0.78, 0.78), at(0.36, 0.50)));
        break;
    case PreviewIcon::next:
        solid(bar(0.70, 0.80, 0.22, 0.78));
        solid(triangle(at(0.22, 0.22), at(0.22, 0.78), at(0.64, 0.50)));
        break;
    case PreviewIcon::fullScreen:
    case PreviewIcon::exitFullScreen: {
        // Four corner brackets: bent at the box's corners to enlarge, bent towards the centre to restore.
        const bool out = icon == PreviewIcon::fullScreen;
        const qreal edge = 0.14;
        const qreal inner = 0.38;
        const qreal bend = out ? edge : inner;
        // cx, cy name a corner and sx, sy point inwards from it. At the top left, enlarging draws
        // (0.38, 0.14), (0.14, 0.14), (0.14, 0.38); restoring bends at (0.38, 0.38) instead.
        for (const auto &[cx, sx] : {std::pair{0.0, 1.0}, std::pair{1.0, -1.0}}) {
            for (const auto &[cy, sy] : {std::pair{0.0, 1.0}, std::pair{1.0, -1.0}}) {
                QPainterPath path;
                path.moveTo(at(cx + sx * (out ? inner : edge), cy + sy * bend));
                path.lineTo(at(cx + sx * bend, cy + sy * bend));
                path.lineTo(at(cx + sx * bend, cy + sy * (out ? inner : edge)));
                painter.drawPath(path);
            }
        }
        break;
    }
    }
    // Relies on beginIcon() having saved the painter; a case that returned early would skip this.
    painter.restore();
}

QIcon previewIcon(PreviewIcon icon, const QColor &colour, const QColor &disabledColour, int size)
{
    return paintedIcon(
        [icon](QPainter &painter, const QRectF &box, const QColor &tone) { drawPreviewIcon(painter, icon, box, tone); },
        colour, disabledColour, size);
}

} // namespace ondrel
