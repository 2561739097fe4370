#pragma once

#include "sensors/sensor_preview.h"

#include <QColor>
#include <QRectF>
#include <QSize>

#include <optional>

class QPainter;

namespace ondrel {

// The three plots of the sensor panel, in the order the cards stand.
enum class SensorKind { acceleration, angularVelocity, audio };

// The colours a plot is drawn in. The series colours carry meaning (X red, Y green, Z light blue) and must match
// the legend letters of the card header.
struct SensorPlotColours
{
    QColor grid;
    QColor text;
    QColor series[3];
    QColor audio;
    QColor cursor;
    // Either side of the white cursor, so that it stands out from a white card and from bright series.
    QColor cursorShadow;

    static SensorPlotColours forTheme(bool dark);
};

// Draws one plot of a sensor record: grid, time axis, the series or the audio envelope, value labels and the
// playback cursor. It only reads the record, which the loader has already bounded, so drawing stays cheap.
class SensorPainter
{
public:
    // Left and top of the plot area; the strip left of it holds the value labels, the one below the time labels.
    static constexpr int plotLeft = 33;
    static constexpr int plotTop = 3;

    SensorPainter(SharedSensorData data, SensorKind kind, std::optional<double> position,
                  const SensorPlotColours &colours = SensorPlotColours::forTheme(false));

    void paint(QPainter &painter, QSize size) const;

    // Whether a plot drawn by `previous` is out of date. The record is compared by identity, never by content.
    bool shouldRepaint(const SensorPainter &previous) const;

    // The painter for the same inputs in other colours (the theme changed).
    SensorPainter withColours(const SensorPlotColours &colours) const;

    const SharedSensorData &data() const { return record; }
    SensorKind kind() const { return plotKind; }
    std::optional<double> position() const { return cursorAt; }

    // The plot area of a canvas of `size`; never narrower or lower than one pixel.
    static QRectF plotArea(QSize size);
    // The time the horizontal axis spans, in seconds: the audio length, or the time of the last IMU row.
    double span() const;

private:
    void paintGrid(QPainter &painter, QSize size, const QRectF &area, double seconds) const;
    void paintAudio(QPainter &painter, const QRectF &area) const;
    void paintImu(QPainter &painter, const QRectF &area) const;
    void paintCursor(QPainter &painter, const QRectF &area, double seconds) const;

    SharedSensorData record;
    SensorKind plotKind;
    std::optional<double> cursorAt;
    SensorPlotColours colours;
};

} // namespace ondrel
