/*
 * Settles where a device key comes from and prepares the way to it. The parsed options become a
 * `KeySource`; a key file is then read directly, while the other route opens a signed-in run and
 * determines the serial number. Bad option combinations are thrown as `UsageError`, but the
 * refusals of a device run come back as an exit status with the message already printed.
 */
#include "device_key_source.h"

#include "capture/scan_async.h"
#include "core/bilingual.h"
#include "core/errors.h"
#include "decrypt/local_decryption.h"

#include <QFile>

namespace ondrel::cli {
namespace {

constexpr int exitFailed = 1;
// Also used when the run cannot be opened or nobody is signed in.
constexpr int exitUsage = 2;

// A PEM private key is a few kilobytes; anything much larger is not one.
constexpr qint64 privateKeyFileMaxBytes = 65536;

} // namespace

// The value names matter: without one, QCommandLineParser would treat the option as a plain
// switch.
KeySourceOptions::KeySourceOptions()
    : privateKey(QStringLiteral("private-key"), QString(), QStringLiteral("file")),
      serial(QStringLiteral("serial"), QString(), QStringLiteral("sn"))
{
}

void KeySourceOptions::addTo(QCommandLineParser &parser) const
{
    parser.addOptions({privateKey, serial});
}

// Needs a parsed command line and `options` already filled by `takeServiceOption`. With neither
// option set both fields stay empty, which means the signed-in route with the folder's own serial.
KeySource KeySourceOptions::read(const QCommandLineParser &parser, const RunOptions &options, bool zh) const
{
    if (parser.isSet(privateKey) && parser.isSet(serial))
        throw UsageError{tr2(zh, "--private-key 和 --serial 只能选一个", "Give either --private-key or --serial")};
    if (parser.isSet(privateKey) && options.service)
        throw UsageError{tr2(zh, "--private-key 不连接服务端，不能与 --service 同用",
                             "--private-key works offline and takes no --service")};
    KeySource source;
    if (parser.isSet(privateKey)) source.privateKeyFile = parser.value(privateKey);
    if (parser.isSet(serial)) {
        source.serial = parser.value(serial).trimmed();
        // Tested after trimming, so a serial of spaces is refused and a serial that is set is
        // never empty.
        if (source.serial->isEmpty()) throw UsageError{tr2(zh, "请填写设备 SN", "Enter the device serial number")};
    }
    return source;
}

SecretBytes readPrivateKeyFile(const QString &path, bool zh)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw FileSystemError(file.fileName() + QStringLiteral(": ") + file.errorString());
    if (file.size() > privateKeyFileMaxBytes)
        throw FormatError(tr2(zh, "私钥文件过大: ", "The private key file is too large: ") + file.fileName());
    // The read has its own cap, 65536 + 1 = 65537 bytes, so memory stays bounded even if the file
    // grows after the size check.
    return secretBytesOf(file.read(privateKeyFileMaxBytes + 1));
}

DeviceRun openDeviceRun(const RunOptions &options, const std::optional<QString> &serial, const QString &folder,
                        QTextStream &err, bool zh)
{
    DeviceRun device;
    std::unique_ptr<CliRun> run = openSignedIn(options, err, zh);
    if (!run) {
        device.exitStatus = exitUsage;
        return device;
    }
    if (run->state().versionStatus() == VersionStatus::upgradeRequired) {
        err << tr2(zh, "当前版本过低，需要升级: ", "This version is too old; upgrade first: ")
            << run->state().uploaderDownloadUrl() << u'\n';
        device.exitStatus = exitFailed;
        return device;
    }
    device.serial = serial.value_or(QString());
    if (device.serial.isEmpty()) {
        // The folder is scanned only when no serial was given, so an explicit one overrides
        // whatever the folder contains.
        const FolderScan scan = runToEnd(scanSessionFolderAsync(folder));
        device.serial = scan.serial.value_or(QString());
    }
    if (device.serial.isEmpty()) {
        err << tr2(zh, "未识别到设备序列号，请用 --serial 填写设备 SN。",
                   "No device serial number was recognised; give it with --serial.")
            << u'\n';
        device.exitStatus = exitUsage;
        return device;
    }
    // Handed over last, because callers take a non-null `run` as success. On the earlier returns
    // the local run is closed instead.
    device.run = std::move(run);
    return device;
}

} // namespace ondrel::cli
