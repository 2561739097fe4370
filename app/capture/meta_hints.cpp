/*
 * Collects a recording's serial and duration from a folder's files and keeps what it finds first.
 * metaHintsFromFiles runs the sources in a fixed order: overview file names, contents of meta JSON
 * files, contents of overview files, and device file names for a serial still missing. Each step
 * fills only what is empty, so the two values may come from different files, and within a step the
 * listing's order decides. Files that cannot be read or decoded are passed over. The folder's own
 * name is not consulted on this path; serialFromFolderName is there for callers who want it.
 */
#include "capture/meta_hints.h"

#include "capture/folder_listing.h"
#include "core/json_number.h"
#include "core/number_format.h"
#include "core/text.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringDecoder>

#include <cmath>

namespace ondrel {

namespace {

using Json = nlohmann::ordered_json;

// Metadata files are small; a larger file of such a name is not read, so it cannot exhaust memory.
constexpr qint64 maxMetadataBytes = 16 * 1024 * 1024;

std::optional<double> finiteNumber(const QString &text)
{
    bool ok = false;
    const double value = text.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(value)) return std::nullopt;
    return value;
}

// A positive number read from text, rounded; so a value below 0.5 gives 0.
std::optional<qint64> durationFromText(const QString &text)
{
    const auto value = finiteNumber(text);
    if (!value || *value <= 0) return std::nullopt;
    return roundHalfAwayFromZero(*value);
}

std::optional<QByteArray> readMetadataFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    // One byte more than the limit is asked for, so a larger file shows itself by what was read:
    // exactly 16 MiB passes, one byte more gives none.
    QByteArray data = file.read(maxMetadataBytes + 1);
    if (file.error() != QFileDevice::NoError || data.size() > maxMetadataBytes) return std::nullopt;
    return data;
}

std::optional<QString> strictUtf8(const QByteArray &data)
{
    QStringDecoder decoder(QStringDecoder::Utf8);
    // The decoder converts when its result is assigned to the QString, so hasError has an answer
    // only after this line.
    QString text = decoder(data);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

// A blank value counts as missing, so callers move on to their next key. A number is taken by its
// JSON spelling: 12345 gives "12345".
std::optional<QString> trimmedTextOf(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    const QString text = jsonTextForm(*it).trimmed();
    if (text.isEmpty()) return std::nullopt;
    return text;
}

void fillFrom(MetaHints &hints, const MetaHints &found)
{
    if (!hints.serial) hints.serial = found.serial;
    if (!hints.durationSec) hints.durationSec = found.durationSec;
}

void fillFromMetaMap(MetaHints &hints, const Json &map)
{
    if (!hints.serial) hints.serial = serialFromMetaMap(map);
    if (!hints.durationSec) hints.durationSec = durationFromMetaMap(map);
}

bool isMetaFile(const QString &lower)
{
    return lower == QLatin1String("meta.json") ||
           (lower.startsWith(QLatin1String("meta_")) && lower.endsWith(QLatin1String(".json")));
}

// For an ASCII name, whether it can match a caseless pattern that begins with `head` and ends with `tail` before
// "$" (which also accepts one trailing newline). Every name of a folder is tried against the name patterns, and
// almost none fits; this spares the expression for those. Non-ASCII names always go to the expression, whose
// caseless matching knows more pairs than plain ASCII case (the Kelvin sign and "k", for one).
bool asciiNameMayMatch(const QString &name, QLatin1String head, QLatin1String tail)
{
    if (!isAscii(name)) return true;
    QStringView view(name);
    if (view.endsWith(QLatin1Char('\n'))) view.chop(1);
    return view.startsWith(head, Qt::CaseInsensitive) && view.endsWith(tail, Qt::CaseInsensitive);
}

bool isOverviewFile(const QString &lower)
{
    return lower == QLatin1String("task_overview.txt") || lower == QLatin1String("task_overview.json") ||
           lower.endsWith(QLatin1String("_task_overview.txt")) || lower.endsWith(QLatin1String("_task_overview.json"));
}

} // namespace

std::optional<QString> serialFromMetaMap(const Json &map)
{
    if (!map.is_object()) return std::nullopt;
    // A device object is only preferred: without a usable serial in it the top-level keys are
    // still tried, in the order given.
    if (const auto device = map.find("device"); device != map.end() && device->is_object()) {
        if (auto serial = trimmedTextOf(*device, "serial_number")) return serial;
    }
    for (const char *key : {"serial_number", "sn", "device_sn"}) {
        if (auto serial = trimmedTextOf(map, key)) return serial;
    }
    return std::nullopt;
}

std::optional<qint64> durationFromMetaMap(const Json &map)
{
    if (!map.is_object()) return std::nullopt;
    Json candidate;
    if (const auto recording = map.find("recording"); recording != map.end() && recording->is_object()) {
        // A recording object decides alone, even when it has no duration.
        if (const auto it = recording->find("duration_sec"); it != recording->end()) candidate = *it;
    } else {
        // The first key that is present and not null decides, even if its value proves unusable:
        // duration_sec "abc" beside duration_s 5 gives none.
        for (const char *key : {"duration_sec", "recording_duration_s", "duration_s"}) {
            if (const auto it = map.find(key); it != map.end() && !it->is_null()) {
                candidate = *it;
                break;
            }
        }
    }
    if (candidate.is_number_integer()) {
        const auto value = int64Value(candidate);
        return value && *value > 0 ? value : std::nullopt;
    }
    if (candidate.is_number_float()) {
        // A float that rounds to 0 gives none here, so 0.4 is dropped, whereas the string "0.4"
        // goes through durationFromText and gives 0.
        const auto rounded = roundHalfAwayFromZero(candidate.get<double>());
        return rounded && *rounded > 0 ? rounded : std::nullopt;
    }
    if (candidate.is_string()) return durationFromText(jsonTextForm(candidate));
    return std::nullopt;
}

MetaHints parseOverviewText(const QString &text)
{
    MetaHints hints;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        // Only the first colon splits, so "sn: A:1" gives the value "A:1". Trimming also removes
        // the carriage return of a Windows line end.
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        if (colon < 0) continue;
        const QString key = line.left(colon).trimmed().toLower();
        const QString value = line.mid(colon + 1).trimmed();
        if (value.isEmpty()) continue;
        if (!hints.serial &&
            (key == QLatin1String("device_sn") || key == QLatin1String("serial_number") || key == QLatin1String("sn")))
            hints.serial = value;
        // A value that is no positive number leaves the field empty for a later line: "duration:
        // n/a" and then "duration_s: 90" gives 90.
        if (!hints.durationSec && (key == QLatin1String("duration_s") || key == QLatin1String("duration_sec") ||
                                   key == QLatin1String("duration")))
            hints.durationSec = durationFromText(value);
    }
    return hints;
}

std::optional<QString> serialFromOverviewFilename(const QString &name)
{
    // "cam_7_ab12_12345678_123456_task_overview.json" gives "ab12", in the case the name has.
    static const QRegularExpression overview(
        QStringLiteral(R"(^[a-z0-9-]+_\d+_([a-z0-9-]+)_\d{8}_\d{6}_task_overview\.json$)"),
        QRegularExpression::CaseInsensitiveOption);
    // The tail given here repeats the end of the expression, and the two must change together, or
    // the quick test would refuse names the expression accepts.
    if (!asciiNameMayMatch(name, QLatin1String(""), QLatin1String("_task_overview.json"))) return std::nullopt;
    const auto m = overview.match(name);
    return m.hasMatch() ? std::optional<QString>(m.captured(1)) : std::nullopt;
}

std::optional<QString> serialFromDeviceFilename(const QString &name)
{
    // The expression has no end anchor, so whatever follows the underscore after the serial is
    // free: "12_ab34_front.mp4" after the prefix gives "ab34".
    static const QRegularExpression device(QStringLiteral(R"(^torviego4_\d+_([a-z0-9]+)_)"),
                                           QRegularExpression::CaseInsensitiveOption);
    if (!asciiNameMayMatch(name, QLatin1String("torviego4_"), QLatin1String(""))) return std::nullopt;
    const auto m = device.match(name);
    return m.hasMatch() ? std::optional<QString>(m.captured(1)) : std::nullopt;
}

QString pathBaseName(const QString &path)
{
    QString normalised = QDir::fromNativeSeparators(path);
    // Stops at one character so that the root "/" survives; "/data/s1//" becomes "/data/s1" and
    // gives "s1". Without a separator lastIndexOf gives -1 and the whole text is returned.
    while (normalised.size() > 1 && normalised.endsWith(QLatin1Char('/')))
        normalised.chop(1);
    if (normalised == QLatin1String("/")) return normalised;
    return normalised.mid(normalised.lastIndexOf(QLatin1Char('/')) + 1);
}

std::optional<QString> serialFromFolderName(const QString &folder)
{
    static const QRegularExpression session(QStringLiteral(R"(^ego_([A-Za-z0-9]+)_\d{8}_\d{6}$)"),
                                            QRegularExpression::CaseInsensitiveOption);
    const auto m = session.match(pathBaseName(folder));
    return m.hasMatch() ? std::optional<QString>(m.captured(1)) : std::nullopt;
}

MetaHints metaHintsFromFolder(const QString &folder)
{
    if (!isExistingDirectory(folder)) return {};
    // The folder can still vanish or refuse listing after the check above, and that too gives
    // empty hints.
    try {
        return metaHintsFromFiles(listRegularFiles(folder));
    } catch (const FolderReadError &) {
        return {};
    }
}

MetaHints metaHintsFromFiles(const std::vector<ListedFile> &files)
{
    MetaHints hints;
    const auto complete = [&] { return hints.serial && hints.durationSec; };

    // Names first: an overview file's name carries the serial without reading anything.
    for (const ListedFile &file : files) {
        // A name that does not fit assigns none, which loses nothing because serial is still
        // empty; the first fitting name ends the loop.
        if ((hints.serial = serialFromOverviewFilename(file.name))) break;
    }

    for (const ListedFile &file : files) {
        if (complete()) break;
        if (!isMetaFile(file.name.toLower())) continue;
        const auto data = readMetadataFile(file.path);
        if (!data) continue;
        // With exceptions turned off, broken JSON gives a discarded value, which is not an object
        // and is passed over.
        const Json map = Json::parse(data->cbegin(), data->cend(), nullptr, false);
        if (map.is_object()) fillFromMetaMap(hints, map);
    }

    for (const ListedFile &file : files) {
        if (complete()) break;
        const QString lower = file.name.toLower();
        if (!isOverviewFile(lower)) continue;
        const auto data = readMetadataFile(file.path);
        if (!data) continue;
        if (lower.endsWith(QLatin1String(".json"))) {
            const Json map = Json::parse(data->cbegin(), data->cend(), nullptr, false);
            // Broken JSON in a .json overview is skipped, but valid JSON that is no object falls
            // through and is read as "key: value" lines like a .txt.
            if (map.is_discarded()) continue;
            if (map.is_object()) {
                fillFromMetaMap(hints, map);
                continue;
            }
        }
        if (const auto text = strictUtf8(*data)) fillFrom(hints, parseOverviewText(*text));
    }

    // The first loop already tried every name as an overview file name.
    if (!hints.serial) {
        // Device file names come last, so a serial found in an overview name or in file contents
        // wins over them.
        for (const ListedFile &file : files) {
            if (auto serial = serialFromDeviceFilename(file.name)) {
                hints.serial = std::move(serial);
                break;
            }
        }
    }
    return hints;
}

} // namespace ondrel
