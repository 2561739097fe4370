#pragma once

#include <QWidget>

#include <optional>

class QPainter;

namespace ondrel {

// A thin flat progress bar in the primary colour on the divider colour.
class ProgressStrip final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ProgressStrip)

public:
    static constexpr int thickness = 6;

    explicit ProgressStrip(QWidget *parent = nullptr);

    // A fraction from 0 to 1.
    void setValue(double fraction);
    double value() const { return fraction; }

    QSize sizeHint() const override { return {160, thickness}; }
    QSize minimumSizeHint() const override { return {24, thickness}; }

    // Nothing for `value` draws the moving segment of an indeterminate bar at `phase` (0 to 1).
    static void paintStrip(QPainter &painter, const QRectF &rect, std::optional<double> value, qreal phase,
                           const QColor &track, const QColor &fill);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    double fraction = 0.0;
};

} // namespace ondrel
