#include "core/secrets.h"

#include "core/errors.h"

#include <QCoroFuture>
#include <QFuture>
#include <QPromise>

#include <qt6keychain/keychain.h>

#include <memory>

namespace ondrel {
namespace {

// Resolves when the job has finished, also when it finishes inside start().
QFuture<void> runJob(QKeychain::Job &job)
{
    auto finished = std::make_shared<QPromise<void>>();
    finished->start();
    QObject::connect(&job, &QKeychain::Job::finished, &job, [finished] { finished->finish(); });
    job.setAutoDelete(false);
    // Never let the library store a secret in a plain settings file when the keychain is missing.
    job.setInsecureFallback(false);
    job.start();
    return finished->future();
}

} // namespace

KeychainSecretStore::KeychainSecretStore(QString serviceName) : service(std::move(serviceName)) {}

void KeychainSecretStore::fallBackToMemory()
{
    runOnly = true;
}

QCoro::Task<std::optional<QString>> KeychainSecretStore::read(const QString &key)
{
    if (!runOnly) {
        QKeychain::ReadPasswordJob job(service);
        job.setKey(key);
        co_await runJob(job);
        if (job.error() == QKeychain::NoError) co_return job.textData();
        if (job.error() == QKeychain::EntryNotFound) co_return std::nullopt;
        fallBackToMemory();
    }
    const auto it = memory.constFind(key);
    co_return it == memory.constEnd() ? std::nullopt : std::optional<QString>(*it);
}

QCoro::Task<void> KeychainSecretStore::write(const QString &key, const QString &value)
{
    if (!runOnly) {
        QKeychain::WritePasswordJob job(service);
        job.setKey(key);
        job.setTextData(value);
        co_await runJob(job);
        if (job.error() == QKeychain::NoError) co_return;
        fallBackToMemory();
    }
    memory.insert(key, value);
}

QCoro::Task<void> KeychainSecretStore::remove(const QString &key)
{
    memory.remove(key);
    if (runOnly) co_return;
    QKeychain::DeletePasswordJob job(service);
    job.setKey(key);
    co_await runJob(job);
    if (job.error() != QKeychain::NoError && job.error() != QKeychain::EntryNotFound) fallBackToMemory();
}

QCoro::Task<std::optional<QString>> MemorySecretStore::read(const QString &key)
{
    const auto it = entries.constFind(key);
    co_return it == entries.constEnd() ? std::nullopt : std::optional<QString>(*it);
}

QCoro::Task<void> MemorySecretStore::write(const QString &key, const QString &value)
{
    if (failWrites) throw StateError(QStringLiteral("secret storage unavailable"));
    entries.insert(key, value);
    co_return;
}

QCoro::Task<void> MemorySecretStore::remove(const QString &key)
{
    if (failWrites) throw StateError(QStringLiteral("secret storage unavailable"));
    entries.remove(key);
    co_return;
}

} // namespace ondrel
