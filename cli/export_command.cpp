/*
 * Exports a decrypted copy of one capture folder and turns each outcome into an exit status. The
 * arguments are parsed first, then the key is read from a local file or fetched through a
 * signed-in run, and finally the decryption runs with a progress callback and a stop token.
 * Standard output carries just the help text or the resulting path, while messages and progress go
 * to the error stream, so a script can capture the path directly.
 */
#include "export_command.h"

#include "api/api_errors.h"
#include "api/ondrel_api.h"
#include "cli_run.h"
#include "core/bilingual.h"
#include "core/errors.h"
#include "core/secret_bytes.h"
#include "core/stop_signals.h"
#include "decrypt/export_status.h"
#include "decrypt/local_decryption.h"
#include "device_key_source.h"
#include "queue_progress.h"
#include "terminal.h"
#include "terminal_text.h"

#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

#include <cmath>
#include <stop_token>

namespace ondrel::cli {
namespace {

constexpr int exitExported = 0;
constexpr int exitFailed = 1;
constexpr int exitUsage = 2;
// 128 + 2, the status shells report for a command ended by an interrupt.
constexpr int exitStopped = 130;

constexpr int barWidth = 24;

QString exportUsage(bool zh)
{
    return tr2(zh,
               "用法: ondrel export 采集文件夹 --out 输出位置 [--private-key 私钥文件 | --serial 序列号] "
               "[--service 地址]\n"
               "把加密的采集文件夹解密导出到“输出位置”下的新文件夹，成功后只在标准输出打印该文件夹的路径。\n"
               "给出 --private-key 时用本机的 PKCS#8 PEM 私钥文件解密，不需要登录；否则以已登录账号向服务端\n"
               "获取设备私钥（设备序列号取自 --serial 或文件夹识别结果）。失败时输出位置中不留下任何内容。\n"
               "示例: ondrel export ~/captures/ego_SE4A0001_20240102_030405 --out ~/decrypted\n",
               "Usage: ondrel export FOLDER --out PARENT [--private-key FILE | --serial SN] [--service URL]\n"
               "Writes a decrypted copy of an encrypted capture folder into a new folder inside PARENT and prints\n"
               "only that folder's path on standard output. With --private-key the device's PKCS#8 PEM key file is\n"
               "used and no sign-in is needed; otherwise the signed-in account fetches the device key from the\n"
               "service (serial number from --serial or from the folder). A failed export leaves nothing in PARENT.\n"
               "Example: ondrel export ~/captures/ego_SE4A0001_20240102_030405 --out ~/decrypted\n");
}

struct ExportArguments
{
    QString source;
    QString outputParent;
    KeySource key;
    RunOptions options;
};

// Takes the list by value because `takeServiceOption` removes entries from it. That call has to
// precede the parser, which does not know `--service` and would reject it.
ExportArguments parseArguments(QStringList arguments, QTextStream &err, bool zh)
{
    ExportArguments parsed;
    // The message is left empty because the reason is already on `err`; the caller then prints
    // nothing more.
    if (!takeServiceOption(arguments, parsed.options, err)) throw UsageError{};
    QCommandLineParser parser;
    // Makes `-out DIR` mean `--out DIR` instead of the three short options `o`, `u` and `t`.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption outOption(QStringLiteral("out"), QString(), QStringLiteral("parent"));
    const KeySourceOptions keyOptions;
    parser.addOption(outOption);
    keyOptions.addTo(parser);
    // The parser skips the first entry as the program name, so without this one the first real
    // argument would be lost. `parse` reports errors back, whereas `process` would end the program
    // itself.
    if (!parser.parse(QStringList{QStringLiteral("ondrel")} + arguments)) throw UsageError{parser.errorText()};
    const QStringList folders = parser.positionalArguments();
    if (folders.size() != 1) throw UsageError{tr2(zh, "请给出一个采集文件夹", "Name exactly one capture folder")};
    if (!parser.isSet(outOption) || parser.value(outOption).trimmed().isEmpty())
        throw UsageError{tr2(zh, "需要 --out 输出位置", "--out PARENT is required")};
    parsed.key = keyOptions.read(parser, parsed.options, zh);
    parsed.source = folders.first();
    // Trimming served only the blank check; the path is passed on exactly as given, so spaces in a
    // folder name survive.
    parsed.outputParent = parser.value(outOption);
    return parsed;
}

// The device key as the decryption panel gets it: the account's export permission for the serial, then the key
// under the serial the service answered with.
QCoro::Task<SecretBytes> fetchPrivateKey(std::shared_ptr<const OndrelApi> api, QString serial, bool zh)
{
    // Shared by both forms of refusal, a reply that does not grant permission and a 403.
    const QString denied = tr2(zh, "当前账号无此设备的解密导出权限",
                               "Your account does not have decrypted export permission for this device.");
    try {
        const auto permission = co_await api->appDecryptionPermission(serial);
        const auto allowed = permission.find("allowed");
        // Anything but a JSON `true` is refused, including a missing field, `false` or the string
        // "true".
        if (allowed == permission.end() || *allowed != true) throw FormatError(denied);
        const auto sn = permission.find("sn");
        // If the service answers with another serial, the key is requested under that one; a
        // missing, empty or non-string `sn` keeps the serial that was asked for.
        if (sn != permission.end() && sn->is_string() && !sn->get_ref<const std::string &>().empty())
            serial = QString::fromStdString(sn->get_ref<const std::string &>());
        QByteArray pem = co_await api->appDecryptionPrivateKey(serial);
        co_return secretBytesOf(std::move(pem));
    } catch (const ApiException &e) {
        // Covers both requests above. Other statuses pass through unchanged, and the command
        // reports them as an ordinary failure.
        if (e.statusCode == 403) throw FormatError(denied);
        throw;
    }
}

// Progress on standard error: a bar redrawn in place on a terminal, otherwise a line every tenth.
class ExportProgress final
{
public:
    ExportProgress(QTextStream &errStream, bool isLive, bool zhTexts) : err(errStream), live(isLive), zh(zhTexts)
    {
        // Started on construction, so the elapsed time includes the work before the first progress
        // call.
        clock.start();
    }

    void show(double fraction)
    {
        const qint64 seconds = clock.elapsed() / 1000;
        const QString status = exportStatusLine(zh, fraction, seconds);
        if (live) {
            // Expects a fraction from 0 to 1. At 0.5, 0.5 * 24 gives 12 filled and 12 empty cells;
            // rounding makes the bar look full slightly early, as 0.99 * 24 = 23.76 becomes 24.
            const int filled = static_cast<int>(std::lround(fraction * barWidth));
            err << u'\r' << u'[' << QString(filled, u'#') << QString(barWidth - filled, u'-') << QStringLiteral("] ")
                << status << QStringLiteral("\x1b[K");
            // The carriage return rewrites the same line and the closing escape sequence erases
            // leftovers of a longer status. No newline is written, so the flush is what makes the
            // redraw show up now.
            err.flush();
            drawn = true;
            return;
        }
        const int tenth = static_cast<int>(fraction * 10.0);
        // Truncation gives 3 for 0.37, and 0.39 then prints nothing. A jump from 0.1 to 0.45
        // prints one line, not one for each tenth passed.
        if (tenth > lastTenth) {
            lastTenth = tenth;
            err << status << u'\n';
            err.flush();
        }
    }

    // Must run before anything else is written to `err`, or that text would continue on the bar's
    // line. Clearing `drawn` makes a repeated call harmless.
    void finish()
    {
        if (live && drawn) err << u'\n';
        drawn = false;
    }

private:
    QTextStream &err;
    const bool live;
    const bool zh;
    QElapsedTimer clock;
    bool drawn = false;
    int lastTenth = 0; // plain lines start at 10%
};

} // namespace

int runExportCommand(const QStringList &arguments, QTextStream &out, QTextStream &err)
{
    const bool zh = terminalIsChinese();
    // Looked for before parsing, so help works even when the folder or `--out` is missing.
    if (arguments.contains(QStringLiteral("--help")) || arguments.contains(QStringLiteral("-h"))) {
        out << exportUsage(zh);
        return exitExported;
    }
    ExportArguments request;
    try {
        request = parseArguments(arguments, err, zh);
    } catch (const UsageError &e) {
        if (!e.message.isEmpty()) err << e.message << QStringLiteral("\n\n") << exportUsage(zh);
        return exitUsage;
    }

    StopSignals stops;
    std::stop_source stopSource;
    // The handler just records the request. One that arrives while the key is still being fetched
    // is not lost, since the export later receives a token from this same source.
    QObject::connect(&stops, &StopSignals::stopRequested, &stops, [&stopSource] { stopSource.request_stop(); });
    // Made absolute and normalised once, so the serial scan and the export work on the same path.
    const QString source = QDir::cleanPath(QFileInfo(request.source).absoluteFilePath());

    // Lives outside the `try` so that the profile stays held until the function returns. It
    // remains null with a key file, where no profile is opened.
    std::unique_ptr<CliRun> run;
    SecretBytes privateKey;
    try {
        if (request.key.privateKeyFile) {
            privateKey = readPrivateKeyFile(*request.key.privateKeyFile, zh);
        } else {
            DeviceRun device = openDeviceRun(request.options, request.key.serial, source, err, zh);
            // `openDeviceRun` has already explained the reason, so only its status is passed on.
            if (!device.run) return device.exitStatus;
            run = std::move(device.run);
            privateKey = runToEnd(fetchPrivateKey(run->state().api(), device.serial, zh));
        }
    } catch (...) {
        err << describe(std::current_exception()) << u'\n';
        return exitFailed;
    }

    err << tr2(zh, "正在解密导出: ", "Exporting decrypted: ") << QDir::toNativeSeparators(source) << u'\n';
    err.flush();
    ExportProgress progress(err, stderrIsTerminal(), zh);
    try {
        // `runToEnd` returns only once the coroutine is over, which is why the callback may hold
        // `progress` by reference. The key is moved in and must not be used here afterwards.
        const QString finalPath =
            runToEnd(decryptCaptureDirectory([&progress](double f) { progress.show(f); }, request.outputParent,
                                             std::move(privateKey), source, stopSource.get_token()));
        progress.finish();
        out << QDir::toNativeSeparators(finalPath) << u'\n';
        return exitExported;
    } catch (const ExportStopped &) {
        progress.finish();
        err << tr2(zh, "已停止，未留下任何导出内容。", "Stopped; nothing of the export was left behind.") << u'\n';
        return exitStopped;
    } catch (...) {
        progress.finish();
        err << describe(std::current_exception()) << u'\n';
        return exitFailed;
    }
}

} // namespace ondrel::cli
