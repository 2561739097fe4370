#pragma once

#include <QBasicTimer>
#include <QWidget>

namespace ondrel {

// An indeterminate circular progress indicator in the primary colour; it only animates while shown.
class Spinner final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Spinner)

public:
    explicit Spinner(QWidget *parent = nullptr, int diameter = 36);

    QSize sizeHint() const override { return {diameter, diameter}; }
    bool isSpinning() const { return timer.isActive(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void timerEvent(QTimerEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    int diameter;
    int angle = 0;
    int phase = 0;
    QBasicTimer timer;
};

} // namespace ondrel
