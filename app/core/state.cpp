#include "core/state.h"

#include "api/ondrel_api.h"
#include "core/account_session.h"
#include "core/memoised_close.h"
#include "core/prefs.h"
#include "core/queue_controller.h"
#include "core/secrets.h"
#include "core/state_writer.h"
#include "core/workers.h"

#include <QCoroFuture>
#include <QPointer>
#include <QTimer>

namespace ondrel {

AppState::AppState(std::shared_ptr<PreferenceStore> preferenceStore, std::shared_ptr<SecretStore> secretStore,
                   QString defaultServer, AppStateOptions stateOptions, QObject *parent)
    : QObject(parent), defaultAddress(std::move(defaultServer)), options(std::move(stateOptions)),
      serverAddress(defaultAddress), prefs(std::move(preferenceStore)), secrets(std::move(secretStore)),
      workers(std::make_shared<WorkerPools>()), session(std::make_unique<AccountSession>()),
      version(std::make_unique<VersionGate>()), queue(new QueueController(defaultAddress, this)),
      writer(std::make_shared<StateWriter>(prefs, secrets, workers)), closing(std::make_unique<MemoisedClose>()),
      progressSave(new QTimer(this))
{
    zhFlag = options.runLanguageZh.value_or(true);
    progressSave->setSingleShot(true);
    progressSave->setInterval(progressSaveInterval);
    connect(progressSave, &QTimer::timeout, this, &AppState::persistInBackground);
    connect(queue, &QueueController::jobsReset, this, &AppState::jobsReset);
    connect(queue, &QueueController::jobsInserted, this, &AppState::jobsInserted);
    connect(queue, &QueueController::jobsRemoved, this, &AppState::jobsRemoved);
    connect(queue, &QueueController::jobProgressed, this, &AppState::jobProgressed);
}

AppState::~AppState()
{
    // A save requested but not started yet still holds this state; the writer keeps going on its own.
    writer->detach();
}

VersionStatus AppState::versionStatus() const
{
    return version->status;
}
const std::optional<QString> &AppState::minimumVersion() const
{
    return version->minimumVersion;
}
const std::optional<QDateTime> &AppState::versionCheckedAt() const
{
    return version->checkedAt;
}
const std::optional<QString> &AppState::versionCheckedServer() const
{
    return version->checkedServer;
}
int AppState::versionGeneration() const
{
    return version->generation();
}
const QTimer *AppState::versionMonitor() const
{
    return version->monitor();
}
bool AppState::signedIn() const
{
    return session->signedIn;
}
const std::optional<QString> &AppState::sessionNotice() const
{
    return session->notice;
}
const QString &AppState::queueServer() const
{
    return queue->queueServer();
}
const QString &AppState::queueAccount() const
{
    return queue->queueAccount();
}
int AppState::sessionGeneration() const
{
    return session->generation();
}
SavedQueuesView AppState::savedQueues() const
{
    return queue->savedQueues();
}
const QString &AppState::displayName() const
{
    return session->displayName;
}
const QString &AppState::username() const
{
    return session->username;
}
const QString &AppState::phone() const
{
    return session->phone;
}
const QString &AppState::role() const
{
    return session->role;
}
const QString &AppState::organizationName() const
{
    return session->organizationName;
}
const QString &AppState::token() const
{
    return session->token;
}
std::shared_ptr<const OndrelApi> AppState::api() const
{
    return session->client();
}
JobsView AppState::jobs() const
{
    return queue->jobs();
}
const QSet<QString> &AppState::running() const
{
    return queue->running();
}
QFuture<void> AppState::persistChain() const
{
    return writer->chain();
}

QDateTime AppState::now() const
{
    return options.now ? options.now() : QDateTime::currentDateTimeUtc();
}

void AppState::startVersionMonitor()
{
    version->startMonitor(this, [this] { onVersionMonitorTick(); });
}

void AppState::setZh(bool value)
{
    zhFlag = value;
    storedZhFlag = value;
    Q_EMIT changed();
    persistInBackground();
}

void AppState::setTheme(ThemeMode mode)
{
    theme = mode;
    Q_EMIT changed();
    persistInBackground();
}

QFuture<void> AppState::shutdown()
{
    return closing->run([this] { return finishRun(); });
}

QCoro::Task<void> AppState::finishRun()
{
    // Answers still on their way belong to a run that is over.
    session->advanceGeneration();
    version->advanceGeneration();
    version->stopMonitor();
    // The last save holds the state as it is now: a running upload stays stored as running, so the next start
    // queues it again and resumes it, whatever its run does while it winds down.
    progressSave->stop();
    const QFuture<void> saves = writer->finalSave();
    queue->requestStopAll();
    session->replaceClient(nullptr);
    try {
        co_await saves;
    } catch (...) {
        // The save's own waiters have been told; the run ends either way, and the next start reads the last good
        // store.
    }
}

PrefsSnapshot AppState::takeSnapshot() const
{
    const auto copyJobs = [](const JobsView &jobs) {
        std::vector<UploadJob> copies;
        copies.reserve(jobs.size());
        for (const UploadJob &job : jobs)
            copies.push_back(job);
        return copies;
    };
    PrefsSnapshot snapshot;
    snapshot.server = serverAddress;
    snapshot.customServer = customServerAddress;
    snapshot.queueAccount = queue->queueAccount();
    snapshot.username = session->username;
    snapshot.displayName = session->displayName;
    snapshot.zh = storedZhFlag;
    snapshot.themeMode = theme;
    snapshot.jobs = copyJobs(queue->jobs());
    for (const SavedQueuesView::Queue &saved : queue->savedQueues().queues())
        snapshot.savedQueues.emplace_back(saved.scopeKey, copyJobs(saved.jobs));
    snapshot.token = session->token;
    return snapshot;
}

QCoro::Task<void> AppState::_persistPrefs()
{
    // The writer is held by the call: it finishes even when the state goes away meanwhile.
    const std::shared_ptr<StateWriter> stateWriter = writer;
    co_await stateWriter->persist();
}

void AppState::persistInBackground()
{
    // This save holds whatever progress was waiting for the coalesced one.
    progressSave->stop();
    [](std::shared_ptr<StateWriter> stateWriter) -> QCoro::Task<void> {
        try {
            co_await stateWriter->persist();
        } catch (...) {
            // Callers that do not wait drop a failed or refused save; the next save is attempted normally.
        }
    }(writer);
}

} // namespace ondrel
