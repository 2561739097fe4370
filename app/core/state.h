#pragma once

#include "core/l10n.h"
#include "core/saved_queues.h"
#include "core/servers.h"
#include "core/state_codec.h"
#include "core/version_gate.h"
#include "upload/jobs_view.h"
#include "upload/queue_types.h"

#include <QCoroTask>
#include <QDateTime>
#include <QFuture>
#include <QObject>
#include <QSet>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QTimer;

namespace ondrel {

class AccountSession;
class ApiClock;
struct ApiSettings;
class MemoisedClose;
class OndrelApi;
class PreferenceStore;
class QueueController;
class SecretStore;
class StateWriter;
class WorkerPools;
struct SignInResult;

// What a run may replace: the waits between retries and the wall clock of the version check's reuse window.
struct AppStateOptions final
{
    std::shared_ptr<ApiClock> apiClock; // null: real time
    std::function<QDateTime()> now;     // null: the system clock
    // The language of this run's texts, never stored: the command line follows its terminal, not the desktop
    // client's choice. None: the stored choice.
    std::optional<bool> runLanguageZh;
    // Whether a restore, a sign-in or a passed version check starts queued jobs by itself. A command that only
    // looks at the queue must not start uploads; adding or resuming a job starts the queue either way.
    bool startQueueByItself = true;
};

// The single state and controller object of the application, the one object the screens and the command line hold.
// Its operations change the state; everything else reads it through the views below and follows `changed()` (and,
// for a job list, the row signals). The work is done by its parts: the account session, the version gate, the
// queue controller and the state writer.
class AppState final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AppState)

public:
    // Writes that only carry upload progress are coalesced to one per interval.
    static constexpr std::chrono::milliseconds progressSaveInterval{2000};

    // `defaultServer` is the one service address this run accepts (normally the built-in one).
    AppState(std::shared_ptr<PreferenceStore> prefs, std::shared_ptr<SecretStore> secrets,
             QString defaultServer = builtInDefaultServer(), AppStateOptions options = {}, QObject *parent = nullptr);
    ~AppState() override;

    // Reads the persisted state and brings the session up. Throws when the preference store fails, a stored
    // member has the wrong type or the final save fails; may be run again after a failure. Ends quietly when the
    // state is destroyed meanwhile.
    QCoro::Task<void> restore();

    // Ends the run: late answers are dropped, running uploads are asked to stop, the service client is closed and
    // the saves already requested are written. Every call returns the first call's completion; later saves are
    // refused.
    QFuture<void> shutdown();

    // Starts the periodic version check once; later calls do nothing.
    void startVersionMonitor();

    // Account session. Each returns nothing on success or the message to show; none throws.
    QCoro::Task<std::optional<QString>> login(QString account, QString password);
    QCoro::Task<std::optional<QString>> loginPhone(QString phone, QString code);
    // Registration ("register" is a keyword of the language).
    QCoro::Task<std::optional<QString>> registerAccount(QString phone, QString code, QString displayName,
                                                        QString password, std::optional<qint64> organizationId,
                                                        std::optional<QString> newOrganizationName);
    QCoro::Task<std::optional<QString>> resetPassword(QString phone, QString code, QString newPassword);
    QCoro::Task<std::optional<QString>> updateProfile(QString displayName);
    QCoro::Task<void> retrySession();
    QCoro::Task<void> logout();
    bool isCollector() const;
    QString accountDisplay() const;
    QString phoneDisplay() const;
    QString signedInLabel() const;

    // Service address and version gate.
    QCoro::Task<std::optional<QString>> changeServer(QString text);
    // Jobs of queues that belong to other services: local history, never started again.
    std::vector<std::shared_ptr<const UploadJob>> previousServiceJobs() const;
    // True when uploads are allowed afterwards. Concurrent calls share one check.
    QCoro::Task<bool> checkVersion(bool force = false);
    QCoro::Task<void> retryVersion();
    QString uploaderDownloadUrl() const;

    // Upload queue.
    QCoro::Task<DevicePreview> previewFolder(QString folder, std::optional<QString> serial = std::nullopt);
    void addJob(NewJob job);
    void kickQueue();
    void pauseJob(const QString &id);
    void resumeJob(const QString &id);
    void removeJob(const QString &id);
    QCoro::Task<std::vector<SelectableLabel>> loadLabels();
    bool hasActiveTransfers() const;

    L10n t() const { return L10n(zhFlag); }
    // Set, notify and start a save without waiting for it.
    void setZh(bool value);
    void setTheme(ThemeMode mode);

    const QString &defaultServer() const { return defaultAddress; }

    VersionStatus versionStatus() const;
    const std::optional<QString> &minimumVersion() const;
    const std::optional<QDateTime> &versionCheckedAt() const;
    const std::optional<QString> &versionCheckedServer() const;
    int versionGeneration() const;
    const QTimer *versionMonitor() const;
    ThemeMode themeMode() const { return theme; }
    bool zh() const { return zhFlag; }
    bool signedIn() const;
    const QString &server() const { return serverAddress; }
    const QString &customServer() const { return customServerAddress; }
    const std::optional<QString> &sessionNotice() const;
    const QString &queueServer() const;
    const QString &queueAccount() const;
    int sessionGeneration() const;
    SavedQueuesView savedQueues() const;
    const QString &displayName() const;
    const QString &username() const;
    const QString &phone() const;
    const QString &role() const;
    const QString &organizationName() const;
    const QString &token() const;
    // The signed-in session's service client, for calls only: closing it is the state's business.
    std::shared_ptr<const OndrelApi> api() const;
    // The active queue, newest first.
    JobsView jobs() const;
    const QSet<QString> &running() const;
    // Completes when the last requested save has been written.
    QFuture<void> persistChain() const;

Q_SIGNALS:
    void changed();
    // For list views of the active queue: the whole list was replaced, rows came or went, or one job's progress
    // moved (told at most once per job every QueueController::progressInterval).
    void jobsReset();
    void jobsInserted(int row, int count);
    void jobsRemoved(int row, int count);
    void jobProgressed(const QString &jobId);

private:
    // `call` is started only once the version check passed.
    QCoro::Task<std::optional<QString>> _finishLogin(std::function<QCoro::Task<SignInResult>()> call,
                                                     QString fallbackName);
    QCoro::Task<void> _restoreSession();
    void _applyUser(const nlohmann::ordered_json &user, const QString &fallbackName);
    QCoro::Task<bool> _checkVersionAt(QString address, int generation);
    // Every service client of this run: the run's default address and its retry clock.
    ApiSettings apiSettings() const;
    QCoro::Task<void> _start(std::shared_ptr<UploadJob> job);
    QDateTime now() const;

    QCoro::Task<void> _persistPrefs();
    // A save nobody waits for; its failure is dropped and the next save is attempted normally.
    void persistInBackground();
    // A save that only carries progress: coalesced to one per progressSaveInterval.
    void persistProgressSoon();
    PrefsSnapshot takeSnapshot() const;
    void onVersionMonitorTick();
    QCoro::Task<void> finishRun();

    QString defaultAddress;
    AppStateOptions options;
    QString serverAddress;
    QString customServerAddress;
    ThemeMode theme = ThemeMode::dark;
    bool zhFlag = true;
    // The choice as stored, which a run-only language leaves untouched.
    bool storedZhFlag = true;
    std::shared_ptr<PreferenceStore> prefs;
    std::shared_ptr<SecretStore> secrets;
    // Shared with the writer, whose last write may outlive the state.
    std::shared_ptr<WorkerPools> workers;
    std::unique_ptr<AccountSession> session;
    std::unique_ptr<VersionGate> version;
    QueueController *queue; // child
    std::shared_ptr<StateWriter> writer;
    std::unique_ptr<MemoisedClose> closing;
    QTimer *progressSave; // child
};

} // namespace ondrel
