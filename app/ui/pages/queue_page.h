#pragma once

#include "ui/ui_services.h"

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

class QLabel;
class QListView;
class QPushButton;
class QStackedLayout;
class QStackedWidget;

namespace ondrel {

class JobCardDelegate;
class JobDetailPage;
class JobListModel;

// The jobs of the active account as cards, newest first, with their stage, progress and speed; a card opens the
// job's detail screen in place of the list. With no jobs, a short invitation to start one.
class QueuePage final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QueuePage)

public:
    explicit QueuePage(UiServices &ui, QWidget *parent = nullptr);

    JobListModel *model() const { return jobs; }
    QListView *listView() const { return list; }
    JobCardDelegate *cardDelegate() const { return cards; }
    // The open detail screen, or null while the list shows.
    JobDetailPage *detailPage() const;
    bool showsEmptyState() const;
    QPushButton *newJobButton() const { return newJob; }

public Q_SLOTS:
    void openJob(const QString &jobId);
    void closeDetail();

Q_SIGNALS:
    // The empty state's "New job".
    void newJobRequested();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void onChanged();
    void retext();
    void rowsMoved();
    void updateEmptyState();
    void updateAnimation();
    void animateVisibleRows();
    void hoverAt(const QPoint &point);
    void askToRemove(const QString &jobId);
    QCoro::Task<> confirmRemove(QString jobId);

    UiServices &ui;
    JobListModel *jobs = nullptr;
    JobCardDelegate *cards = nullptr;
    QStackedLayout *screens = nullptr;
    QStackedWidget *listOrEmpty = nullptr;
    QListView *list = nullptr;
    QWidget *empty = nullptr;
    QLabel *emptyText = nullptr;
    QPushButton *newJob = nullptr;
    QLabel *dropHint = nullptr;
    QPointer<JobDetailPage> detail;
    QTimer animation;
    bool shownZh = true;
    bool asking = false;
};

} // namespace ondrel
