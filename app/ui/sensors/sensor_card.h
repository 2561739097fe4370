#pragma once

#include "ui/sensors/sensor_painter.h"

#include <QFrame>

#include <optional>

class QLabel;
class QStackedLayout;

namespace ondrel {

// The canvas of one plot. It keeps the painter it last drew with and takes a new one only when that one says the
// picture is out of date, so equal inputs set again cost no redraw.
class SensorPlotView final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SensorPlotView)

public:
    explicit SensorPlotView(SensorKind kind, QWidget *parent = nullptr);

    void setInputs(SharedSensorData data, std::optional<double> position);

    const SensorPainter &painter() const { return current; }
    // How often the plot was drawn; tests tell a redraw from none by it.
    int paintCount() const { return paints; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    SensorPainter current;
    int paints = 0;
};

// One card of the sensor panel: a header (title, unit, and for the IMU plots the legend) over either the plot or a
// single line of text while there is nothing to plot.
class SensorCard final : public QFrame
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SensorCard)

public:
    static constexpr int headerHeight = 22;
    static constexpr int headerGap = 6;

    explicit SensorCard(SensorKind kind, QWidget *parent = nullptr);

    void setInputs(SharedSensorData data, std::optional<double> position, bool chinese);

    SensorKind kind() const { return cardKind; }
    QString title() const;
    QString unit() const;
    // The text shown in place of the plot; empty while the plot is shown.
    QString message() const;
    bool showsPlot() const;
    const SensorPlotView &plot() const { return *plotView; }

    static QString titleOf(SensorKind kind, bool chinese);
    static QString unitOf(SensorKind kind, bool chinese);
    // The text of an empty card, or none when the card has something to plot.
    static std::optional<QString> messageOf(const SharedSensorData &data, SensorKind kind, bool chinese);

protected:
    void changeEvent(QEvent *event) override;

private:
    void paintLegend();

    SensorKind cardKind;
    QLabel *titleLabel = nullptr;
    QLabel *unitLabel = nullptr;
    QLabel *legendLabel = nullptr;
    QLabel *messageLabel = nullptr;
    SensorPlotView *plotView = nullptr;
    QStackedLayout *body = nullptr;
};

} // namespace ondrel
