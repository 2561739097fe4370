/*
 * Keeps string and boolean preferences in memory and writes the whole set through a backend. open
 * fills the set once through loadValues; getters read only that copy, while commit changes it
 * first and then passes a snapshot to saveValues. The setters and remove are batches of one change
 * and go through commit. The JSON backend does its file work on a worker pool of one thread, and
 * the memory backend keeps the last saved set in a field.
 */
#include "core/prefs.h"

#include "core/errors.h"
#include "core/worker.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QtConcurrent/QtConcurrentRun>

#include <nlohmann/json.hpp>

namespace ondrel {
namespace {

using Json = nlohmann::json;

const QString fileName = QStringLiteral("preferences.json");

// Rejects the whole store when a single value is neither a string nor a boolean, so a load gives
// the full set or throws.
PreferenceValues decodeValues(const QByteArray &bytes, const QString &path)
{
    // With exceptions turned off the parser returns a discarded value for bad input. An empty file
    // counts as bad input too, unlike a missing one, which readFile treats as an empty store.
    const Json document = Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
    if (document.is_discarded() || !document.is_object())
        throw StateError(QStringLiteral("preference store %1 is corrupt").arg(path));
    PreferenceValues values;
    for (const auto &[key, value] : document.items()) {
        if (value.is_string())
            values.emplace(QString::fromStdString(key), QString::fromStdString(value.get<std::string>()));
        else if (value.is_boolean())
            values.emplace(QString::fromStdString(key), value.get<bool>());
        else
            throw StateError(QStringLiteral("preference store %1 is corrupt").arg(path));
    }
    return values;
}

QByteArray encodeValues(const PreferenceValues &values)
{
    // Starts as an object because a default JSON value is null: an empty set would be written as
    // "null", which decodeValues refuses on the next load.
    Json document = Json::object();
    for (const auto &[key, value] : values) {
        if (const auto *text = std::get_if<QString>(&value))
            document[key.toStdString()] = text->toStdString();
        else
            document[key.toStdString()] = std::get<bool>(value);
    }
    const std::string text = document.dump();
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

PreferenceValues readFile(const QString &path)
{
    QFile file(path);
    // No file yet means nothing has been saved, so the store opens empty instead of failing.
    if (!file.exists()) return {};
    if (!file.open(QIODevice::ReadOnly))
        throw StateError(QStringLiteral("cannot read preference store %1: %2").arg(path, file.errorString()));
    return decodeValues(file.readAll(), path);
}

void writeFile(const QString &path, const PreferenceValues &values)
{
    const QByteArray bytes = encodeValues(values);
    // mkpath also succeeds when the folder already exists.
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        throw StateError(QStringLiteral("cannot create the folder of %1").arg(path));
    // The old file stays in place until the new one is complete and flushed.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw StateError(QStringLiteral("cannot write preference store %1: %2").arg(path, file.errorString()));
    // commit() misses a failed final flush (a full disk) and would put a short file in place of the old one.
    if (file.write(bytes) != bytes.size() || !file.flush() || !file.commit())
        throw StateError(QStringLiteral("cannot write preference store %1: %2").arg(path, file.errorString()));
}

} // namespace

QCoro::Task<void> PreferenceStore::open()
{
    // If loading throws, values stays empty and the next call tries again.
    if (values) co_return;
    PreferenceValues read = co_await loadValues();
    // Another open may have finished while this one waited; the first result stands.
    if (!values) values = std::move(read);
}

const PreferenceValues &PreferenceStore::loaded() const
{
    if (!values) throw StateError(QStringLiteral("preference store is not open"));
    return *values;
}

std::optional<QString> PreferenceStore::getString(const QString &key) const
{
    // The reference points into the loaded set, so the getters return copies of what they find
    // there.
    const PreferenceValues &all = loaded();
    const auto it = all.find(key);
    if (it == all.end()) return std::nullopt;
    if (const auto *text = std::get_if<QString>(&it->second)) return *text;
    throw FormatError(QStringLiteral("preference %1 is not a string").arg(key));
}

std::optional<bool> PreferenceStore::getBool(const QString &key) const
{
    const PreferenceValues &all = loaded();
    const auto it = all.find(key);
    if (it == all.end()) return std::nullopt;
    if (const auto *flag = std::get_if<bool>(&it->second)) return *flag;
    throw FormatError(QStringLiteral("preference %1 is not a boolean").arg(key));
}

std::optional<PreferenceValue> PreferenceStore::value(const QString &key) const
{
    const PreferenceValues &all = loaded();
    const auto it = all.find(key);
    if (it == all.end()) return std::nullopt;
    return it->second;
}

// Opens the store if needed, so writes work without an earlier open, whereas the getters throw.
// The changes are applied with no suspension between them, so other code on this thread sees none
// or all of them.
QCoro::Task<void> PreferenceStore::commit(std::vector<PreferenceChange> changes)
{
    co_await open();
    for (PreferenceChange &change : changes) {
        // Changes to the same key follow the order of the batch: setting it and then removing it
        // leaves it absent.
        if (change.value)
            (*values)[change.key] = std::move(*change.value);
        else
            values->erase(change.key);
    }
    // saveValues takes its argument by value, so the set is copied here and a later commit cannot
    // alter a save that is still waiting.
    co_await saveValues(*values);
}

// Key and value are taken by value because a coroutine may outlive the caller's arguments; its own
// copies last across the waits.
QCoro::Task<void> PreferenceStore::setString(QString key, QString value)
{
    std::vector<PreferenceChange> changes;
    changes.push_back({key, PreferenceValue(value)});
    co_await commit(std::move(changes));
}

QCoro::Task<void> PreferenceStore::setBool(QString key, bool value)
{
    std::vector<PreferenceChange> changes;
    changes.push_back({key, PreferenceValue(value)});
    co_await commit(std::move(changes));
}

QCoro::Task<void> PreferenceStore::remove(QString key)
{
    std::vector<PreferenceChange> changes;
    // A change with no value makes commit erase the key; erasing an absent key does nothing, yet
    // the store is still saved.
    changes.push_back({key, std::nullopt});
    co_await commit(std::move(changes));
}

JsonFilePreferenceStore::JsonFilePreferenceStore(const QString &folder)
{
    const QString base = folder.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) : folder;
    path = QDir(base).filePath(fileName);
    // One worker: writes are encoded and land in request order.
    worker.setMaxThreadCount(1);
}

JsonFilePreferenceStore::~JsonFilePreferenceStore()
{
    // Blocks until the queued work is done, so writes already handed to the pool are carried out
    // before the store goes away.
    worker.waitForDone();
}

QCoro::Task<PreferenceValues> JsonFilePreferenceStore::loadValues()
{
    // The future is a named local: GCC 12 destroys lambda temporaries of a co_await expression twice.
    const QFuture<PreferenceValues> read = QtConcurrent::run(&worker, [file = path] { return readFile(file); });
    co_return co_await awaitWorker(read);
}

QCoro::Task<void> JsonFilePreferenceStore::saveValues(PreferenceValues snapshot)
{
    // The task owns copies of the path and the snapshot, so encoding and writing on the worker
    // thread read no member of the store.
    const QFuture<void> written =
        QtConcurrent::run(&worker, [file = path, values = std::move(snapshot)] { writeFile(file, values); });
    co_await awaitWorker(written);
}

QCoro::Task<PreferenceValues> MemoryPreferenceStore::loadValues()
{
    if (failLoad) throw StateError(QStringLiteral("preference store unavailable"));
    co_return stored;
}

QCoro::Task<void> MemoryPreferenceStore::saveValues(PreferenceValues snapshot)
{
    // Thrown before anything is touched, so a failed save leaves both stored and saveCount as they
    // were.
    if (failSave) throw StateError(QStringLiteral("preference store unavailable"));
    stored = std::move(snapshot);
    ++saveCount;
    co_return;
}

} // namespace ondrel
