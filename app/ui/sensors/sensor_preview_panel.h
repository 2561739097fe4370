#pragma once

#include "sensors/sensor_preview.h"
#include "ui/sensors/sensor_card.h"

#include <QWidget>

#include <optional>

namespace ondrel {

class SensorCard;

// The three sensor plots of a capture under the video channels: acceleration, angular velocity and the audio
// envelope, each with a time axis and the playback cursor. Side by side from 700 pixels wide, stacked below.
// It holds no state of its own beyond its inputs; setting equal inputs again redraws nothing.
class SensorPreviewPanel final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SensorPreviewPanel)

public:
    explicit SensorPreviewPanel(QWidget *parent = nullptr);

    // data: none while the loader runs. position: capture time of the cursor in seconds, none hides it.
    void setInputs(SharedSensorData data, std::optional<double> position, bool chinese);

    SharedSensorData data() const { return currentData; }
    std::optional<double> position() const { return currentPosition; }
    bool isStacked() const { return stacked; }
    const SensorCard &card(SensorKind kind) const { return *cards[static_cast<int>(kind)]; }

    // Side by side from this width; the gaps between the cards in either arrangement.
    static constexpr int sideBySideWidth = 700;
    static constexpr int columnGap = 10;
    static constexpr int rowGap = 6;

    QSize sizeHint() const override { return {900, 220}; }
    QSize minimumSizeHint() const override { return {240, 180}; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void arrange();

    SharedSensorData currentData;
    std::optional<double> currentPosition;
    bool chinese = true;
    bool stacked = false;
    SensorCard *cards[3] = {nullptr, nullptr, nullptr};
};

} // namespace ondrel
