#include "core/state.h"

#include "core/bilingual.h"
#include "core/errors.h"
#include "core/worker.h"

#include <QtConcurrent/QtConcurrentRun>

namespace ondrel {
namespace {

using Json = nlohmann::ordered_json;

const QString envelopeKey = QStringLiteral("upload_state_v2");
const QString tokenKey = QStringLiteral("token");

// Reads a key from the envelope when it has the member, else from the separate preference.
class StoredState final
{
public:
    explicit StoredState(const PreferenceValues &preferences) : values(preferences), envelope(readEnvelope()) {}

    std::optional<QString> string(const QString &key) const
    {
        if (const Json *value = envelopeMember(key)) {
            if (!value->is_string()) throw FormatError(QStringLiteral("upload_state_v2.%1 is not a string").arg(key));
            return QString::fromStdString(value->get<std::string>());
        }
        return separateString(key);
    }

    std::optional<bool> boolean(const QString &key) const
    {
        if (const Json *value = envelopeMember(key)) {
            if (!value->is_boolean()) throw FormatError(QStringLiteral("upload_state_v2.%1 is not a boolean").arg(key));
            return value->get<bool>();
        }
        const auto it = values.find(key);
        if (it == values.end()) return std::nullopt;
        if (const auto *flag = std::get_if<bool>(&it->second)) return *flag;
        throw FormatError(QStringLiteral("preference %1 is not a boolean").arg(key));
    }

    // The text of a key, parsed straight from the envelope's string without a round trip through QString.
    std::optional<Json> json(const QString &key) const
    {
        if (const Json *value = envelopeMember(key)) {
            if (!value->is_string()) throw FormatError(QStringLiteral("upload_state_v2.%1 is not a string").arg(key));
            return parse(value->get_ref<const std::string &>());
        }
        const std::optional<QString> text = separateString(key);
        if (!text) return std::nullopt;
        return parse(text->toStdString());
    }

    std::optional<QString> separateString(const QString &key) const
    {
        const auto it = values.find(key);
        if (it == values.end()) return std::nullopt;
        if (const auto *text = std::get_if<QString>(&it->second)) return *text;
        throw FormatError(QStringLiteral("preference %1 is not a string").arg(key));
    }

private:
    // Unreadable text parses as a discarded value.
    static Json parse(const std::string &text) { return Json::parse(text, nullptr, false); }

    // Any failure leaves the envelope absent.
    std::optional<Json> readEnvelope() const
    {
        const auto it = values.find(envelopeKey);
        if (it == values.end()) return std::nullopt;
        const auto *text = std::get_if<QString>(&it->second);
        if (text == nullptr) return std::nullopt;
        Json parsed = parse(text->toStdString());
        if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
        return parsed;
    }

    const Json *envelopeMember(const QString &key) const
    {
        if (!envelope) return nullptr;
        const auto it = envelope->find(key.toStdString());
        return it == envelope->end() ? nullptr : &*it;
    }

    const PreferenceValues &values;
    std::optional<Json> envelope;
};

// Everything restore takes from the store, decoded off the UI thread.
struct StoredValues
{
    std::optional<QString> server;
    std::optional<QString> customServer;
    QString plainToken;
    std::optional<QString> username;
    std::optional<QString> displayName;
    std::optional<QString> queueAccount;
    std::optional<bool> zh;
    std::optional<QString> theme;
    // Absent: the stored form was missing or unreadable, and the current queues stay.
    std::optional<SavedQueues> savedQueues;
    std::optional<JobList> jobs;
    // Stored text that did not load in full, kept aside before the next save replaces it.
    std::optional<QString> unreadableSavedQueues;
    std::optional<QString> unreadableJobs;
};

const QString unreadableJobsKey = QStringLiteral("jobs_unreadable");
const QString unreadableSavedQueuesKey = QStringLiteral("saved_queues_unreadable");

StoredValues decodeStoredValues(const PreferenceValues &values)
{
    const StoredState stored(values);
    StoredValues result;
    result.server = stored.string(QStringLiteral("server"));
    result.customServer = stored.string(QStringLiteral("custom_server"));
    // A plain token left by an earlier version, in the envelope or as a separate key.
    result.plainToken = stored.string(tokenKey).value_or(QString());
    if (result.plainToken.isEmpty()) result.plainToken = stored.separateString(tokenKey).value_or(QString());
    result.username = stored.string(QStringLiteral("username"));
    result.displayName = stored.string(QStringLiteral("operator"));
    result.queueAccount = stored.string(QStringLiteral("queue_account"));

    // A failure inside stops here; the queues read so far stay.
    if (const std::optional<Json> saved = stored.json(QStringLiteral("saved_queues"))) {
        bool complete = false;
        if (saved->is_object()) {
            SavedQueues queues;
            try {
                for (const auto &[scopeKey, jobs] : saved->items())
                    queues.insert(QString::fromStdString(scopeKey), jobListFromJson(jobs));
                complete = true;
            } catch (const std::exception &) {
            }
            result.savedQueues = std::move(queues);
        }
        const std::optional<QString> text = stored.string(QStringLiteral("saved_queues"));
        if (!complete && text && !text->isEmpty()) result.unreadableSavedQueues = text;
    }

    result.zh = stored.boolean(QStringLiteral("zh"));
    result.theme = stored.string(QStringLiteral("theme"));

    // Only a complete list replaces the queue; a job that does not load leaves it empty. Empty text does not
    // parse, which leaves the queue as it is, the same as an absent key.
    if (const std::optional<Json> jobs = stored.json(QStringLiteral("jobs"))) {
        bool complete = false;
        if (jobs->is_array()) {
            try {
                result.jobs = jobListFromJson(*jobs);
                complete = true;
            } catch (const std::exception &) {
                result.jobs = JobList();
            }
        }
        const std::optional<QString> text = stored.string(QStringLiteral("jobs"));
        if (!complete && text && !text->isEmpty()) result.unreadableJobs = text;
    }
    return result;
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
    PreferenceValues values;
    for (const QString &key :
         {envelopeKey, QStringLiteral("server"), QStringLiteral("custom_server"), tokenKey, QStringLiteral("username"),
          QStringLiteral("operator"), QStringLiteral("queue_account"), QStringLiteral("saved_queues"),
          QStringLiteral("zh"), QStringLiteral("theme"), QStringLiteral("jobs")}) {
        if (std::optional<PreferenceValue> value = prefs->value(key)) values.emplace(key, std::move(*value));
    }
    // A large queue takes long to decode; the startup screen stays responsive meanwhile.
    const QFuture<StoredValues> decoding =
        QtConcurrent::run([copy = std::move(values)] { return decodeStoredValues(copy); });
    StoredValues stored = co_await awaitWorker(decoding);

    const QString storedServer = stored.server.value_or(fields.server);
    try {
        fields.server = normalizeServer(storedServer);
    } catch (const FormatError &) {
        fields.server = storedServer;
    }
    fields.customServer = stored.customServer.value_or(QString());
    fields.queueServer = fields.server;

    // The token lives in protected storage; a plain copy left by an earlier version wins and moves there.
    const std::optional<QString> protectedToken = co_await secrets->read(tokenKey);
    storedToken = protectedToken.value_or(QString());
    fields.token = storedToken.value_or(QString());
    if (!stored.plainToken.isEmpty()) {
        fields.token = stored.plainToken;
        if (storedToken != stored.plainToken) {
            co_await secrets->write(tokenKey, stored.plainToken);
            storedToken = stored.plainToken;
        }
    }
    fields.username = stored.username.value_or(QString());
    fields.displayName = stored.displayName.value_or(QString());
    fields.queueAccount = stored.queueAccount.value_or(
        fields.username.isEmpty() ? QString() : QStringLiteral("account:") + fields.username);

    if (stored.savedQueues) fields.savedQueues = std::move(*stored.savedQueues);
    fields.zh = stored.zh.value_or(true);
    const QString theme = stored.theme.value_or(QString());
    fields.themeMode = theme == QLatin1String("light")    ? ThemeMode::light
                       : theme == QLatin1String("system") ? ThemeMode::system
                                                          : ThemeMode::dark;
    if (stored.jobs) fields.jobs = std::move(*stored.jobs);

    // The next save replaces a stored queue that did not load; its text is kept aside first so that a single
    // damaged job never costs the whole queue for good.
    if (stored.unreadableJobs) co_await prefs->setString(unreadableJobsKey, *stored.unreadableJobs);
    if (stored.unreadableSavedQueues)
        co_await prefs->setString(unreadableSavedQueuesKey, *stored.unreadableSavedQueues);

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
