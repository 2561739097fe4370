/*
 * Draws a turning arc that changes its length, driven by a timer that runs from the show event to
 * the hide event. timerEvent advances `angle` and `phase`, and paintEvent computes the arc from
 * them.
 */
#include "ui/components/spinner.h"

#include <QPainter>
#include <QTimerEvent>

#include <cmath>
#include <numbers>

namespace ondrel {

Spinner::Spinner(QWidget *parent, int size) : QWidget(parent), diameter(size)
{
    setFixedSize(diameter, diameter);
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void Spinner::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal stroke = std::max(3.0, diameter / 10.0);
    // The pen is centred on its line, so without this inset half the stroke would be cut off at
    // the widget's edge.
    const QRectF ring = QRectF(rect()).adjusted(stroke / 2, stroke / 2, -stroke / 2, -stroke / 2);
    QPen pen(palette().color(QPalette::Highlight), stroke);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    // The arc grows and shrinks between a quarter and three quarters of the ring while it turns.
    const double wave = (1.0 - std::cos(phase * std::numbers::pi / 90.0)) / 2.0;
    const int span = static_cast<int>((90 + 180 * wave) * 16);
    painter.drawArc(ring, -angle * 16, -span);
}

void Spinner::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != timer.timerId()) return QWidget::timerEvent(event);
    angle = (angle + 8) % 360;
    // 180 is a full period of the cosine in paintEvent, so the wrap causes no jump.
    phase = (phase + 2) % 180;
    update();
}

void Spinner::showEvent(QShowEvent *event)
{
    timer.start(16, this);
    QWidget::showEvent(event);
}

void Spinner::hideEvent(QHideEvent *event)
{
    timer.stop();
    QWidget::hideEvent(event);
}

} // namespace ondrel
