#include "ui/components/line_icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <algorithm>

namespace ondrel {

void drawLineIcon(QPainter &painter, LineIcon icon, const QRectF &box, const QColor &colour)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal side = std::min(box.width(), box.height());
    const QRectF square(box.center().x() - side / 2, box.center().y() - side / 2, side, side);
    QPen pen(colour, std::max(1.5, side / 12.0));
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    const auto at = [&square](qreal x, qreal y) {
        return QPointF(square.left() + x * square.width(), square.top() + y * square.height());
    };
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
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        const qreal dot = pen.widthF() * 0.75;
        painter.drawEllipse(at(0.5, 0.30), dot, dot);
        break;
    }
    case LineIcon::person: {
        painter.drawEllipse(QRectF(at(0.34, 0.14), at(0.66, 0.46)));
        painter.drawArc(QRectF(at(0.18, 0.60), at(0.82, 1.16)), 0, 180 * 16);
        break;
    }
    }
    painter.restore();
}

QIcon lineIcon(LineIcon icon, const QColor &colour, int size)
{
    QIcon result;
    for (const qreal ratio : {1.0, 2.0}) {
        const int device = qRound(size * ratio);
        QPixmap pixmap(device, device);
        pixmap.setDevicePixelRatio(ratio);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        drawLineIcon(painter, icon, QRectF(0, 0, size, size), colour);
        painter.end();
        result.addPixmap(pixmap);
    }
    return result;
}

} // namespace ondrel
