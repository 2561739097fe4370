/*
 * Guards uploads behind the service address and its minimum client version. A check is published
 * as a shared future in `version->check`, so overlapping callers wait for one request; a detached
 * wrapper runs it, unregisters it and then completes the future. The check writes its verdict into
 * `version` and stops the queue when that verdict blocks uploads. A service change advances the
 * generations first, which makes a check still under way discard its result.
 */
#include "core/state.h"

#include "api/ondrel_api.h"
#include "core/account_session.h"
#include "core/app_version.h"
#include "core/bilingual.h"
#include "core/detached_task.h"
#include "core/diagnostic_log.h"
#include "core/errors.h"
#include "core/queue_controller.h"
#include "core/text.h"
#include "core/version_policy.h"

#include <QCoroFuture>
#include <QPointer>
#include <QPromise>

namespace ondrel {

ApiSettings AppState::apiSettings() const
{
    return ApiSettings{defaultAddress, options.apiClock ? options.apiClock : ApiClock::system()};
}

QString AppState::uploaderDownloadUrl() const
{
    return serverAddress + QStringLiteral("/collect/software?app=uploader");
}

std::vector<std::shared_ptr<const UploadJob>> AppState::previousServiceJobs() const
{
    std::vector<std::shared_ptr<const UploadJob>> history;
    for (const SavedQueuesView::Queue &saved : queue->savedQueues().queues()) {
        // Parsing with exceptions off turns a malformed key into a discarded value, which is not
        // an array and is skipped below.
        const Json key = Json::parse(toStd(saved.scopeKey), nullptr, false);
        if (!key.is_array() || key.empty()) continue;
        const Json &service = key.front();
        // A first element that is not a string cannot match the default address, so jobs under a
        // key such as [null, "a"] are included.
        if (service.is_string() && toQString(service.get_ref<const std::string &>()) == defaultAddress) continue;
        for (std::size_t i = 0; i < saved.jobs.size(); ++i)
            history.push_back(saved.jobs.share(i));
    }
    return history;
}

// Returns nothing on success or when the address is already in use, otherwise the message to show.
QCoro::Task<std::optional<QString>> AppState::changeServer(QString text)
{
    QString address;
    try {
        address = normalizeServer(text);
    } catch (const FormatError &) {
        co_return tr2(zhFlag, "请输入有效的 http:// 或 https:// 服务地址",
                      "Enter a valid http:// or https:// service address");
    }
    if (address != defaultAddress)
        co_return tr2(zhFlag, "客户端仅连接 Kelvane 服务", "This client only connects to Kelvane");
    if (address == serverAddress) co_return std::nullopt;
    if (hasActiveTransfers()) {
        co_return tr2(zhFlag, "请先暂停上传，等待传输停止后再切换服务",
                      "Pause uploads and wait for transfers to stop before switching services");
    }

    // Must precede the new state: `_checkVersionAt` compares generations after its wait, and the
    // address alone would miss a switch away and back.
    session->advanceGeneration();
    version->advanceGeneration();
    version->forgetVerdict();
    queue->_activateQueue(address, QString());
    serverAddress = address;
    session->dropAccount();
    session->notice.reset();

    Q_EMIT changed();
    try {
        co_await _persistPrefs();
    } catch (...) {
        // The switch already holds in memory here; the message reports a failed save and rolls
        // nothing back.
        co_return describe(std::current_exception());
    }
    co_return std::nullopt;
}

QCoro::Task<bool> AppState::checkVersion(bool force)
{
    // Even a forced call joins a running check of the current generation.
    if (const std::optional<QFuture<bool>> shared = version->sharedCheck()) {
        const QFuture<bool> joined = *shared;
        co_return co_await joined;
    }
    // A fresh upgradeRequired verdict is reused too and gives false without a request.
    if (!force && version->hasFreshVerdict(serverAddress, now())) co_return version->status == VersionStatus::allowed;

    const QPointer<AppState> self(this);
    const int generation = version->generation();
    QPromise<bool> promise;
    promise.start();
    const QFuture<bool> verdict = promise.future();
    // Registered before anyone is told, so that a listener asking for a check joins this one.
    version->check = verdict;
    version->checkGeneration = generation;
    // From allowed the status stays put, so periodic checks do not flash the version screen.
    if (version->status != VersionStatus::allowed && version->status != VersionStatus::checking) {
        version->status = VersionStatus::checking;
        Q_EMIT changed();
    }
    // A listener of `changed()` may have deleted this object; finishing the promise releases
    // callers that joined meanwhile.
    if (!self) {
        promise.addResult(false);
        promise.finish();
        co_return false;
    }

    // State comes in as parameters because they are copied into the coroutine frame, whereas
    // captures would die with the temporary lambda.
    [](QPointer<AppState> owner, QCoro::Task<bool> running, QPromise<bool> result,
       int checkGeneration) -> QCoro::Task<> {
        bool allowed = false;
        try {
            allowed = co_await std::move(running);
        } catch (...) {
            // The check reports its failures as its verdict; nothing else can get here.
        }
        // After a service change `check` may already hold a newer check, which must stay
        // registered. Clearing comes before finishing, so a resumed waiter that asks again starts
        // a new check.
        if (owner && owner->version->generation() == checkGeneration) {
            owner->version->check.reset();
            owner->version->checkGeneration.reset();
        }
        result.addResult(allowed);
        result.finish();
    }(self, _checkVersionAt(serverAddress, generation), std::move(promise), generation);

    co_return co_await verdict;
}

QCoro::Task<bool> AppState::_checkVersionAt(QString address, int generation)
{
    const QPointer<AppState> self(this);
    std::optional<UploaderVersionPolicy> policy;
    QString failure;
    try {
        QCoro::Task<QString> fetching = OndrelApi::uploaderVersion(address, apiSettings());
        policy.emplace(co_await std::move(fetching));
    } catch (...) {
        // Unreachable, an error status, a time-out or an unreadable policy: all read as unavailable below.
        failure = describe(std::current_exception());
    }
    // `self` is tested first, since the other conditions read members of an object that may be
    // gone.
    if (!self || serverAddress != address || version->generation() != generation) co_return false;

    // Empty means no verdict, because the fetch failed or a version did not parse. Client 1.4.0
    // against minimum 1.10.0 compares 4 with 10 as numbers and gives false, hence upgradeRequired.
    std::optional<bool> allows;
    if (policy) {
        try {
            allows = policy->allows();
        } catch (const FormatError &e) {
            failure = e.message();
        }
    }
    // The periodic re-check repeats a verdict every few minutes; only a change makes a line (a failure always does).
    const VersionStatus before = version->status;
    const std::optional<QString> minimumBefore = version->minimumVersion;
    if (allows) {
        version->minimumVersion = policy->minimumVersion();
        version->status = *allows ? VersionStatus::allowed : VersionStatus::upgradeRequired;
        version->checkedServer = address;
        version->checkedAt = now();
    } else {
        version->status = VersionStatus::unavailable;
        // Without a check time the failure is never reused, so the next unforced call asks the
        // service again.
        version->checkedAt.reset();
    }
    const QString minimum = version->minimumVersion.value_or(QStringLiteral("none"));
    if (version->status == VersionStatus::unavailable) {
        qCWarning(logVersion, "version check failed: %s; uploads wait", qUtf8Printable(failure));
    } else if (version->status != before || version->minimumVersion != minimumBefore) {
        if (version->status == VersionStatus::allowed) {
            qCInfo(logVersion, "version check passed: this client %s, minimum %s", qUtf8Printable(clientVersion()),
                   qUtf8Printable(minimum));
        } else {
            qCWarning(logVersion, "version check: this client %s is below the minimum %s; uploads stop",
                      qUtf8Printable(clientVersion()), qUtf8Printable(minimum));
        }
    }
    if (version->blocksUploads()) queue->requestStopUploading();
    Q_EMIT changed();
    co_return version->status == VersionStatus::allowed;
}

QCoro::Task<void> AppState::retryVersion()
{
    const QPointer<AppState> self(this);
    const bool allowed = co_await checkVersion(true);
    if (!self || !allowed) co_return;
    // A kept token without a sign-in means the session has to be restored first; otherwise the
    // queue may start directly.
    if (!session->signedIn && !session->token.isEmpty())
        co_await retrySession();
    else if (options.startQueueByItself)
        kickQueue();
}

void AppState::onVersionMonitorTick()
{
    // Forced, since a check made under 60 seconds earlier would otherwise answer this tick from
    // its stored verdict.
    startDetached([](QCoro::Task<bool> check) -> QCoro::Task<> { co_await std::move(check); }(checkVersion(true)),
                  QStringLiteral("version check"));
}

} // namespace ondrel
