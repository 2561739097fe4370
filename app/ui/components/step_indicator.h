#pragma once

#include <QStringList>
#include <QWidget>

namespace ondrel {

// Numbered dots joined by lines, one per step, with the step's name under each; the steps reached so far are
// drawn in the primary colour, the later ones muted.
class StepIndicator final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(StepIndicator)

public:
    explicit StepIndicator(QWidget *parent = nullptr);

    void setLabels(const QStringList &labels);
    QStringList labels() const { return names; }
    // 0-based; out-of-range values are clamped.
    void setCurrent(int step);
    int current() const { return currentStep; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void updateAccessibleName();

    static constexpr int dot = 28;
    static constexpr int labelGap = 6;

    QStringList names;
    int currentStep = 0;
};

} // namespace ondrel
