#include "core/state.h"

#include "core/account_session.h"
#include "core/bilingual.h"
#include "core/diagnostic_log.h"
#include "core/errors.h"
#include "core/prefs.h"
#include "core/queue_controller.h"
#include "core/secrets.h"
#include "core/state_writer.h"
#include "core/workers.h"

#include <QPointer>

#include <algorithm>

namespace ondrel {
namespace {

const QString tokenKey = QStringLiteral("token");
const QString unreadableJobsKey = QStringLiteral("jobs_unreadable");
const QString unreadableSavedQueuesKey = QStringLiteral("saved_queues_unreadable");

} // namespace

QCoro::Task<void> AppState::restore()
{
    // Every wait below may outlive this state: the stores are held by the call, and after each wait the call ends
    // quietly when the state is gone.
    const QPointer<AppState> self(this);
    const std::shared_ptr<PreferenceStore> store = prefs;
    const std::shared_ptr<SecretStore> secretStore = secrets;

    co_await store->open();
    if (!self) co_return;
    PreferenceValues values;
    for (const QString &key : storedStateKeys()) {
        if (std::optional<PreferenceValue> value = store->value(key)) values.emplace(key, std::move(*value));
    }
    // A large queue takes long to decode; the startup screen stays responsive meanwhile.
    const std::shared_ptr<WorkerPools> pools = workers;
    QCoro::Task<StoredValues> decoding = runWorker(
        pools->background(), {}, {}, [copy = std::move(values)](WorkerControl &) { return decodeStoredValues(copy); });
    StoredValues stored = co_await std::move(decoding);
    if (!self) co_return;

    // The token lives in protected storage; a plain copy left by an earlier version wins and moves there.
    const std::optional<QString> protectedToken = co_await secretStore->read(tokenKey);
    if (!self) co_return;
    std::optional<QString> storedToken = protectedToken.value_or(QString());
    QString token = *storedToken;
    if (!stored.plainToken.isEmpty()) {
        token = stored.plainToken;
        if (storedToken != stored.plainToken) {
            co_await secretStore->write(tokenKey, stored.plainToken);
            if (!self) co_return;
            storedToken = stored.plainToken;
        }
    }

    // The next save replaces a stored queue that did not load; its text is kept aside first so that a single
    // damaged job never costs the whole queue for good.
    if (stored.unreadableJobs) {
        qCWarning(logUpload, "the saved queue could not be read; its text is kept aside as %s",
                  qUtf8Printable(unreadableJobsKey));
        co_await store->setString(unreadableJobsKey, *stored.unreadableJobs);
        if (!self) co_return;
    }
    if (stored.unreadableSavedQueues) {
        qCWarning(logUpload,
                  "the saved queues of other accounts or services could not be read; their text is kept aside as %s",
                  qUtf8Printable(unreadableSavedQueuesKey));
        co_await store->setString(unreadableSavedQueuesKey, *stored.unreadableSavedQueues);
        if (!self) co_return;
    }

    // From here to the version check nothing waits, so the state is never seen half restored.
    const QString storedServer = stored.server.value_or(serverAddress);
    try {
        serverAddress = normalizeServer(storedServer);
    } catch (const FormatError &) {
        // A stored address the rules reject is kept as it stands; the switch below archives its queue.
        serverAddress = storedServer;
    }
    customServerAddress = stored.customServer.value_or(QString());
    session->token = token;
    session->username = stored.username.value_or(QString());
    session->displayName = stored.displayName.value_or(QString());
    const QString queueAccount = stored.queueAccount.value_or(
        session->username.isEmpty() ? QString() : QStringLiteral("account:") + session->username);
    queue->load(serverAddress, queueAccount, std::move(stored.jobs), std::move(stored.savedQueues));
    storedZhFlag = stored.zh.value_or(true);
    zhFlag = options.runLanguageZh.value_or(storedZhFlag);
    theme = themeFromName(stored.theme.value_or(QString()));
    writer->setStoredToken(storedToken);

    const JobsView restored = queue->jobs();
    const auto interrupted = std::count_if(restored.begin(), restored.end(),
                                           [](const UploadJob &job) { return job.status == JobStatusUi::uploading; });
    queue->requeueUploading();
    qCInfo(logUpload, "saved queue restored: %lld jobs (%lld interrupted uploads queued again), %lld other queues kept",
           static_cast<long long>(restored.size()), static_cast<long long>(interrupted),
           static_cast<long long>(queue->savedQueues().queues().size()));

    if (serverAddress != defaultAddress) {
        qCInfo(logSession, "the saved state belongs to another service; its queue is archived and sign-in is needed");
        queue->_activateQueue(defaultAddress, QString());
        serverAddress = defaultAddress;
        session->dropAccount();
        session->notice = tr2(zhFlag, "已切换至 Kelvane，请重新登录。旧服务的作业保留在本地历史中，不会自动重传。",
                              "Switched to Kelvane. Sign in again. Previous service jobs are archived locally "
                              "and will not be resent.");
    }
    customServerAddress.clear();
    // The state now holds what the store holds, so saves may write it.
    writer->acceptSaves([this] { return takeSnapshot(); });

    // A kept token is only tried against a service that admits this client version.
    const bool allowed = co_await checkVersion();
    if (!self) co_return;
    if (allowed && !session->token.isEmpty()) {
        co_await _restoreSession();
        if (!self) co_return;
    }

    Q_EMIT changed();
    co_await _persistPrefs();
    if (!self) co_return;
    if (session->signedIn && options.startQueueByItself) kickQueue();
}

} // namespace ondrel
