#include "token_storage.h"

#include "cli_run.h"
#include "core/errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <memory>

namespace ondrel::cli {
namespace {

const QString tokenKey = QStringLiteral("token");

QJsonObject readEntries(const QString &path)
{
    QFile file(path);
    if (!file.exists()) return {};
    if (!file.open(QIODevice::ReadOnly))
        throw StateError(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    // A damaged file holds no token: the next sign-in replaces it and a sign-out removes it, where refusing it
    // would leave every command, logout included, stuck on it.
    return QJsonDocument::fromJson(file.readAll()).object();
}

void writeEntries(const QString &path, const QJsonObject &entries)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    // Restricted before the first byte goes in, so the token is never readable by others, not even briefly. (On
    // Windows the per-user data folder's own access list is what keeps it private.)
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        throw StateError(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
    file.write(QJsonDocument(entries).toJson(QJsonDocument::Compact));
    if (!file.commit()) throw StateError(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
}

} // namespace

FileSecretStore::FileSecretStore(QString filePath) : file(std::move(filePath)) {}

QCoro::Task<std::optional<QString>> FileSecretStore::read(QString key)
{
    const QJsonObject entries = readEntries(file);
    const auto it = entries.constFind(key);
    if (it == entries.constEnd() || !it->isString()) co_return std::nullopt;
    co_return it->toString();
}

QCoro::Task<void> FileSecretStore::write(QString key, QString value)
{
    QJsonObject entries = readEntries(file);
    entries.insert(key, value);
    writeEntries(file, entries);
    co_return;
}

QCoro::Task<void> FileSecretStore::remove(QString key)
{
    if (!QFileInfo::exists(file)) co_return;
    QJsonObject entries = readEntries(file);
    entries.remove(key);
    if (!entries.isEmpty()) {
        writeEntries(file, entries);
        co_return;
    }
    // An empty file would still switch later runs away from the keychain.
    QFile gone(file);
    if (!gone.remove()) throw StateError(QStringLiteral("cannot remove %1: %2").arg(file, gone.errorString()));
}

QString tokenFilePath(const ProfilePlace &profile)
{
    return QDir(profile.folder).filePath(QStringLiteral("cli_token.json"));
}

std::shared_ptr<SecretStore> tokenStoreFor(const ProfilePlace &profile, bool insecureStorage)
{
    const QString path = tokenFilePath(profile);
    if (insecureStorage || QFileInfo::exists(path)) return std::make_shared<FileSecretStore>(path);
    return std::make_shared<KeychainSecretStore>(profile.keychainService);
}

QCoro::Task<std::optional<QString>> storedToken(ProfilePlace profile)
{
    const std::shared_ptr<SecretStore> store = tokenStoreFor(profile, false);
    co_return co_await store->read(tokenKey);
}

QCoro::Task<bool> keychainMissing(ProfilePlace profile)
{
    if (QFileInfo::exists(tokenFilePath(profile))) co_return false;
    KeychainSecretStore keychain(profile.keychainService);
    co_await keychain.read(tokenKey);
    co_return keychain.usingRunOnlyMemory();
}

QCoro::Task<void> forgetStoredToken(ProfilePlace profile)
{
    FileSecretStore file(tokenFilePath(profile));
    co_await file.remove(tokenKey);
    KeychainSecretStore keychain(profile.keychainService);
    co_await keychain.remove(tokenKey);
}

} // namespace ondrel::cli
