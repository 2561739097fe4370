#include "core/state.h"

#include <QCoroFuture>
#include <QPointer>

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
    Json saved = Json::object();
    for (const SavedQueues::Entry &entry : fields.savedQueues)
        saved[entry.scopeKey.toStdString()] = jobListToJson(entry.jobs);

    Json envelope = Json::object();
    envelope["server"] = fields.server.toStdString();
    envelope["custom_server"] = fields.customServer.toStdString();
    envelope["queue_account"] = fields.queueAccount.toStdString();
    // The token lives in protected storage only.
    envelope["token"] = "";
    envelope["username"] = fields.username.toStdString();
    envelope["operator"] = fields.displayName.toStdString();
    envelope["zh"] = fields.zh;
    envelope["theme"] = themeName(fields.themeMode).toStdString();
    envelope["jobs"] = jsonText(jobListToJson(fields.jobs));
    envelope["saved_queues"] = jsonText(saved);

    PrefsSnapshot snapshot;
    snapshot.values.reserve(envelope.size() + 1);
    snapshot.values.push_back({QStringLiteral("upload_state_v2"), QString::fromStdString(jsonText(envelope))});
    for (const auto &[key, value] : envelope.items()) {
        const QString name = QString::fromStdString(key);
        if (value.is_boolean())
            snapshot.values.push_back({name, PreferenceValue(value.get<bool>())});
        else
            snapshot.values.push_back({name, PreferenceValue(QString::fromStdString(value.get<std::string>()))});
    }
    snapshot.token = fields.token;
    return snapshot;
}

QCoro::Task<void> AppState::_persistPrefs()
{
    PrefsSnapshot snapshot = takeSnapshot();
    if (queuedSave) {
        // Not started yet: the newer snapshot replaces it, and both callers wait for the one write.
        queuedSave->snapshot = std::move(snapshot);
    } else {
        auto done = std::make_shared<QPromise<void>>();
        done->start();
        fields.persistChain = done->future();
        queuedSave = QueuedSave{std::move(snapshot), std::move(done)};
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
            co_await store->commit(std::move(save.snapshot.values));
            if (!self) {
                save.done->finish();
                co_return;
            }
            // Writing the keychain on every progress step would be slow; only a changed token is written.
            if (storedToken != save.snapshot.token) {
                if (save.snapshot.token.isEmpty())
                    co_await secretStore->remove(tokenKey);
                else
                    co_await secretStore->write(tokenKey, save.snapshot.token);
                if (self) storedToken = save.snapshot.token;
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
