#pragma once

#include "core/l10n.h"
#include "core/prefs.h"
#include "core/saved_queues.h"
#include "core/secrets.h"
#include "core/servers.h"
#include "upload/models.h"

#include <QCoroTask>
#include <QDateTime>
#include <QFuture>
#include <QObject>
#include <QPromise>
#include <QSet>
#include <QString>
#include <QTimer>

#include <memory>
#include <optional>
#include <vector>

namespace ondrel {

class OndrelApi;

enum class VersionStatus { unchecked, checking, allowed, upgradeRequired, unavailable };

enum class ThemeMode { light, dark, system };

// The single state and controller object of the application. It lives for the whole run; screens hold a pointer
// to it, read its getters and rebuild on `changed()`. Only its own methods change its fields.
class AppState : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AppState)

public:
    // `defaultServer` is the one service address this run accepts (normally the built-in one).
    AppState(std::shared_ptr<PreferenceStore> prefs, std::shared_ptr<SecretStore> secrets,
             QString defaultServer = builtInDefaultServer(), QObject *parent = nullptr);
    ~AppState() override;

    // Reads the persisted state and brings the session up. Throws when the preference store fails, a stored
    // member has the wrong type or the final save fails; may be run again after a failure.
    QCoro::Task<void> restore();

    // Starts the periodic version check once; later calls do nothing.
    void startVersionMonitor();

    L10n t() const { return L10n(fields.zh); }
    // Set, notify and start a save without waiting for it.
    void setZh(bool value);
    void setTheme(ThemeMode mode);

    const QString &defaultServer() const { return defaultAddress; }

    VersionStatus versionStatus() const { return fields.versionStatus; }
    const std::optional<QString> &minimumVersion() const { return fields.minimumVersion; }
    const std::optional<QDateTime> &versionCheckedAt() const { return fields.versionCheckedAt; }
    const std::optional<QString> &versionCheckedServer() const { return fields.versionCheckedServer; }
    int versionGeneration() const { return fields.versionGeneration; }
    const QTimer *versionMonitor() const { return fields.versionMonitor; }
    ThemeMode themeMode() const { return fields.themeMode; }
    bool zh() const { return fields.zh; }
    bool signedIn() const { return fields.signedIn; }
    const QString &server() const { return fields.server; }
    const QString &customServer() const { return fields.customServer; }
    const std::optional<QString> &sessionNotice() const { return fields.sessionNotice; }
    const QString &queueServer() const { return fields.queueServer; }
    const QString &queueAccount() const { return fields.queueAccount; }
    int sessionGeneration() const { return fields.sessionGeneration; }
    const SavedQueues &savedQueues() const { return fields.savedQueues; }
    const QString &displayName() const { return fields.displayName; }
    const QString &username() const { return fields.username; }
    const QString &phone() const { return fields.phone; }
    const QString &role() const { return fields.role; }
    const QString &organizationName() const { return fields.organizationName; }
    const QString &token() const { return fields.token; }
    const std::shared_ptr<OndrelApi> &api() const { return fields.api; }
    // The active queue, newest first.
    const JobList &jobs() const { return fields.jobs; }
    const QSet<QString> &running() const { return fields.running; }
    // Completes when the last requested save has been written.
    QFuture<void> persistChain() const { return fields.persistChain; }

Q_SIGNALS:
    void changed();

protected:
    // Each tick of the version monitor; the forced version check joins here.
    virtual void onVersionMonitorTick();

private:
    friend class AppStateTest;

    struct Fields
    {
        VersionStatus versionStatus = VersionStatus::unchecked;
        std::optional<QString> minimumVersion;
        std::optional<QDateTime> versionCheckedAt;
        std::optional<QString> versionCheckedServer;
        std::optional<QFuture<bool>> versionCheck;
        int versionGeneration = 0;
        std::optional<int> versionCheckGeneration;
        QTimer *versionMonitor = nullptr; // child of the AppState
        ThemeMode themeMode = ThemeMode::dark;
        bool zh = true;
        bool signedIn = false;
        QString server;
        QString customServer;
        std::optional<QString> sessionNotice;
        QString queueServer;
        QString queueAccount;
        int sessionGeneration = 0;
        QFuture<void> persistChain;
        SavedQueues savedQueues;
        QString displayName;
        QString username;
        QString phone;
        QString role;
        QString organizationName;
        QString token;
        std::shared_ptr<OndrelApi> api;
        JobList jobs;
        QSet<QString> running;
    };

    // What one save writes, taken when the save is requested. Jobs are copied by value so that the encoding can
    // run off the UI thread while the engine keeps changing the live jobs.
    struct PrefsSnapshot
    {
        QString server;
        QString customServer;
        QString queueAccount;
        QString username;
        QString displayName;
        bool zh = true;
        ThemeMode themeMode = ThemeMode::dark;
        std::vector<UploadJob> jobs;
        std::vector<std::pair<QString, std::vector<UploadJob>>> savedQueues;
        QString token;
    };
    // A requested save waiting for the writer; a newer request replaces its snapshot and shares its completion.
    struct QueuedSave
    {
        std::shared_ptr<QPromise<void>> done;
    };

    // Completes when a write holding this call's snapshot, or a newer one, has finished; rethrows its failure.
    QCoro::Task<void> _persistPrefs();
    static QString _scopeKey(const QString &server, const QString &account);
    void _activateQueue(const QString &server, const QString &account, const QSet<QString> &legacyNames = {});
    // `user` is the service's user object.
    void _activateUserQueue(const nlohmann::ordered_json &user, const QString &fallbackName);

    PrefsSnapshot takeSnapshot() const;
    // The envelope first, then its members in order.
    static std::vector<PreferenceChange> encodeSnapshot(const PrefsSnapshot &snapshot);
    QCoro::Task<void> drainSaves();
    void persistInBackground();

    std::shared_ptr<PreferenceStore> prefs;
    std::shared_ptr<SecretStore> secrets;
    QString defaultAddress;
    Fields fields;
    std::optional<QueuedSave> queuedSave;
    bool writerRunning = false;
    // What protected storage holds, as far as this run knows; unknown until restore read it.
    std::optional<QString> storedToken;
};

} // namespace ondrel
