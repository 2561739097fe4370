/*
 * Paints a row of equal columns, one per step, and exposes the same position to screen readers as
 * text. The label list and the current step are the whole state; both setters keep the step inside
 * the list, refresh the accessible name and request a repaint. Set the labels before the step,
 * because with an empty list any step is clamped to 0.
 */
#include "ui/components/step_indicator.h"

#include "ui/theme.h"

#include <QFontMetrics>
#include <QPainter>

#include <algorithm>

namespace ondrel {
namespace {

QFont numberFont(const QFont &base)
{
    QFont font = base;
    font.setPixelSize(13);
    font.setWeight(QFont::DemiBold);
    return font;
}

QFont nameFont(const QFont &base, bool reached)
{
    QFont font = base;
    font.setPixelSize(13);
    font.setWeight(reached ? QFont::DemiBold : QFont::Normal);
    return font;
}

} // namespace

StepIndicator::StepIndicator(QWidget *parent) : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void StepIndicator::setLabels(const QStringList &labels)
{
    if (labels == names) return;
    names = labels;
    // A shorter list pulls the step back: going from five labels to three turns step 4 into 2. The
    // inner max keeps the upper bound at 0 for an empty list, as std::clamp needs low <= high.
    currentStep = std::clamp(currentStep, 0, std::max(0, static_cast<int>(names.size()) - 1));
    updateAccessibleName();
    updateGeometry();
    update();
}

void StepIndicator::setCurrent(int step)
{
    const int clamped = std::clamp(step, 0, std::max(0, static_cast<int>(names.size()) - 1));
    if (clamped == currentStep) return;
    currentStep = clamped;
    updateAccessibleName();
    update();
}

void StepIndicator::updateAccessibleName()
{
    // Screen readers get the step reached, as "2/3 Device".
    if (names.isEmpty()) return setAccessibleName(QString());
    setAccessibleName(QString::number(currentStep + 1) + QLatin1Char('/') + QString::number(names.size()) +
                      QLatin1Char(' ') + names.value(currentStep));
}

QSize StepIndicator::sizeHint() const
{
    const QFontMetrics metrics(nameFont(font(), true));
    // Measured in the semi-bold font of reached steps, so the hint need not change as steps are
    // reached.
    int widest = 0;
    for (const QString &name : names)
        widest = std::max(widest, metrics.horizontalAdvance(name));
    const int columns = std::max(1, static_cast<int>(names.size()));
    // With three names, the widest 80 px, each column gets max(104, 84) = 104 px and the hint is
    // 312 px wide.
    return {columns * std::max(widest + 24, dot * 3), dot + labelGap + metrics.height() + 4};
}

QSize StepIndicator::minimumSizeHint() const
{
    const QFontMetrics metrics(nameFont(font(), true));
    const int columns = std::max(1, static_cast<int>(names.size()));
    // Leaves the names out of the width, since painting elides them: three steps can shrink to 3 *
    // 44 = 132 px.
    return {columns * (dot + 16), dot + labelGap + metrics.height() + 4};
}

void StepIndicator::paintEvent(QPaintEvent *)
{
    if (names.isEmpty()) return;
    const ColourRoles &colours = colourRolesOf(*this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const int count = static_cast<int>(names.size());
    const qreal column = static_cast<qreal>(width()) / count;
    const qreal centreY = 2 + dot / 2.0;
    // At 300 px and three steps the columns are 100 px wide and the centres lie at 50, 150 and
    // 250.
    const auto centreX = [column](int i) { return column * i + column / 2; };

    // Lines first, so the dots cover their ends.
    for (int i = 0; i + 1 < count; ++i) {
        // A line counts as reached once the step at its right end is: at step 1 of three, the
        // first line is coloured and the second is not.
        const bool reached = i + 1 <= currentStep;
        painter.setPen(QPen(reached ? colours.primary : colours.outline, 2));
        painter.drawLine(QPointF(centreX(i) + dot / 2.0 + 6, centreY),
                         QPointF(centreX(i + 1) - dot / 2.0 - 6, centreY));
    }

    for (int i = 0; i < count; ++i) {
        const bool reached = i <= currentStep;
        const QRectF circle(centreX(i) - dot / 2.0, centreY - dot / 2.0, dot, dot);
        if (reached) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(colours.primary);
        } else {
            painter.setPen(QPen(colours.outline, 1.5));
            painter.setBrush(colours.surface);
        }
        painter.drawEllipse(circle);
        painter.setFont(numberFont(font()));
        painter.setPen(reached ? colours.onPrimary : colours.onSurfaceVariant);
        painter.drawText(circle, Qt::AlignCenter, QString::number(i + 1));

        const QFont labelFont = nameFont(font(), reached);
        painter.setFont(labelFont);
        painter.setPen(reached ? colours.onSurface : colours.onSurfaceVariant);
        const QFontMetrics metrics(labelFont);
        // The 2 px inset on both sides keeps neighbouring names at least 4 px apart.
        const QRectF labelBox(column * i + 2, circle.bottom() + labelGap, column - 4, metrics.height());
        painter.drawText(labelBox, Qt::AlignHCenter | Qt::AlignTop,
                         metrics.elidedText(names[i], Qt::ElideRight, static_cast<int>(labelBox.width())));
    }
}

} // namespace ondrel
