#pragma once

#include <QCoroTask>
#include <QHash>
#include <QString>

#include <optional>

namespace ondrel {

// The per-user protected secret storage. Calls take their arguments by value and the caller keeps the store alive
// until a call has ended.
class SecretStore
{
public:
    SecretStore() = default;
    virtual ~SecretStore() = default;
    SecretStore(const SecretStore &) = delete;
    SecretStore &operator=(const SecretStore &) = delete;

    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    virtual QCoro::Task<void> write(QString key, QString value) = 0;
    virtual QCoro::Task<void> remove(QString key) = 0;
};

// The platform keychain. When no keychain service answers, secrets are kept in memory for this run only: they are
// never written anywhere in clear, and the user signs in again next time. A removal is always tried on the keychain
// and fails loudly when the secret may have stayed there.
class KeychainSecretStore final : public SecretStore
{
public:
    explicit KeychainSecretStore(QString service = QStringLiteral("Ondrel"));

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;

    // True once the keychain failed and the run-only memory took over.
    bool usingRunOnlyMemory() const { return runOnly; }

private:
    void fallBackToMemory();

    QString service;
    bool runOnly = false;
    bool keychainAnswered = false;
    QHash<QString, QString> memory;
};

// Secrets in memory; for tests.
class MemorySecretStore final : public SecretStore
{
public:
    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;

    QHash<QString, QString> entries;
    bool failWrites = false;
};

} // namespace ondrel
