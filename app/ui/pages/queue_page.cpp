/*
 * Shows a job list that gives way to a prompt when the model is empty and to a detail page when a
 * job is opened. Model signals lead to rowsMoved, which picks list or prompt; state changes lead
 * to onChanged, which handles language and animation. Clicks reported by the delegate and keys
 * caught by the event filter meet in openJob and askToRemove. The animation timer depends on
 * visibility, the open detail page, the empty state and the running jobs, so code that changes one
 * of these calls updateAnimation afterwards.
 */
#include "ui/pages/queue_page.h"

#include "core/detached_task.h"
#include "core/state.h"
#include "ui/components/confirm_dialog.h"
#include "ui/components/job_card_delegate.h"
#include "ui/components/job_list_model.h"
#include "ui/components/job_texts.h"
#include "ui/pages/job_detail_page.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedLayout>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace ondrel {
namespace {

// Smooth enough for a sweeping bar, and only while something uploads.
constexpr int animationMs = 33;

} // namespace

QueuePage::QueuePage(UiServices &services, QWidget *parent) : QWidget(parent), ui(services)
{
    setObjectName(QStringLiteral("QueuePage"));
    jobs = new JobListModel(ui.state, this);
    cards = new JobCardDelegate(ui.state, *jobs, this);

    list = new QListView;
    list->setObjectName(QStringLiteral("JobList"));
    list->setModel(jobs);
    list->setItemDelegate(cards);
    // Every card has the same height: the view measures one row, not two thousand.
    list->setUniformItemSizes(true);
    list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list->verticalScrollBar()->setSingleStep(24);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Without selection the view still keeps a current index, and the key handling in eventFilter
    // works on that.
    list->setSelectionMode(QAbstractItemView::NoSelection);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setFrameShape(QFrame::NoFrame);
    // Without tracking, move events arrive only while a button is held, and hovering would go
    // unnoticed.
    list->setMouseTracking(true);
    list->viewport()->setAutoFillBackground(false);
    // Mouse events of an item view go to its viewport and key events to the view itself, so both
    // need the filter.
    list->viewport()->installEventFilter(this);
    list->installEventFilter(this);

    empty = new QWidget;
    empty->setObjectName(QStringLiteral("QueueEmptyState"));
    auto *block = new QWidget(empty);
    block->setMaximumWidth(360);
    emptyText = new QLabel(block);
    emptyText->setObjectName(QStringLiteral("QueueEmptyText"));
    emptyText->setWordWrap(true);
    emptyText->setAlignment(Qt::AlignCenter);
    newJob = new QPushButton(block);
    newJob->setObjectName(QStringLiteral("NewJobButton"));
    setButtonLook(*newJob, ButtonLook::filled);
    dropHint = new QLabel(block);
    dropHint->setObjectName(QStringLiteral("QueueDropHint"));
    setTextLook(*dropHint, TextLook::label);
    dropHint->setWordWrap(true);
    dropHint->setAlignment(Qt::AlignCenter);
    auto *blockLayout = new QVBoxLayout(block);
    blockLayout->setContentsMargins(0, 0, 0, 0);
    blockLayout->setSpacing(16);
    blockLayout->addWidget(emptyText);
    blockLayout->addWidget(newJob, 0, Qt::AlignHCenter);
    blockLayout->addWidget(dropHint);
    // The block takes its full width when there is room; wrapped text then gets the height it needs.
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    // The large factor gives the block nearly all the width until it reaches its 360 pixel
    // maximum. In a 1000 pixel page, 952 remain inside the margins and the two stretches share the
    // other 592.
    row->addWidget(block, 1000);
    row->addStretch(1);
    auto *emptyLayout = new QVBoxLayout(empty);
    emptyLayout->setContentsMargins(24, 24, 24, 24);
    emptyLayout->addStretch(1);
    emptyLayout->addLayout(row);
    emptyLayout->addStretch(1);

    auto *listPage = new QWidget;
    listPage->setObjectName(QStringLiteral("QueueListPage"));
    listOrEmpty = new QStackedWidget(listPage);
    listOrEmpty->addWidget(list);
    listOrEmpty->addWidget(empty);
    auto *listLayout = new QVBoxLayout(listPage);
    listLayout->setContentsMargins(0, 12, 0, 0);
    listLayout->addWidget(listOrEmpty);

    screens = new QStackedLayout(this);
    // The list page must stay at index 0, because closeDetail returns to it by that index.
    screens->addWidget(listPage);

    connect(newJob, &QPushButton::clicked, this, &QueuePage::newJobRequested);
    connect(cards, &JobCardDelegate::openRequested, this, &QueuePage::openJob);
    connect(cards, &JobCardDelegate::removeRequested, this, &QueuePage::askToRemove);
    connect(jobs, &QAbstractItemModel::rowsInserted, this, &QueuePage::rowsMoved);
    connect(jobs, &QAbstractItemModel::rowsRemoved, this, &QueuePage::rowsMoved);
    connect(jobs, &QAbstractItemModel::modelReset, this, &QueuePage::rowsMoved);
    connect(&ui.state, &AppState::changed, this, &QueuePage::onChanged);

    animation.setInterval(animationMs);
    connect(&animation, &QTimer::timeout, this, &QueuePage::animateVisibleRows);

    // Records the language retext is about to use, so onChanged rewrites the texts only after a
    // real switch.
    shownZh = ui.state.zh();
    retext();
    updateEmptyState();
}

JobDetailPage *QueuePage::detailPage() const
{
    return detail;
}

bool QueuePage::showsEmptyState() const
{
    return listOrEmpty->currentWidget() == empty;
}

void QueuePage::retext()
{
    const L10n l10n = ui.state.t();
    emptyText->setText(l10n.pick("还没有作业。选择本机会话目录开始。", "No jobs yet. Pick a session folder to start."));
    newJob->setText(l10n.pick("新建作业", "New job"));
    dropHint->setText(l10n.pick("也可将采集文件夹或其中的文件拖入窗口，自动新建作业",
                                "Or drop a capture folder or a file from it into this window to create a job"));
    list->setAccessibleName(l10n.pick("作业", "Jobs"));
}

void QueuePage::onChanged()
{
    // Rows follow their own signals; a notification only matters here for the language and the sweeping bars.
    if (ui.state.zh() != shownZh) {
        shownZh = ui.state.zh();
        retext();
        // The cards are painted by the delegate, not built from widgets, so a new language needs a
        // repaint.
        list->viewport()->update();
    }
    updateAnimation();
}

void QueuePage::rowsMoved()
{
    // The hovered row now holds another job; the next move of the pointer finds the right one.
    cards->setHover(-1, false);
    updateEmptyState();
}

void QueuePage::updateEmptyState()
{
    const bool none = jobs->rowCount() == 0;
    QWidget *wanted = none ? empty : static_cast<QWidget *>(list);
    if (listOrEmpty->currentWidget() == wanted) return;
    // Read before the switch, because hiding the current page takes the focus from it. When the
    // last job goes while the list has focus, the New job button receives it.
    const bool hadFocus = listOrEmpty->currentWidget()->hasFocus();
    listOrEmpty->setCurrentWidget(wanted);
    if (hadFocus) (none ? static_cast<QWidget *>(newJob) : list)->setFocus();
    updateAnimation();
}

void QueuePage::updateAnimation()
{
    // isVisible is already true inside showEvent and already false inside hideEvent, so both
    // handlers can rely on this one test.
    const bool wanted = isVisible() && !detail && !showsEmptyState() && !ui.state.running().isEmpty();
    // Leaving a running timer alone matters: start would begin its interval again on each state
    // change, and frequent changes could hold back the timeout.
    if (wanted == animation.isActive()) return;
    if (wanted)
        animation.start();
    else
        animation.stop();
}

void QueuePage::animateVisibleRows()
{
    const int count = jobs->rowCount();
    if (count == 0) return;
    const QModelIndex top = list->indexAt(QPoint(1, 0));
    const QModelIndex bottom = list->indexAt(QPoint(1, list->viewport()->height() - 1));
    const int first = top.isValid() ? top.row() : 0;
    // A list shorter than the viewport has no row at the bottom edge. With three cards in a tall
    // window the lookup fails and the last row becomes 2.
    const int last = bottom.isValid() ? bottom.row() : count - 1;
    for (int row = first; row <= last; ++row) {
        const UploadJob *job = jobs->jobAt(row);
        if (job != nullptr && job->status == JobStatusUi::uploading && job->phase == QLatin1String("verifying"))
            list->update(jobs->index(row));
    }
}

void QueuePage::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    updateAnimation();
}

void QueuePage::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    updateAnimation();
}

void QueuePage::hoverAt(const QPoint &point)
{
    const QModelIndex index = list->indexAt(point);
    const int row = index.isValid() ? index.row() : -1;
    bool overRemove = false;
    if (index.isValid()) {
        const UploadJob *job = jobs->jobAt(row);
        // The remove area counts only while the job's status allows removal; elsewhere on the
        // card, and for other statuses, the point is plain card.
        overRemove = job != nullptr && canRemove(job->status) &&
                     JobCardDelegate::removeButtonRect(list->visualRect(index)).contains(point);
        const bool overCard = JobCardDelegate::cardRect(list->visualRect(index)).contains(point);
        list->viewport()->setCursor(overCard ? Qt::PointingHandCursor : Qt::ArrowCursor);
    } else {
        list->viewport()->unsetCursor();
    }
    // Must be read before setHover replaces it, or the row the pointer left would keep its
    // highlight.
    const int before = cards->hoveredRow();
    cards->setHover(row, overRemove);
    if (before >= 0 && before != row) list->update(jobs->index(before));
    // Repainted even when the row is unchanged, since the pointer may have moved on or off the
    // remove button within it.
    if (row >= 0) list->update(index);
}

bool QueuePage::eventFilter(QObject *watched, QEvent *event)
{
    // Leaving the viewport is treated as hovering at (-1, -1), where no row lies, so the highlight
    // and cursor are cleared. These events are not consumed and the view still handles them.
    if (watched == list->viewport()) {
        if (event->type() == QEvent::MouseMove)
            hoverAt(static_cast<QMouseEvent *>(event)->position().toPoint());
        else if (event->type() == QEvent::Leave)
            hoverAt(QPoint(-1, -1));
    } else if (watched == list && event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        const QModelIndex current = list->currentIndex();
        if (current.isValid() && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
            openJob(current.data(JobListModel::JobIdRole).toString());
            return true;
        }
        if (current.isValid() && key->key() == Qt::Key_Delete) {
            if (current.data(JobListModel::RemovableRole).toBool())
                askToRemove(current.data(JobListModel::JobIdRole).toString());
            // Delete is consumed even for a job that cannot be removed, so the view does not act
            // on it.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void QueuePage::openJob(const QString &jobId)
{
    // An id may belong to a job that has left the model; such a request is dropped.
    if (jobId.isEmpty() || jobs->rowOf(jobId) < 0) return;
    if (detail) {
        if (detail->jobId() == jobId) return;
        // At most one detail page exists, so the one for another job is closed first.
        closeDetail();
    }
    detail = new JobDetailPage(ui, jobId, this);
    connect(detail, &JobDetailPage::closeRequested, this, &QueuePage::closeDetail);
    screens->addWidget(detail);
    screens->setCurrentWidget(detail);
    detail->backButton()->setFocus();
    updateAnimation();
}

void QueuePage::closeDetail()
{
    if (!detail) return;
    JobDetailPage *closing = detail;
    // Cleared first, so a nested call returns at the guard and updateAnimation below sees the list
    // as showing.
    detail = nullptr;
    // Asked while the page is still on screen; once it is hidden the focus has already moved
    // elsewhere.
    const bool hadFocus = closing->isAncestorOf(focusWidget()) || closing->hasFocus();
    const int row = jobs->rowOf(closing->jobId());
    screens->setCurrentIndex(0);
    screens->removeWidget(closing);
    closing->hide();
    // It may be the sender, in the middle of its own code.
    closing->deleteLater();
    // The card just viewed becomes current, so Enter opens it again. The row is -1 when the job
    // vanished meanwhile.
    if (row >= 0) list->setCurrentIndex(jobs->index(row));
    if (hadFocus) (showsEmptyState() ? static_cast<QWidget *>(newJob) : list)->setFocus();
    updateAnimation();
}

void QueuePage::askToRemove(const QString &jobId)
{
    if (asking) return;
    // The task runs at once up to its first wait, so asking is already set when this returns and a
    // second Delete press opens no second question.
    startDetached(confirmRemove(jobId), QStringLiteral("the removal of job %1").arg(jobId));
}

// The id is taken by value because the coroutine outlives the caller's string.
QCoro::Task<> QueuePage::confirmRemove(QString jobId)
{
    const QPointer<QueuePage> self(this);
    asking = true;
    QCoro::Task<bool> ask = askToConfirm(this, removeConfirmTexts(ui.state.t()));
    const bool confirmed = co_await std::move(ask);
    // The page may be destroyed while the question is open, so this check precedes any use of a
    // member.
    if (!self) co_return;
    asking = false;
    if (!confirmed) co_return;
    // Looked up again after the wait, since an earlier pointer could be stale; null means the job
    // is already gone.
    const UploadJob *job = ui.state.jobs().find(jobId);
    // It may have started uploading while the question was open; such a job stays.
    if (job != nullptr && canRemove(job->status)) ui.state.removeJob(jobId);
}

} // namespace ondrel
