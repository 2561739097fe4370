/*
 * Turns a folder path into a session identifier and a device serial into a suggested model name.
 * modelForSerial first asks isVav4Serial, then compares the records through normalisedMember and
 * gives an answer only when exactly one fits. No state is kept between calls.
 */
#include "capture/capture_identity.h"

#include "capture/meta_hints.h"
#include "core/errors.h"
#include "core/text.h"

#include <QDir>

namespace ondrel {

namespace {

using Json = nlohmann::ordered_json;

// Text form, lower-cased, with everything but a-z and 0-9 removed; a missing value reads as "null".
QString normalisedMember(const Json &record, const char *key)
{
    const auto it = record.is_object() ? record.find(key) : record.end();
    // Spelling variants compare equal this way: the text "Vav-4" and the text "VAV 4" are both
    // kept as "vav4".
    const QString text = (it == record.end() ? QStringLiteral("null") : jsonTextForm(*it)).toLower();
    QString kept;
    kept.reserve(text.size());
    for (const QChar c : text) {
        if ((c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('0') && c <= QLatin1Char('9')))
            kept.append(c);
    }
    return kept;
}

} // namespace

QString captureSessionId(const QString &folder)
{
    if (folder.isEmpty()) throw FormatError(QStringLiteral("请选择采集文件夹"));
    // cleanPath drops a trailing slash, so "/data/s1/" reaches pathBaseName as "/data/s1".
    return pathBaseName(QDir::cleanPath(QDir::fromNativeSeparators(folder)));
}

bool isVav4Serial(const QString &serial)
{
    return serial.trimmed().toUpper().contains(QLatin1String("SE4"));
}

std::optional<QString> modelForSerial(const QString &serial, const std::vector<Json> &deviceNames)
{
    if (!isVav4Serial(serial)) return std::nullopt;
    const Json *candidate = nullptr;
    int candidates = 0;
    for (const Json &record : deviceNames) {
        const auto kit = record.is_object() ? record.find("kit") : record.end();
        // The is_string test must come before get_ref, which throws on a value of another type.
        if (kit == record.end() || !kit->is_string() || kit->get_ref<const std::string &>() != "quad") continue;
        const QString name = normalisedMember(record, "name");
        if (normalisedMember(record, "client_model") == QLatin1String("vav4") || name == QLatin1String("vav4") ||
            name == QLatin1String("v309")) {
            // Points into deviceNames; a later match overwrites it, which does no harm because the
            // pointer is used only when the count is one.
            candidate = &record;
            ++candidates;
        }
    }
    if (candidates != 1) return std::nullopt;
    // A record that fits by its client model alone may carry no name; then there is nothing to preselect.
    const auto name = candidate->find("name");
    if (name == candidate->end() || name->is_null()) return std::nullopt;
    // The record's own spelling is returned, not the normalised form used for matching.
    return jsonTextForm(*name);
}

} // namespace ondrel
