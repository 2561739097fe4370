#pragma once

#include "cli_run.h"
#include "core/secret_bytes.h"

#include <QByteArray>
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QString>
#include <QTextStream>

#include <memory>
#include <optional>

// What the commands that open encrypted captures share: where the device's key comes from and how a signed-in
// run gets to ask the service about the device.

namespace ondrel::cli {

// A command line the command cannot run: `message` (empty when it was said already) goes before the usage text.
struct UsageError
{
    QString message;
};

// A key file on this machine, which needs neither sign-in nor service, or else the signed-in account asking about
// `serial` (none: the folder's own).
struct KeySource
{
    std::optional<QString> privateKeyFile;
    std::optional<QString> serial;
};

// --private-key FILE and --serial SN.
class KeySourceOptions final
{
public:
    KeySourceOptions();
    void addTo(QCommandLineParser &parser) const;
    // UsageError for both options at once, a key file with --service, or a blank serial.
    KeySource read(const QCommandLineParser &parser, const RunOptions &options, bool zh) const;

private:
    QCommandLineOption privateKey;
    QCommandLineOption serial;
};

// A PEM key file a user keeps for machines that cannot reach the service. FileSystemError when it cannot be read,
// FormatError when it is far too large to be a key.
SecretBytes readPrivateKeyFile(const QString &path, bool zh);

// A signed-in run on a client version the service accepts, and the serial number to ask about.
struct DeviceRun
{
    std::unique_ptr<CliRun> run; // null when the command ends here, after saying why; `exitStatus` then says how
    QString serial;
    int exitStatus = 0;
};
// The serial is `serial`, or else the one the scan of `folder` finds.
DeviceRun openDeviceRun(const RunOptions &options, const std::optional<QString> &serial, const QString &folder,
                        QTextStream &err, bool zh);

} // namespace ondrel::cli
