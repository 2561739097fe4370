#include "core/state.h"

#include "core/worker.h"

#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

namespace ondrel {
namespace {

using Json = nlohmann::ordered_json;

const QString tokenKey = QStringLiteral("token");

QString themeName(ThemeMode mode)
{
    switch (mode) {
    case ThemeMode::light:
        return QStringLiteral("light");
    case ThemeMode::system:
        return QStringLiteral("system");
    case ThemeMode::dark:
        break;
    }
    return QStringLiteral("dark");
}

std::string jsonText(const Json &json)
{
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace

AppState::PrefsSnapshot AppState::takeSnapshot() const
{
    const auto copyJobs = [](const JobList &jobs) {
        std::vector<UploadJob> copies;
        copies.reserve(jobs.size());
        for (const JobPtr &job : jobs)
            copies.push_back(*job);
        return copies;
    };
    PrefsSnapshot snapshot;
    snapshot.server = fields.server;
    snapshot.customServer = fields.customServer;
    snapshot.queueAccount = fields.queueAccount;
    snapshot.username = fields.username;
    snapshot.displayName = fields.displayName;
    snapshot.zh = fields.zh;
    snapshot.themeMode = fields.themeMode;
    snapshot.jobs = copyJobs(fields.jobs);
    for (const SavedQueues::Entry &entry : fields.savedQueues)
        snapshot.savedQueues.emplace_back(entry.scopeKey, copyJobs(entry.jobs));
    snapshot.token = fields.token;
    return snapshot;
}

std::vector<PreferenceChange> AppState::encodeSnapshot(const PrefsSnapshot &snapshot)
{
    const auto jobsJson = [](const std::vector<UploadJob> &jobs) {
        Json array = Json::array();
        for (const UploadJob &job : jobs)
            array.push_back(job.toJson());
        return array;
    };
    Json saved = Json::object();
    for (const auto &[scopeKey, jobs] : snapshot.savedQueues)
        saved[scopeKey.toStdString()] = jobsJson(jobs);

    Json envelope = Json::object();
    envelope["server"] = snapshot.server.toStdString();
    envelope["custom_server"] = snapshot.customServer.toStdString();
    envelope["queue_account"] = snapshot.queueAccount.toStdString();
    // The token lives in protected storage only.
    envelope["token"] = "";
    envelope["username"] = snapshot.username.toStdString();
    envelope["operator"] = snapshot.displayName.toStdString();
    envelope["zh"] = snapshot.zh;
    envelope["theme"] = themeName(snapshot.themeMode).toStdString();
    envelope["jobs"] = jsonText(jobsJson(snapshot.jobs));
    envelope["saved_queues"] = jsonText(saved);

    std::vector<PreferenceChange> values;
    values.reserve(envelope.size() + 1);
    values.push_back({QStringLiteral("upload_state_v2"), QString::fromStdString(jsonText(envelope))});
    for (const auto &[key, value] : envelope.items()) {
        const QString name = QString::fromStdString(key);
        if (value.is_boolean())
            values.push_back({name, PreferenceValue(value.get<bool>())});
        else
            values.push_back({name, PreferenceValue(QString::fromStdString(value.get<std::string>()))});
    }
    return values;
}

QCoro::Task<void> AppState::_persistPrefs()
{
    // A save not started yet is shared: its snapshot is taken when the writer picks it up, so it holds this
    // caller's state or a newer one, and the queue is copied once per write rather than once per request.
    if (!queuedSave) {
        auto done = std::make_shared<QPromise<void>>();
        done->start();
        fields.persistChain = done->future();
        queuedSave = QueuedSave{std::move(done)};
    }
    const QFuture<void> written = queuedSave->done->future();
    if (!writerRunning) drainSaves();
    co_await written;
}

QCoro::Task<void> AppState::drainSaves()
{
    writerRunning = true;
    const QPointer<AppState> self(this);
    // Copies keep the stores alive for a write still running when the state goes away.
    const std::shared_ptr<PreferenceStore> store = prefs;
    const std::shared_ptr<SecretStore> secretStore = secrets;
    while (queuedSave) {
        QueuedSave save = std::move(*queuedSave);
        queuedSave.reset();
        std::exception_ptr failure;
        try {
            // Encoding a large queue takes long; it runs on a worker with the snapshot's own copies.
            PrefsSnapshot snapshot = takeSnapshot();
            const QString token = snapshot.token;
            const QFuture<std::vector<PreferenceChange>> encoding =
                QtConcurrent::run([snapshot = std::move(snapshot)] { return encodeSnapshot(snapshot); });
            std::vector<PreferenceChange> values = co_await awaitWorker(encoding);
            co_await store->commit(std::move(values));
            if (!self) {
                save.done->finish();
                co_return;
            }
            // Writing the keychain on every progress step would be slow; only a changed token is written.
            if (storedToken != token) {
                if (token.isEmpty())
                    co_await secretStore->remove(tokenKey);
                else
                    co_await secretStore->write(tokenKey, token);
                if (self) storedToken = token;
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) save.done->setException(failure);
        save.done->finish();
        if (!self) co_return;
    }
    writerRunning = false;
}

void AppState::persistInBackground()
{
    // Callers that do not wait drop a failed save; the next save is attempted normally.
    [](QPointer<AppState> self) -> QCoro::Task<void> {
        try {
            if (self) co_await self->_persistPrefs();
        } catch (...) {
        }
    }(this);
}

} // namespace ondrel
