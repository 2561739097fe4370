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

// The name of an entry in the keychain. Windows' Credential Manager has one flat list of names and QtKeychain makes the
// key alone the name there, so every profile's "token" would be the same entry: the profile's service name goes in
// front. Elsewhere the keychain keeps service and key apart, and the entries stored so far keep their names.
QString entryName(const QString &service, const QString &key)
{
#ifdef _WIN32
    return service + u'/' + key;
#else
    Q_UNUSED(service)
    return key;
#endif
}

} // namespace

KeychainSecretStore::KeychainSecretStore(QString serviceName) : service(std::move(serviceName)) {}

void KeychainSecretStore::fallBackToMemory()
{
    runOnly = true;
}

QCoro::Task<std::optional<QString>> KeychainSecretStore::read(QString key)
{
    if (!runOnly) {
        QKeychain::ReadPasswordJob job(service);
        job.setKey(entryName(service, key));
        co_await runJob(job);
        if (job.error() == QKeychain::NoError || job.error() == QKeychain::EntryNotFound) keychainAnswered = true;
        if (job.error() == QKeychain::NoError) co_return job.textData();
        if (job.error() == QKeychain::EntryNotFound) co_return std::nullopt;
        fallBackToMemory();
    }
    const auto it = memory.constFind(key);
    co_return it == memory.constEnd() ? std::nullopt : std::optional<QString>(*it);
}

QCoro::Task<void> KeychainSecretStore::write(QString key, QString value)
{
    if (!runOnly) {
        QKeychain::WritePasswordJob job(service);
        job.setKey(entryName(service, key));
        job.setTextData(value);
        co_await runJob(job);
        if (job.error() == QKeychain::NoError) {
            keychainAnswered = true;
            co_return;
        }
        fallBackToMemory();
    }
    memory.insert(key, value);
}

QCoro::Task<void> KeychainSecretStore::remove(QString key)
{
    memory.remove(key);
    // Tried even after an earlier failure in this run: a secret left in the keychain would come back next start.
    QKeychain::DeletePasswordJob job(service);
    job.setKey(entryName(service, key));
    co_await runJob(job);
    const QKeychain::Error error = job.error();
    if (error == QKeychain::NoError || error == QKeychain::EntryNotFound) {
        keychainAnswered = true;
        co_return;
    }
    fallBackToMemory();
    // A keychain that has not answered once in this run is taken as absent (the run-only case). One that answered
    // before, or refused, may still hold the secret: the caller must know, and the next save tries again.
    const bool refused = error == QKeychain::CouldNotDeleteEntry || error == QKeychain::AccessDeniedByUser ||
                         error == QKeychain::AccessDenied;
    if (refused || keychainAnswered)
        throw StateError(QStringLiteral("cannot remove %1 from the keychain: %2").arg(key, job.errorString()));
}

QCoro::Task<std::optional<QString>> MemorySecretStore::read(QString key)
{
    const auto it = entries.constFind(key);
    co_return it == entries.constEnd() ? std::nullopt : std::optional<QString>(*it);
}

QCoro::Task<void> MemorySecretStore::write(QString key, QString value)
{
    if (failWrites) throw StateError(QStringLiteral("secret storage unavailable"));
    entries.insert(key, value);
    co_return;
}

QCoro::Task<void> MemorySecretStore::remove(QString key)
{
    if (failWrites) throw StateError(QStringLiteral("secret storage unavailable"));
    entries.remove(key);
    co_return;
}

} // namespace ondrel
