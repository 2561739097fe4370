#pragma once

#include "upload/models.h"

#include <QAbstractListModel>
#include <QString>

#include <memory>
#include <vector>

namespace ondrel {

class AppState;

// The active queue as a list model, newest first. It follows the state's row signals one row at a time and holds
// each job it shows, so a row always reads the job's live figures; a reset happens only when the whole list is
// replaced (a restore, another account's queue).
class JobListModel final : public QAbstractListModel
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(JobListModel)

public:
    enum Role {
        JobIdRole = Qt::UserRole + 1,
        StatusRole, // JobStatusUi as int
        StageRole,
        SessionRole,
        CollectorRole,
        BarRole, // 0 to 1, or -1 for an indeterminate bar
        CaptionRole,
        CaptionIsErrorRole,
        RemovableRole,
    };

    explicit JobListModel(AppState &state, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The job of a row, or null.
    const UploadJob *jobAt(int row) const;
    // The row of a job, or -1.
    int rowOf(const QString &jobId) const;

private:
    void reset();
    void insert(int row, int count);
    void remove(int row, int count);
    void progressed(const QString &jobId);

    AppState &state;
    std::vector<std::shared_ptr<const UploadJob>> rows;
};

} // namespace ondrel
