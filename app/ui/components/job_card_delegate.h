#pragma once

#include <QElapsedTimer>
#include <QStyledItemDelegate>

namespace ondrel {

class AppState;
class JobListModel;

// Paints one job card per row of a JobListModel: title, status chip, remove button, session, collector, bar and
// caption. No widget per row, so thousands of jobs scroll as cheaply as a handful. The remove button is hit-tested
// here, like the card itself: a click on the button asks for removal and never opens the card.
class JobCardDelegate final : public QStyledItemDelegate
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(JobCardDelegate)

public:
    static constexpr int sideMargin = 16;
    static constexpr int gapBelow = 8;
    static constexpr int padding = 16;
    static constexpr int removeSize = 24;

    JobCardDelegate(AppState &state, const JobListModel &model, QObject *parent = nullptr);

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    bool editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                     const QModelIndex &index) override;
    bool helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                   const QModelIndex &index) override;

    // Where a row's card and its remove button are, for a row drawn in `itemRect`.
    static QRect cardRect(const QRect &itemRect);
    static QRect removeButtonRect(const QRect &itemRect);

    // The pointer is over this row (and over its remove button); -1 for none.
    void setHover(int row, bool overRemove);
    int hoveredRow() const { return hoverRow; }

Q_SIGNALS:
    // A click on the card, and one on its remove button.
    void openRequested(const QString &jobId);
    void removeRequested(const QString &jobId);

private:
    bool overRemoveButton(const QPoint &point, const QStyleOptionViewItem &option, const QModelIndex &index) const;

    AppState &state;
    const JobListModel &jobs;
    QElapsedTimer clock; // the sweep of indeterminate bars
    int hoverRow = -1;
    bool hoverRemove = false;
    int pressedRow = -1;
    bool pressedRemove = false;
};

} // namespace ondrel
