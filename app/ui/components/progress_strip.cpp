/*
 * Paints a flat bar with rounded ends for a stored fraction. setValue limits the input, updates
 * the percentage for assistive tools and requests a repaint, and paintEvent passes the fraction to
 * paintStrip. That function is static and reads no widget state, so other painting code can use it
 * as well.
 */
#include "ui/components/progress_strip.h"

#include "ui/components/job_texts.h"
#include "ui/theme.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace ondrel {

ProgressStrip::ProgressStrip(QWidget *parent) : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleDescription(QStringLiteral("0%"));
}

void ProgressStrip::setValue(double value)
{
    // std::clamp would let NaN through, hence the check first. Infinity also becomes 0, while 1.7
    // becomes 1 and -0.2 becomes 0.
    value = std::isfinite(value) ? std::clamp(value, 0.0, 1.0) : 0.0;
    if (value == fraction) return;
    fraction = value;
    setAccessibleDescription(QString::number(wholePercent(fraction)) + u'%');
    update();
}

void ProgressStrip::paintStrip(QPainter &painter, const QRectF &rect, std::optional<double> value, qreal phase,
                               const QColor &track, const QColor &fill)
{
    const qreal radius = rect.height() / 2;
    QPainterPath clip;
    clip.addRoundedRect(rect, radius, radius);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.fillPath(clip, track);
    // The clip rounds the ends, so the fill can be a plain rectangle at any width.
    painter.setClipPath(clip);
    if (value) {
        const qreal width = rect.width() * std::clamp(*value, 0.0, 1.0);
        if (width > 0) painter.fillRect(QRectF(rect.left(), rect.top(), width, rect.height()), fill);
    } else {
        // A third of the track sweeping across and out at the right.
        const qreal segment = rect.width() / 3;
        // On a track 90 wide the segment is 30 and its left edge runs from -30 at phase 0 through
        // 30 at 0.5 to 90 at 1, hidden at both ends.
        const qreal left = rect.left() - segment + (rect.width() + segment) * phase;
        painter.fillRect(QRectF(left, rect.top(), segment, rect.height()), fill);
    }
    painter.restore();
}

void ProgressStrip::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const ColourRoles &colours = colourRolesOf(*this);
    const QRectF strip(0, (height() - thickness) / 2.0, width(), thickness);
    paintStrip(painter, strip, fraction, 0, colours.outline, colours.primary);
}

} // namespace ondrel
