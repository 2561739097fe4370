/*
 * Keeps a row for each job of the state's queue and answers the view's questions about it. The
 * constructor takes a first full read and then follows four signals: insert and remove change one
 * range, reset reads everything again, and progressed only announces that a row looks different.
 * The texts come from the same helper functions that build the painted card, so roles and card say
 * the same.
 */
#include "ui/components/job_list_model.h"

#include "core/state.h"
#include "ui/components/job_texts.h"

#include <algorithm>

namespace ondrel {

// share hands out shared pointers, so a job stays alive while its row exists, even if the state
// has already let go of it.
JobListModel::JobListModel(AppState &appState, QObject *parent) : QAbstractListModel(parent), state(appState)
{
    const JobsView jobs = state.jobs();
    rows.reserve(jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i)
        rows.push_back(jobs.share(i));
    connect(&state, &AppState::jobsReset, this, &JobListModel::reset);
    connect(&state, &AppState::jobsInserted, this, &JobListModel::insert);
    connect(&state, &AppState::jobsRemoved, this, &JobListModel::remove);
    connect(&state, &AppState::jobProgressed, this, &JobListModel::progressed);
}

int JobListModel::rowCount(const QModelIndex &parent) const
{
    // A flat list has no children, so any valid parent has 0 rows.
    return parent.isValid() ? 0 : static_cast<int>(rows.size());
}

// The pointer is borrowed from rows. Do not keep it beyond a reset or the removal of that row.
const UploadJob *JobListModel::jobAt(int row) const
{
    if (row < 0 || row >= static_cast<int>(rows.size())) return nullptr;
    return rows[static_cast<std::size_t>(row)].get();
}

// Searches from the top, so the cost grows with the length of the queue.
int JobListModel::rowOf(const QString &jobId) const
{
    const auto it = std::find_if(rows.begin(), rows.end(), [&](const auto &job) { return job->id == jobId; });
    return it == rows.end() ? -1 : static_cast<int>(it - rows.begin());
}

QVariant JobListModel::data(const QModelIndex &index, int role) const
{
    const UploadJob *job = index.isValid() ? jobAt(index.row()) : nullptr;
    if (job == nullptr) return {};
    // These two roles need no language, so they are answered before the texts are fetched.
    if (role == JobIdRole) return job->id;
    if (role == StatusRole) return static_cast<int>(job->status);
    const L10n l10n = state.t();
    switch (role) {
    case Qt::DisplayRole:
        return jobTitle(*job);
    case Qt::ToolTipRole:
        return job->error ? QVariant(*job->error) : QVariant();
    case Qt::AccessibleTextRole: {
        const JobCard card = jobCard(l10n, *job);
        return QStringList{card.title, card.stage, card.sessionId, card.collector, card.caption}.join(
            QStringLiteral("\n"));
    }
    case StageRole:
        return job->stageLabel(l10n);
    case SessionRole:
        return job->sessionId;
    case CollectorRole:
        return collectorLine(l10n, *job);
    case BarRole:
        return jobCard(l10n, *job).bar.value_or(-1.0);
    case CaptionRole:
        return job->error ? *job->error : _progressCaption(l10n, *job);
    case CaptionIsErrorRole:
        return job->error.has_value();
    case RemovableRole:
        return canRemove(job->status);
    default:
        return {};
    }
}

QHash<int, QByteArray> JobListModel::roleNames() const
{
    QHash<int, QByteArray> names = QAbstractListModel::roleNames();
    names.insert(JobIdRole, "jobId");
    names.insert(StatusRole, "status");
    names.insert(StageRole, "stage");
    names.insert(SessionRole, "sessionId");
    names.insert(CollectorRole, "collector");
    names.insert(BarRole, "bar");
    names.insert(CaptionRole, "caption");
    names.insert(CaptionIsErrorRole, "captionIsError");
    names.insert(RemovableRole, "removable");
    return names;
}

void JobListModel::reset()
{
    // Views must hear of the change before rows is touched, and again once it is complete.
    beginResetModel();
    rows.clear();
    const JobsView jobs = state.jobs();
    rows.reserve(jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i)
        rows.push_back(jobs.share(i));
    endResetModel();
}

// The state must already hold the new jobs when this runs, because they are read from it at their
// final places. A row equal to the current size appends.
void JobListModel::insert(int row, int count)
{
    const JobsView jobs = state.jobs();
    if (count <= 0 || row < 0 || row > static_cast<int>(rows.size()) ||
        static_cast<std::size_t>(row + count) > jobs.size()) {
        reset(); // out of step: only a whole read can mend it
        return;
    }
    // Qt wants the last row inclusive: two jobs at row 0 are announced as 0 to 1.
    beginInsertRows({}, row, row + count - 1);
    std::vector<std::shared_ptr<const UploadJob>> added;
    added.reserve(static_cast<std::size_t>(count));
    for (int i = row; i < row + count; ++i)
        added.push_back(jobs.share(static_cast<std::size_t>(i)));
    rows.insert(rows.begin() + row, added.begin(), added.end());
    endInsertRows();
}

void JobListModel::remove(int row, int count)
{
    // The range must lie within the rows held here: row 3 with count 2 fits 5 rows, but with 4
    // rows the whole list is read again.
    if (count <= 0 || row < 0 || row + count > static_cast<int>(rows.size())) {
        reset();
        return;
    }
    beginRemoveRows({}, row, row + count - 1);
    rows.erase(rows.begin() + row, rows.begin() + row + count);
    endRemoveRows();
}

// The row shares the job object, so there is nothing to copy. No roles are named, which tells
// views that all of them may have changed. An unknown id is ignored.
void JobListModel::progressed(const QString &jobId)
{
    const int row = rowOf(jobId);
    if (row < 0) return;
    const QModelIndex at = index(row);
    Q_EMIT dataChanged(at, at);
}

} // namespace ondrel
