/*
 * Gives the three sensor cards the same record, cursor position and language, and lays them out in
 * a row or a column. The constructor creates the cards first, because setting the inputs and
 * arranging both dereference them; afterwards a resize only moves them.
 */
#include "ui/sensors/sensor_preview_panel.h"

#include "ui/sensors/sensor_card.h"

#include <QResizeEvent>

#include <algorithm>

namespace ondrel {

SensorPreviewPanel::SensorPreviewPanel(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("SensorPreviewPanel"));
    for (const SensorKind kind : {SensorKind::acceleration, SensorKind::angularVelocity, SensorKind::audio})
        cards[static_cast<int>(kind)] = new SensorCard(kind, this);
    setInputs(nullptr, std::nullopt, true);
    arrange();
}

void SensorPreviewPanel::setInputs(SharedSensorData record, std::optional<double> position, bool zh)
{
    currentData = std::move(record);
    currentPosition = position;
    chinese = zh;
    for (SensorCard *card : cards)
        card->setInputs(currentData, currentPosition, chinese);
}

void SensorPreviewPanel::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    arrange();
}

void SensorPreviewPanel::arrange()
{
    const int w = width();
    const int h = height();
    stacked = w < sideBySideWidth;
    // Equal shares; the pixel or two the division leaves over stays empty at the far end.
    if (stacked) {
        // Clamped at zero because a panel lower than its two gaps would give a negative height. At
        // h = 220 this is (220 - 12) / 3 = 69, so the cards start at 0, 75 and 150 and end at 219.
        const int cardHeight = std::max((h - 2 * rowGap) / 3, 0);
        for (int i = 0; i < 3; ++i)
            cards[i]->setGeometry(0, i * (cardHeight + rowGap), w, cardHeight);
    } else {
        const int cardWidth = std::max((w - 2 * columnGap) / 3, 0);
        for (int i = 0; i < 3; ++i)
            cards[i]->setGeometry(i * (cardWidth + columnGap), 0, cardWidth, h);
    }
}

} // namespace ondrel
