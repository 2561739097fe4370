#include "core/state.h"

#include "core/bilingual.h"
#include "core/errors.h"

namespace ondrel {
namespace {

using Json = nlohmann::ordered_json;

const QString tokenKey = QStringLiteral("token");

// Reads a key from the envelope when it has the member, else from the separate preference.
class StoredState final
{
public:
    StoredState(const PreferenceStore &preferences, std::optional<Json> envelopeObject)
        : store(preferences), envelope(std::move(envelopeObject))
    {
    }

    std::optional<QString> string(const QString &key) const
    {
        if (const Json *value = envelopeMember(key)) {
            if (!value->is_string()) throw FormatError(QStringLiteral("upload_state_v2.%1 is not a string").arg(key));
            return QString::fromStdString(value->get<std::string>());
        }
        return store.getString(key);
    }

    std::optional<bool> boolean(const QString &key) const
    {
        if (const Json *value = envelopeMember(key)) {
            if (!value->is_boolean()) throw FormatError(QStringLiteral("upload_state_v2.%1 is not a boolean").arg(key));
            return value->get<bool>();
        }
        return store.getBool(key);
    }

private:
    const Json *envelopeMember(const QString &key) const
    {
        if (!envelope) return nullptr;
        const auto it = envelope->find(key.toStdString());
        return it == envelope->end() ? nullptr : &*it;
    }

    const PreferenceStore &store;
    std::optional<Json> envelope;
};

std::optional<Json> readEnvelope(const PreferenceStore &store)
{
    try {
        const std::optional<QString> text = store.getString(QStringLiteral("upload_state_v2"));
        if (!text) return std::nullopt;
        Json envelope = Json::parse(text->toStdString(), nullptr, false);
        if (envelope.is_discarded() || !envelope.is_object()) return std::nullopt;
        return envelope;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

std::optional<Json> parseJson(const QString &text)
{
    Json value = Json::parse(text.toStdString(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

void requeueUploading(const JobList &jobs, bool clearPauseRequest)
{
    for (const JobPtr &job : jobs) {
        if (job->status != JobStatusUi::uploading) continue;
        job->status = JobStatusUi::queued;
        if (clearPauseRequest) job->pauseRequested = false;
    }
}

} // namespace

QCoro::Task<void> AppState::restore()
{
    co_await prefs->open();
    const StoredState stored(*prefs, readEnvelope(*prefs));

    const QString storedServer = stored.string(QStringLiteral("server")).value_or(fields.server);
    try {
        fields.server = normalizeServer(storedServer);
    } catch (const FormatError &) {
        fields.server = storedServer;
    }
    fields.customServer = stored.string(QStringLiteral("custom_server")).value_or(QString());
    fields.queueServer = fields.server;

    // The token lives in protected storage; a plain copy left by an earlier version wins and moves there.
    const std::optional<QString> protectedToken = co_await secrets->read(tokenKey);
    storedToken = protectedToken.value_or(QString());
    fields.token = storedToken.value_or(QString());
    QString plainToken = stored.string(tokenKey).value_or(QString());
    if (plainToken.isEmpty()) plainToken = prefs->getString(tokenKey).value_or(QString());
    if (!plainToken.isEmpty()) {
        fields.token = plainToken;
        if (storedToken != plainToken) {
            co_await secrets->write(tokenKey, plainToken);
            storedToken = plainToken;
        }
    }
    fields.username = stored.string(QStringLiteral("username")).value_or(QString());
    fields.displayName = stored.string(QStringLiteral("operator")).value_or(QString());
    fields.queueAccount =
        stored.string(QStringLiteral("queue_account"))
            .value_or(fields.username.isEmpty() ? QString() : QStringLiteral("account:") + fields.username);

    if (const std::optional<QString> savedText = stored.string(QStringLiteral("saved_queues"))) {
        // A failure stops here; the queues read so far stay.
        const std::optional<Json> saved = parseJson(*savedText);
        if (saved && saved->is_object()) {
            fields.savedQueues.clear();
            try {
                for (const auto &[scopeKey, jobs] : saved->items())
                    fields.savedQueues.insert(QString::fromStdString(scopeKey), jobListFromJson(jobs));
            } catch (const std::exception &) {
            }
        }
    }

    fields.zh = stored.boolean(QStringLiteral("zh")).value_or(true);
    const QString theme = stored.string(QStringLiteral("theme")).value_or(QString());
    fields.themeMode = theme == QLatin1String("light")    ? ThemeMode::light
                       : theme == QLatin1String("system") ? ThemeMode::system
                                                          : ThemeMode::dark;

    const std::optional<QString> jobsText = stored.string(QStringLiteral("jobs"));
    if (jobsText && !jobsText->isEmpty()) {
        const std::optional<Json> jobs = parseJson(*jobsText);
        if (jobs && jobs->is_array()) {
            fields.jobs.clear();
            try {
                fields.jobs = jobListFromJson(*jobs);
            } catch (const std::exception &) {
            }
        }
    }

    // Runs do not survive a restart; their jobs resume from the queue.
    requeueUploading(fields.jobs, true);
    for (const SavedQueues::Entry &entry : fields.savedQueues)
        requeueUploading(entry.jobs, false);

    if (fields.server != defaultAddress) {
        _activateQueue(defaultAddress, QString());
        fields.server = defaultAddress;
        fields.token.clear();
        fields.username.clear();
        fields.displayName.clear();
        fields.phone.clear();
        fields.role.clear();
        fields.organizationName.clear();
        fields.signedIn = false;
        // Closing the old service client joins here once the client exists.
        fields.api.reset();
        fields.sessionNotice =
            tr2(fields.zh, "已切换至 Kelvane，请重新登录。旧服务的作业保留在本地历史中，不会自动重传。",
                "Switched to Kelvane. Sign in again. Previous service jobs are archived locally "
                "and will not be resent.");
    }
    fields.customServer.clear();

    // The version check and, with a kept token, the session probe join here; until then the status stays
    // unchecked.

    Q_EMIT changed();
    co_await _persistPrefs();
    // Once sessions are restored, a signed-in restore starts the queue here.
}

} // namespace ondrel
