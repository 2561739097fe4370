/*
 * Keeps one job queue active and archives the others under a key made from server and account. A
 * user object is first resolved to an account key, then a queue still saved under an older
 * name-based key is brought forward, and finally the switch stores the outgoing jobs and takes the
 * incoming ones out of the archive.
 */
#include "core/state.h"

namespace ondrel {
namespace {

using Json = nlohmann::ordered_json;

QString trimmedString(const Json &user, const char *key)
{
    const auto it = user.find(key);
    if (it == user.end() || !it->is_string()) return {};
    return QString::fromStdString(it->get<std::string>()).trimmed();
}

const QString legacyPrefix = QStringLiteral("account:");

} // namespace

QString AppState::_scopeKey(const QString &server, const QString &account)
{
    // The JSON array keeps both parts apart whatever characters they hold: server s with account
    // user:7 gives ["s","user:7"].
    return QString::fromStdString(Json::array({server.toStdString(), account.toStdString()})
                                      .dump(-1, ' ', false, Json::error_handler_t::replace));
}

void AppState::_activateQueue(const QString &server, const QString &account, const QSet<QString> &legacyNames)
{
    if (fields.queueServer == server && fields.queueAccount == account) return;
    const QString key = _scopeKey(server, account);
    // The jobs stay in place and only their label changes when the active queue bears one of this
    // user's names. A queue already saved under the new key rules this out, since it would be left
    // unloaded.
    const bool carryOver = fields.queueServer == server && fields.queueAccount.startsWith(legacyPrefix) &&
                           legacyNames.contains(fields.queueAccount.mid(legacyPrefix.size())) &&
                           !fields.savedQueues.contains(key);
    if (!carryOver) {
        if (!fields.jobs.empty())
            fields.savedQueues.insert(_scopeKey(fields.queueServer, fields.queueAccount), fields.jobs);
        fields.jobs.clear();
        if (auto stored = fields.savedQueues.take(key))
            fields.jobs.insert(fields.jobs.end(), stored->begin(), stored->end());
    }
    fields.queueServer = server;
    fields.queueAccount = account;
}

void AppState::_activateUserQueue(const Json &user, const QString &fallbackName)
{
    QString name = user.is_object() ? trimmedString(user, "username") : QString();
    if (name.isEmpty() && user.is_object()) name = trimmedString(user, "phone");
    if (name.isEmpty()) name = fallbackName;

    QString accountKey = legacyPrefix + name;
    if (user.is_object()) {
        const auto id = user.find("id");
        if (id != user.end() && id->is_number_integer())
            accountKey = QStringLiteral("user:") + QString::fromStdString(id->dump());
    }

    QStringList legacy;
    for (const QString &candidate : {name, fallbackName}) {
        if (!candidate.isEmpty() && !legacy.contains(candidate)) legacy.append(candidate);
    }

    const QString server = fields.server;
    // With id 7, username ann and a queue saved under account:ann, the loop makes that queue
    // active and the last call relabels it user:7.
    if (!fields.savedQueues.contains(_scopeKey(server, accountKey))) {
        for (const QString &legacyName : legacy) {
            if (fields.savedQueues.contains(_scopeKey(server, legacyPrefix + legacyName))) {
                _activateQueue(server, legacyPrefix + legacyName);
                break;
            }
        }
    }
    _activateQueue(server, accountKey, QSet<QString>(legacy.begin(), legacy.end()));
}

} // namespace ondrel
