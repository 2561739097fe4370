#pragma once

#include "upload/models.h"

#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>

class QPainter;

namespace ondrel {

// The colours of a job status in the light or the dark theme.
struct ChipColours
{
    QColor text;
    QColor box;
};

ChipColours statusChipColours(JobStatusUi status, bool dark);
// Error captions and missing roles.
QColor warningColour(bool dark);
// Files that arrived.
QColor successColour(bool dark);
// Whether the widget is drawn with the dark theme.
bool isDarkTheme(const QWidget &widget);

// The small coloured status label of a job: its stage text on a tinted, rounded box.
class StatusChip final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(StatusChip)

public:
    StatusChip(JobStatusUi status, const QString &text, QWidget *parent = nullptr);

    void setStatus(JobStatusUi status, const QString &text);
    JobStatusUi status() const { return current; }
    QString text() const { return label; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    // 11 px semi-bold in the face of `base`.
    static QFont chipFont(const QFont &base);
    static QSize chipSize(const QString &text, const QFont &font);
    // Also how job cards draw theirs, so both look the same.
    static void paintChip(QPainter &painter, const QRect &box, JobStatusUi status, const QString &text, bool dark,
                          const QFont &font);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    JobStatusUi current;
    QString label;
};

} // namespace ondrel
