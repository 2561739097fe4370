#pragma once

#include <QCoroTask>
#include <QString>
#include <QThreadPool>

#include <map>
#include <optional>
#include <variant>
#include <vector>

namespace ondrel {

// The store holds strings and booleans under string keys.
using PreferenceValue = std::variant<QString, bool>;
using PreferenceValues = std::map<QString, PreferenceValue>;

// One change of a batch: a value to store, or nullopt to remove the key.
struct PreferenceChange final
{
    QString key;
    std::optional<PreferenceValue> value;
};

// The per-user key-value preference store. The caller keeps the store alive until a call has ended. Values are read
// from what `open` loaded; every write stores the whole set at once, so a batch of changes is never seen half applied.
class PreferenceStore
{
public:
    PreferenceStore() = default;
    virtual ~PreferenceStore() = default;
    PreferenceStore(const PreferenceStore &) = delete;
    PreferenceStore &operator=(const PreferenceStore &) = delete;

    // Loads the store on first use, later calls reuse it. Throws StateError when the store cannot be read.
    QCoro::Task<void> open();
    bool isOpen() const { return values.has_value(); }

    // Both throw StateError before `open` and FormatError when the key holds the other type.
    std::optional<QString> getString(const QString &key) const;
    std::optional<bool> getBool(const QString &key) const;
    // The stored value of either type; throws StateError before `open`.
    std::optional<PreferenceValue> value(const QString &key) const;

    // Applies the changes in order, then writes the store. Throws StateError when the write fails; the values
    // stay applied for this run and the next write retries them.
    QCoro::Task<void> commit(std::vector<PreferenceChange> changes);
    QCoro::Task<void> setString(QString key, QString value);
    QCoro::Task<void> setBool(QString key, bool value);
    QCoro::Task<void> remove(QString key);

protected:
    virtual QCoro::Task<PreferenceValues> loadValues() = 0;
    virtual QCoro::Task<void> saveValues(PreferenceValues snapshot) = 0;

private:
    const PreferenceValues &loaded() const;

    std::optional<PreferenceValues> values;
};

// A JSON object of strings and booleans in one file, replaced atomically on every write. Reading, encoding and
// writing run on one worker thread, so writes land in the order they were requested.
class JsonFilePreferenceStore final : public PreferenceStore
{
public:
    // `folder` empty: the per-user application data folder.
    explicit JsonFilePreferenceStore(const QString &folder = {});
    ~JsonFilePreferenceStore() override;

    QString filePath() const { return path; }

protected:
    QCoro::Task<PreferenceValues> loadValues() override;
    QCoro::Task<void> saveValues(PreferenceValues snapshot) override;

private:
    QString path;
    QThreadPool worker;
};

// Keeps the values in memory; for tests and runs that must not touch the disk.
class MemoryPreferenceStore final : public PreferenceStore
{
public:
    MemoryPreferenceStore() = default;
    explicit MemoryPreferenceStore(PreferenceValues initial) : stored(std::move(initial)) {}

    // What the last successful write stored (or the initial values).
    PreferenceValues stored;
    bool failLoad = false;
    bool failSave = false;
    int saveCount = 0;

protected:
    QCoro::Task<PreferenceValues> loadValues() override;
    QCoro::Task<void> saveValues(PreferenceValues snapshot) override;
};

} // namespace ondrel
