/*
 * Turns a snapshot of settings and upload queues into store writes, and turns stored values back
 * into typed fields. Encoding writes each member twice, once inside a JSON envelope under a single
 * key and once as a preference of its own. Decoding asks the envelope first and falls back to the
 * separate preference, member by member. Queues are JSON text held as a string, so they go through
 * the parser a second time. A value of the wrong type throws, while queue text that does not load
 * is handed back to the caller beside whatever could be read.
 */
#include "core/state_codec.h"

#include "core/errors.h"

namespace ondrel {
namespace {

using Json = nlohmann::ordered_json;

// The error texts in StoredState spell this name out, so a rename has to reach them as well.
const QString envelopeKey = QStringLiteral("upload_state_v2");
const QString tokenKey = QStringLiteral("token");

// The inverse of themeFromName(): a name changed in one must change in the other, or a saved theme
// comes back as dark.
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
    // Compact output with non-ASCII text left as it is. The replace handler puts U+FFFD in place
    // of invalid UTF-8; the default handler would throw and the whole save would be lost.
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Reads a key from the envelope when it has the member, else from the separate preference.
class StoredState final
{
public:
    explicit StoredState(const PreferenceValues &preferences) : values(preferences), envelope(readEnvelope()) {}

    // A member that is present wins even when it is an empty string. A JSON null also counts as
    // present, so it throws instead of falling back.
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
        // The separate preference must hold a real bool; the text "true" throws.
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
        // Absent gives nullopt, but unreadable text gives a filled optional with a discarded
        // value. Callers tell them apart with is_object() or is_array(), which are both false for
        // a discarded value.
        if (!text) return std::nullopt;
        return parse(text->toStdString());
    }

    // Public because decodeStoredValues() also needs the separate token when the envelope has a
    // token member.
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

    // The pointer goes into the envelope, which nothing changes after construction, so it stays
    // valid as long as this object.
    const Json *envelopeMember(const QString &key) const
    {
        if (!envelope) return nullptr;
        const auto it = envelope->find(key.toStdString());
        return it == envelope->end() ? nullptr : &*it;
    }

    // Must stay declared before the envelope, because readEnvelope() uses it during construction.
    // It is a reference, so the map has to outlive this object.
    const PreferenceValues &values;
    std::optional<Json> envelope;
};

} // namespace

std::vector<PreferenceChange> encodeSnapshot(const PrefsSnapshot &snapshot)
{
    const auto jobsJson = [](const std::vector<UploadJob> &jobs) {
        Json array = Json::array();
        for (const UploadJob &job : jobs)
            array.push_back(job.toJson());
        return array;
    };
    Json saved = Json::object();
    // If a scope key occurs twice, the later queue replaces the earlier one.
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
    // Stored as text, not as a nested array: json() accepts only a string here, and the loop below
    // writes the same string as the separate preference.
    envelope["jobs"] = jsonText(jobsJson(snapshot.jobs));
    envelope["saved_queues"] = jsonText(saved);

    std::vector<PreferenceChange> values;
    // Ten members and the envelope itself make eleven changes.
    values.reserve(envelope.size() + 1);
    values.push_back({envelopeKey, QString::fromStdString(jsonText(envelope))});
    for (const auto &[key, value] : envelope.items()) {
        const QString name = QString::fromStdString(key);
        // Members must be booleans or strings. A number or a nested object would make
        // get<std::string>() throw, so such a value has to be turned into text first.
        if (value.is_boolean())
            values.push_back({name, PreferenceValue(value.get<bool>())});
        else
            values.push_back({name, PreferenceValue(QString::fromStdString(value.get<std::string>()))});
    }
    return values;
}

const QStringList &storedStateKeys()
{
    // Has to name each key that decodeStoredValues() asks for; one left out here would never be
    // loaded as a separate preference.
    static const QStringList keys{envelopeKey,
                                  QStringLiteral("server"),
                                  QStringLiteral("custom_server"),
                                  tokenKey,
                                  QStringLiteral("username"),
                                  QStringLiteral("operator"),
                                  QStringLiteral("queue_account"),
                                  QStringLiteral("saved_queues"),
                                  QStringLiteral("zh"),
                                  QStringLiteral("theme"),
                                  QStringLiteral("jobs")};
    return keys;
}

StoredValues decodeStoredValues(const PreferenceValues &values)
{
    const StoredState stored(values);
    StoredValues result;
    result.server = stored.string(QStringLiteral("server"));
    result.customServer = stored.string(QStringLiteral("custom_server"));
    // A plain token left by an earlier version, in the envelope or as a separate key.
    result.plainToken = stored.string(tokenKey).value_or(QString());
    // string() stops at a token member even when it is empty, so the separate preference is asked
    // directly.
    if (result.plainToken.isEmpty()) result.plainToken = stored.separateString(tokenKey).value_or(QString());
    result.username = stored.string(QStringLiteral("username"));
    result.displayName = stored.string(QStringLiteral("operator"));
    result.queueAccount = stored.string(QStringLiteral("queue_account"));

    // A failure inside stops here; the queues read so far stay.
    if (const std::optional<Json> saved = stored.json(QStringLiteral("saved_queues"))) {
        // Set only after the last queue. If the second of three queues throws, the first is kept,
        // the third is not read, and the full text goes to unreadableSavedQueues.
        bool complete = false;
        if (saved->is_object()) {
            SavedQueues queues;
            try {
                for (const auto &[scopeKey, jobs] : saved->items())
                    queues.insert(QString::fromStdString(scopeKey), jobListFromJson(jobs));
                complete = true;
            } catch (const std::exception &) {
                // Expected for a damaged queue: what loaded stays and the text is kept aside below.
            }
            result.savedQueues = std::move(queues);
        }
        // Read again as text because json() hands out only the parsed value.
        const std::optional<QString> text = stored.string(QStringLiteral("saved_queues"));
        if (!complete && text && !text->isEmpty()) result.unreadableSavedQueues = text;
    }

    result.zh = stored.boolean(QStringLiteral("zh"));
    result.theme = stored.string(QStringLiteral("theme"));

    // Only a complete list replaces the queue; a job that does not load leaves it empty. Empty text does not
    // parse, which leaves the queue as it is, the same as an absent key.
    if (const std::optional<Json> jobs = stored.json(QStringLiteral("jobs"))) {
        bool complete = false;
        // Valid JSON of another kind, such as {}, leaves jobs absent, so the current queue stays,
        // yet its text is still kept aside.
        if (jobs->is_array()) {
            try {
                result.jobs = jobListFromJson(*jobs);
                complete = true;
            } catch (const std::exception &) {
                // A job that does not load empties the queue; the text is kept aside below.
                result.jobs = JobList();
            }
        }
        const std::optional<QString> text = stored.string(QStringLiteral("jobs"));
        if (!complete && text && !text->isEmpty()) result.unreadableJobs = text;
    }
    return result;
}

// The match is exact and case-sensitive; an unknown name gives dark.
ThemeMode themeFromName(const QString &name)
{
    if (name == QLatin1String("light")) return ThemeMode::light;
    if (name == QLatin1String("system")) return ThemeMode::system;
    return ThemeMode::dark;
}

} // namespace ondrel
