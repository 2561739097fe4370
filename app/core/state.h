#pragma once

#include "core/l10n.h"
#include "core/saved_queues.h"
#include "core/servers.h"
#include "core/state_codec.h"
#include "core/version_gate.h"
#include "upload/jobs_view.h"

#include <QCoroTask>
#include <QDateTime>
#include <QFuture>
#include <QObject>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>

class QTimer;

namespace ondrel {

class AccountSession;
class MemoisedClose;
class OndrelApi;
class PreferenceStore;
class QueueController;
class SecretStore;
class StateWriter;
class WorkerPools;

// The single state and controller object of the application, the one object the screens and the command line hold.
// Its operations change the state; everything else reads it through the views below and follows `changed()` (and,
// for a job list, the row signals). The work is done by its parts: the account session, the version gate, the
// queue controller and the state writer.
class AppState final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AppState)

public:
    // `defaultServer` is the one service address this run accepts (normally the built-in one).
    AppState(std::shared_ptr<PreferenceStore> prefs, std::shared_ptr<SecretStore> secrets,
             QString defaultServer = builtInDefaultServer(), QObject *parent = nullptr);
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
    QCoro::Task<void> _persistPrefs();
    // A save nobody waits for; its failure is dropped and the next save is attempted normally.
    void persistInBackground();
    PrefsSnapshot takeSnapshot() const;
    void onVersionMonitorTick();
    QCoro::Task<void> finishRun();

    QString defaultAddress;
    QString serverAddress;
    QString customServerAddress;
    ThemeMode theme = ThemeMode::dark;
    bool zhFlag = true;
    std::shared_ptr<PreferenceStore> prefs;
    std::shared_ptr<SecretStore> secrets;
    // Shared with the writer, whose last write may outlive the state.
    std::shared_ptr<WorkerPools> workers;
    std::unique_ptr<AccountSession> session;
    std::unique_ptr<VersionGate> version;
    QueueController *queue; // child
    std::shared_ptr<StateWriter> writer;
    std::unique_ptr<MemoisedClose> closing;
};

} // namespace ondrel
