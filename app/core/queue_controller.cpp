/*
 * Holds the active job list of one server and account and parks the lists of others in saved under
 * a key made of both. Signing in goes through _activateUserQueue, which works out the account key
 * and lets _activateQueue swap or relabel the list. Changes to the list are announced by signals
 * after they are made, and progress reports are gathered and sent out together when a timer fires.
 */
#include "core/queue_controller.h"

#include "core/text.h"

#include <QStringList>

#include <algorithm>

namespace ondrel {
namespace {

using Json = nlohmann::ordered_json;

// Marks account keys built from a name; keys built from a numeric id start with "user:" instead.
const QString legacyPrefix = QStringLiteral("account:");

} // namespace

QueueController::QueueController(QString queueServer, QObject *parent) : QObject(parent), server(std::move(queueServer))
{
    progressTimer.setSingleShot(true);
    progressTimer.setInterval(progressInterval);
    connect(&progressTimer, &QTimer::timeout, this, &QueueController::flushProgress);
}

// A missing jobs or savedQueues argument leaves the current one in place, but the reset signal is
// sent either way.
void QueueController::load(QString queueServer, QString queueAccount, std::optional<JobList> jobs,
                           std::optional<SavedQueues> savedQueues)
{
    server = std::move(queueServer);
    account = std::move(queueAccount);
    if (savedQueues) saved = std::move(*savedQueues);
    if (jobs) active = std::move(*jobs);
    Q_EMIT jobsReset();
}

void QueueController::requeueUploading()
{
    // Pause requests are cleared in the active queue only; jobs in saved queues keep theirs. No
    // signal is sent for these status changes.
    const auto requeue = [](const JobList &jobs, bool clearPauseRequest) {
        for (const JobPtr &job : jobs) {
            if (job->status != JobStatusUi::uploading) continue;
            job->status = JobStatusUi::queued;
            if (clearPauseRequest) job->pauseRequested = false;
        }
    };
    requeue(active, true);
    for (const SavedQueues::Entry &entry : saved)
        requeue(entry.jobs, false);
}

QString QueueController::_scopeKey(const QString &queueServer, const QString &queueAccount)
{
    // A JSON array keeps the two parts apart whatever characters they contain: server "s" and
    // account "user:7" give ["s","user:7"].
    return QString::fromStdString(Json::array({queueServer.toStdString(), queueAccount.toStdString()})
                                      .dump(-1, ' ', false, Json::error_handler_t::replace));
}

void QueueController::_activateQueue(const QString &newServer, const QString &newAccount,
                                     const QSet<QString> &legacyNames)
{
    if (server == newServer && account == newAccount) return;
    const QString key = _scopeKey(newServer, newAccount);
    // The active jobs are kept and only relabelled when the server is unchanged, the current key
    // is one of this user's name-based keys and nothing is saved under the new key. The rows stay
    // the same then, so no reset is sent.
    const bool carryOver = server == newServer && account.startsWith(legacyPrefix) &&
                           legacyNames.contains(account.mid(legacyPrefix.size())) && !saved.contains(key);
    if (!carryOver) {
        // Must come before the clear, and uses the old server and account, which are replaced
        // further down.
        if (!active.empty()) saved.insert(_scopeKey(server, account), active);
        active.clear();
        if (auto stored = saved.take(key)) active.insert(active.end(), stored->begin(), stored->end());
    }
    server = newServer;
    account = newAccount;
    if (!carryOver) Q_EMIT jobsReset();
}

void QueueController::_activateUserQueue(const QString &userServer, const Json &user, const QString &fallbackName)
{
    QString name = stringMember(user, "username").value_or(QString()).trimmed();
    if (name.isEmpty()) name = stringMember(user, "phone").value_or(QString()).trimmed();
    if (name.isEmpty()) name = fallbackName;

    QString accountKey = legacyPrefix + name;
    if (user.is_object()) {
        const auto id = user.find("id");
        // Only an integer id is used; an id held as a string leaves the name-based key in place.
        if (id != user.end() && id->is_number_integer())
            accountKey = QStringLiteral("user:") + QString::fromStdString(id->dump());
    }

    QStringList legacy;
    for (const QString &candidate : {name, fallbackName}) {
        if (!candidate.isEmpty() && !legacy.contains(candidate)) legacy.append(candidate);
    }

    // Works in two steps. With id 7, name "u1" and a queue saved under "account:u1", that queue is
    // made active first; the final call then finds a legacy key active and relabels it "user:7". A
    // queue already saved under the new key skips this, and the user's name is tried before the
    // fallback.
    if (!saved.contains(_scopeKey(userServer, accountKey))) {
        for (const QString &legacyName : legacy) {
            if (saved.contains(_scopeKey(userServer, legacyPrefix + legacyName))) {
                _activateQueue(userServer, legacyPrefix + legacyName);
                break;
            }
        }
    }
    _activateQueue(userServer, accountKey, QSet<QString>(legacy.begin(), legacy.end()));
}

void QueueController::insertJob(std::size_t row, JobPtr job)
{
    // A row past the end appends, and the signal carries the corrected row.
    row = std::min(row, active.size());
    active.insert(active.begin() + static_cast<std::ptrdiff_t>(row), std::move(job));
    Q_EMIT jobsInserted(static_cast<int>(row), 1);
}

bool QueueController::removeJob(const QString &id)
{
    const auto it = std::find_if(active.begin(), active.end(), [&](const JobPtr &job) { return job->id == id; });
    if (it == active.end()) return false;
    // The row is worked out before the erase, which invalidates the iterator.
    const int row = static_cast<int>(it - active.begin());
    active.erase(it);
    runningIds.remove(id);
    Q_EMIT jobsRemoved(row, 1);
    return true;
}

JobPtr QueueController::job(const QString &id) const
{
    const auto it = std::find_if(active.begin(), active.end(), [&](const JobPtr &each) { return each->id == id; });
    return it == active.end() ? nullptr : *it;
}

void QueueController::markRunning(const QString &id, bool isRunning)
{
    if (isRunning)
        runningIds.insert(id);
    else
        runningIds.remove(id);
}

void QueueController::requestStopAll()
{
    // Only sets the flag on jobs reported through markRunning, whatever their status;
    // requestStopUploading goes by status instead.
    for (const JobPtr &each : active) {
        if (runningIds.contains(each->id)) each->pauseRequested = true;
    }
}

void QueueController::requestStopUploading()
{
    for (const JobPtr &each : active) {
        if (each->status == JobStatusUi::uploading) each->pauseRequested = true;
    }
}

void QueueController::noteProgress(const QString &id)
{
    // The set drops repeats within one interval, while the vector keeps the order of first
    // reports.
    if (progressedSet.contains(id)) return;
    progressedSet.insert(id);
    progressed.push_back(id);
    // A running timer is not restarted, otherwise steady progress would keep pushing the flush
    // back.
    if (!progressTimer.isActive()) progressTimer.start();
}

void QueueController::flushProgress()
{
    // Taken first: a listener may report more progress, which then waits for the next interval.
    const std::vector<QString> ids = std::exchange(progressed, {});
    progressedSet.clear();
    // An id may belong to a job removed since it was noted; job() then returns null for it.
    for (const QString &id : ids)
        Q_EMIT jobProgressed(id);
}

} // namespace ondrel
