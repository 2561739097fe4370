#pragma once

#include "core/profile.h"
#include "core/secrets.h"

#include <QCoroTask>
#include <QString>

#include <optional>

namespace ondrel::cli {

// Secrets in one JSON file that only the user may read (mode 0600), replaced whole on every write. For machines
// without a keychain, and only when the user asked for it.
class FileSecretStore final : public SecretStore
{
public:
    explicit FileSecretStore(QString filePath);

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;

    const QString &path() const { return file; }

private:
    QString file;
};

// The token file of a profile, beside its preferences.
QString tokenFilePath(const ProfilePlace &profile);

// The profile's token as the next command will find it, or nothing; a keychain that does not answer counts as
// holding nothing.
QCoro::Task<std::optional<QString>> storedToken(ProfilePlace profile);

// True when the profile would keep its token in the keychain and no keychain answers on this machine.
QCoro::Task<bool> keychainMissing(ProfilePlace profile);

// Removes the profile's token from the file and from the keychain. Throws StateError when it may have stayed in
// either.
QCoro::Task<void> forgetStoredToken(ProfilePlace profile);

} // namespace ondrel::cli
