#pragma once

#include "core/saved_queues.h"
#include "upload/jobs_view.h"
#include "upload/models.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <chrono>
#include <vector>

namespace ondrel {

// The upload queues: the active list of one (service, account) pair, the saved lists of the other pairs, and which
// jobs run. It tells a list view what changed row by row, so a queue of thousands of jobs never rebuilds whole.
class QueueController final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QueueController)

public:
    // A job's progress is told at most once per interval; the engine may report after every block.
    static constexpr std::chrono::milliseconds progressInterval{100};

    explicit QueueController(QString server, QObject *parent = nullptr);

    JobsView jobs() const { return JobsView(active); }
    SavedQueuesView savedQueues() const { return SavedQueuesView(saved); }
    const QString &queueServer() const { return server; }
    const QString &queueAccount() const { return account; }
    const QSet<QString> &running() const { return runningIds; }

    // The list a restore read; the queue's owner stays (`server`, `account`).
    void load(QString server, QString account, std::optional<JobList> jobs, std::optional<SavedQueues> savedQueues);
    // Runs do not survive a restart: their jobs wait in the queue again.
    void requeueUploading();

    static QString _scopeKey(const QString &server, const QString &account);
    void _activateQueue(const QString &server, const QString &account, const QSet<QString> &legacyNames = {});
    // `user` is the service's user object; `server` the address the user signed in to.
    void _activateUserQueue(const QString &server, const nlohmann::ordered_json &user, const QString &fallbackName);

    // The engine's and the queue operations' ways to change the list; each tells the view.
    void insertJob(std::size_t row, JobPtr job);
    // False when no job has that id.
    bool removeJob(const QString &id);
    JobPtr job(const QString &id) const;
    void markRunning(const QString &id, bool isRunning);
    // Asks every running job to stop; the runs end at their next check.
    void requestStopAll();
    // Asks every job of the active list whose status is uploading to stop (the version gate closed).
    void requestStopUploading();
    // A job's figures moved; told to the view at the next interval.
    void noteProgress(const QString &id);

Q_SIGNALS:
    // The whole active list was replaced (a restore, another account's queue).
    void jobsReset();
    void jobsInserted(int row, int count);
    void jobsRemoved(int row, int count);
    void jobProgressed(const QString &id);

private:
    void flushProgress();

    JobList active;
    SavedQueues saved;
    QString server;
    QString account;
    QSet<QString> runningIds;
    std::vector<QString> progressed;
    QSet<QString> progressedSet;
    QTimer progressTimer;
};

} // namespace ondrel
