/*
 * Test stores whose asynchronous calls stop at a Gate until the test opens it, so the test decides
 * in which order they finish. A save or a secret call records itself with a new Gate and awaits
 * that gate's future; the test releases it by index. The stores only append to these vectors, so
 * an index keeps naming the same call.
 */
#pragma once

#include "core/errors.h"
#include "core/prefs.h"
#include "core/secrets.h"

#include <QCoroFuture>
#include <QFuture>
#include <QHash>
#include <QPromise>

#include <memory>
#include <vector>

namespace ondrel::testing {

// One call held until the test releases it, so the order of waits can be observed without any timing.
class Gate final
{
public:
    Gate() : promise(std::make_shared<QPromise<void>>()) { promise->start(); }
    QFuture<void> passed() const { return promise->future(); }
    void release(bool fail = false)
    {
        // Set before finish(), after which a promise accepts nothing more; the waiting coroutine
        // then gets the exception from its co_await.
        if (fail) promise->setException(std::make_exception_ptr(StateError(QStringLiteral("disk full"))));
        promise->finish();
    }

private:
    // Shared because a QPromise cannot be copied: copies of a Gate all act on the same promise.
    std::shared_ptr<QPromise<void>> promise;
};

// A preference store whose loads (when asked) and writes finish only when the test releases them.
class GatedPreferenceStore final : public PreferenceStore
{
public:
    struct Write
    {
        PreferenceValues values;
        Gate gate;
    };

    explicit GatedPreferenceStore(PreferenceValues initial = {}, bool gateLoad = false)
        : initialValues(std::move(initial)), holdLoad(gateLoad)
    {
    }

    std::vector<Write> writes;
    // One gate for all loads: once it is released, later loads pass without waiting.
    Gate load;
    bool loadRequested = false;
    // What the writes that were let through stored.
    PreferenceValues stored;

    void release(size_t index, bool fail = false)
    {
        Write &write = writes.at(index);
        if (!fail) stored = write.values;
        write.gate.release(fail);
    }

protected:
    QCoro::Task<PreferenceValues> loadValues() override
    {
        loadRequested = true;
        if (holdLoad) {
            const QFuture<void> released = load.passed();
            co_await released;
        }
        co_return initialValues;
    }
    QCoro::Task<void> saveValues(PreferenceValues snapshot) override
    {
        writes.push_back(Write{std::move(snapshot), Gate()});
        // Taken out of the vector before the wait, since another save may make `writes` grow and
        // move its elements.
        const QFuture<void> released = writes.back().gate.passed();
        co_await released;
    }

private:
    PreferenceValues initialValues;
    bool holdLoad;
};

// Protected storage whose every call waits for the test.
class GatedSecretStore final : public SecretStore
{
public:
    struct Call
    {
        QString what; // "read", "write" or "remove"
        QString key;
        Gate gate;
    };

    QHash<QString, QString> entries;
    std::vector<Call> calls;

    void release(size_t index) { calls.at(index).gate.release(); }

    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        // The lookup comes after the wait, so a read sees the entries as they are at its release,
        // not at its call.
        co_await hold(QStringLiteral("read"), key);
        const auto it = entries.constFind(key);
        co_return it == entries.constEnd() ? std::nullopt : std::optional<QString>(*it);
    }
    QCoro::Task<void> write(QString key, QString value) override
    {
        co_await hold(QStringLiteral("write"), key);
        entries.insert(key, value);
    }
    QCoro::Task<void> remove(QString key) override
    {
        co_await hold(QStringLiteral("remove"), key);
        entries.remove(key);
    }

private:
    QCoro::Task<void> hold(QString what, QString key)
    {
        calls.push_back(Call{std::move(what), std::move(key), Gate()});
        const QFuture<void> released = calls.back().gate.passed();
        co_await released;
    }
};

} // namespace ondrel::testing
