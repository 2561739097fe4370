/*
 * Runs one foreground command that decrypts a capture folder's videos on demand and offers them
 * over a local address until told to stop. Control passes through four stages: arguments are
 * parsed, the content key is obtained as Base64, a preview session is opened with that key, and an
 * event loop then waits for a signal or the end of input. The key is either unwrapped here with a
 * private key file or fetched through the signed-in account, and both routes start from the
 * folder's batch.key. Standard output carries just the help text or the JSON line, while hints,
 * failures and errors go to the error stream. One StopSignals object spans all the stages after
 * parsing, so a stop is noticed between them as well as while serving.
 */
#include "serve_preview_command.h"

#include "api/api_errors.h"
#include "api/ondrel_api.h"
#include "cli_run.h"
#include "core/bilingual.h"
#include "core/errors.h"
#include "core/secret_bytes.h"
#include "core/stop_signals.h"
#include "decrypt/batch_key.h"
#include "decrypt/key_unwrap.h"
#include "device_key_source.h"
#include "input_end.h"
#include "preview/encrypted_preview_session.h"
#include "preview/preview_worker.h"
#include "terminal_text.h"

#include <QCommandLineParser>
#include <QCoroFuture>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>

#include <nlohmann/json.hpp>

#include <csignal>
#include <memory>
#include <span>

namespace ondrel::cli {
namespace {

// Also the status of a help request, and of a stop by any signal other than SIGINT.
constexpr int exitServed = 0;
constexpr int exitFailed = 1;
constexpr int exitUsage = 2;
// The shell convention for a process ended by a signal: 128 plus SIGINT's number 2.
constexpr int exitStopped = 130;

// Both languages promise the same options and exit statuses, so a change to either has to be made
// in both strings and in the constants above.
QString servePreviewUsage(bool zh)
{
    return tr2(zh,
               "用法: ondrel serve-preview 采集文件夹 [--private-key 私钥文件 | --serial 序列号] [--service 地址]\n"
               "在本机回环地址上提供加密采集文件夹中的视频，读取时才解密，明文不写入磁盘。就绪后在标准输出打印\n"
               "一行 JSON：base_url、authorization（每个请求都要带的 Authorization 头的值，仅本次运行有效，请勿外传）\n"
               "和 segments（每段的 number 及各通道 channels 的地址）；每次读取失败在标准错误输出中占一行。\n"
               "一直运行到 Ctrl-C、SIGTERM 或标准输入结束（Ctrl-D）。\n"
               "给出 --private-key 时用本机的 PKCS#8 PEM 私钥文件解开内容密钥，不需要登录；否则以已登录账号向服务端\n"
               "获取预览密钥（设备序列号取自 --serial 或文件夹识别结果）。\n"
               "退出码: 0 因 SIGTERM 或标准输入结束而停止，1 无法打开预览，2 用法或登录错误，130 Ctrl-C。\n"
               "示例: ondrel serve-preview ~/captures/ego_SE4A0001_20240102_030405 --private-key device.pem\n",
               "Usage: ondrel serve-preview FOLDER [--private-key FILE | --serial SN] [--service URL]\n"
               "Serves the videos of an encrypted capture folder on a loopback address, decrypted as they are read;\n"
               "no plaintext is written to disk. Once ready it prints one JSON line on standard output: base_url,\n"
               "authorization (the Authorization header value every request must carry; a secret of this run) and\n"
               "segments (each with its number and the URL of each of its channels). Every read failure is a line\n"
               "on standard error. Serves until Ctrl-C, SIGTERM or the end of standard input (Ctrl-D).\n"
               "With --private-key the device's PKCS#8 PEM key file opens the content key and no sign-in is needed;\n"
               "otherwise the signed-in account asks the service for the preview key (serial number from --serial\n"
               "or from the folder).\n"
               "Exit status: 0 stopped by SIGTERM or the end of input, 1 the preview could not open, 2 usage or\n"
               "sign-in error, 130 Ctrl-C.\n"
               "Example: ondrel serve-preview ~/captures/ego_SE4A0001_20240102_030405 --private-key device.pem\n");
}

// What the command line asks for, filled in by parseArguments. The folder is still as typed here;
// runServePreviewCommand makes it absolute.
struct ServeArguments
{
    QString folder;
    KeySource key;
    RunOptions options;
};

// Takes the list by value because takeServiceOption works on it first and the parser then gets
// what is left. Bad input leaves as UsageError, with an empty message when takeServiceOption,
// which was handed `err`, returned false.
ServeArguments parseArguments(QStringList arguments, QTextStream &err, bool zh)
{
    ServeArguments parsed;
    if (!takeServiceOption(arguments, parsed.options, err)) throw UsageError{};
    QCommandLineParser parser;
    // Makes `-serial X` mean the same as `--serial X`; by default Qt would read it as a cluster of
    // one-letter options.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const KeySourceOptions keyOptions;
    keyOptions.addTo(parser);
    // QCommandLineParser skips the first entry as the program name. The arguments start after the
    // command word, so without this filler the first real one would be lost.
    if (!parser.parse(QStringList{QStringLiteral("ondrel")} + arguments)) throw UsageError{parser.errorText()};
    const QStringList folders = parser.positionalArguments();
    if (folders.size() != 1) throw UsageError{tr2(zh, "请给出一个采集文件夹", "Name exactly one capture folder")};
    parsed.key = keyOptions.read(parser, parsed.options, zh);
    parsed.folder = folders.first();
    return parsed;
}

// The folder's batch.key, read before anything else needs it. A folder without a usable one fails with the same
// text as a preview that cannot start, followed by the reason.
Batch readBatchKey(const QString &folder)
{
    try {
        return _readBatch(QDir(folder).filePath(QStringLiteral("batch.key")));
    } catch (...) {
        throw FormatError(QString::fromUtf8(previewStartFailure) + QStringLiteral(": ") +
                          describe(std::current_exception()));
    }
}

// The key as Base64 text, the form that openWithTaskKey takes and that the service route also
// delivers.
QString base64Of(const SecretBytes &key)
{
    // fromRawData only views the key's bytes, so no extra copy of the raw key is made. toBase64
    // builds a new array, and the view is gone by the end of the statement.
    QByteArray text =
        QByteArray::fromRawData(reinterpret_cast<const char *>(key.data()), static_cast<qsizetype>(key.size()))
            .toBase64();
    QString encoded = QString::fromLatin1(text);
    // Base64 is merely another spelling of the key, so this temporary is wiped before its memory
    // is released.
    wipeMemory(text.data(), static_cast<std::size_t>(text.size()));
    return encoded;
}

// The content key opened here with the device's own key file.
QString unwrapLocally(const Batch &batch, const SecretBytes &privateKeyPem)
{
    // A view into the batch's own bytes; it stays valid because `batch` outlives the call.
    const std::span<const std::uint8_t> wrapped(reinterpret_cast<const std::uint8_t *>(batch.wrappedKey.constData()),
                                                static_cast<std::size_t>(batch.wrappedKey.size()));
    return base64Of(_unwrap(wrapped, privateKeyPem.span()));
}

// The content key as the decryption panel gets it: the account's preview permission for the serial, then the
// service unwraps the envelope under the serial it answered with.
QCoro::Task<QString> fetchPreviewKey(std::shared_ptr<const OndrelApi> api, QString serial, QString envelope, bool zh)
{
    // The parameters are taken by value because the coroutine is suspended here: its frame keeps
    // its own copies, whereas references could outlive what they point to.
    const auto permission = co_await api->appDecryptionPermission(serial);
    const auto allowed = permission.find("preview_allowed");
    const auto sn = permission.find("sn");
    // Both end() checks come before the values are read. Only a JSON boolean true passes; the
    // number 1 or the text "true" counts as refused, as does an empty or non-text serial.
    if (allowed == permission.end() || *allowed != true || sn == permission.end() || !sn->is_string() ||
        sn->get_ref<const std::string &>().empty())
        throw FormatError(tr2(zh, "此设备暂不可预览，请检查设备状态及设备密钥。",
                              "Preview unavailable. Check device status and key."));
    try {
        co_return co_await api->appPreviewTaskKey(QString::fromStdString(sn->get_ref<const std::string &>()),
                                                  std::move(envelope));
    } catch (const ApiException &e) {
        // A 403 is an answer about the device, so it gets a readable text. Other statuses are
        // passed on unchanged for the caller to describe.
        if (e.statusCode == 403)
            throw FormatError(
                tr2(zh, "此设备暂不可预览，请检查设备状态", "Device preview is unavailable. Check device status."));
        throw;
    }
}

// Wraps the plain future from close() in a task that runToEnd can drive.
QCoro::Task<> awaitClosed(QFuture<void> closing)
{
    co_await closing;
}

// What a script reads: where to ask, the header to send, and every segment's channel URLs.
nlohmann::ordered_json servingJson(const EncryptedPreviewSession &session)
{
    // The ordered variant keeps keys in the order they are inserted, so the line always reads
    // base_url, authorization, segments.
    nlohmann::ordered_json segments = nlohmann::ordered_json::array();
    for (const PreviewSegment &segment : session.segments()) {
        // JSON object keys must be strings, so channel numbers are converted: segment 1 with
        // channels 0 and 1 becomes {"number":1,"channels":{"0":"…","1":"…"}}.
        nlohmann::ordered_json channels = nlohmann::ordered_json::object();
        for (auto it = segment.channels.cbegin(); it != segment.channels.cend(); ++it)
            channels[std::to_string(it.key())] = session.url(it.value()).toStdString();
        segments.push_back({{"number", segment.number}, {"channels", std::move(channels)}});
    }
    return {{"base_url", session.baseUrl().toStdString()},
            {"authorization", session.authorization().toStdString()},
            {"segments", std::move(segments)}};
}

// The segment and channel a file id plays, for failure lines a person reads.
QString placeOf(const EncryptedPreviewSession &session, const QString &fileId, bool zh)
{
    // File ids are looked up by walking every segment. An id that matches none gives an empty
    // string, and the failure line then shows the bare id.
    for (const PreviewSegment &segment : session.segments())
        for (auto it = segment.channels.cbegin(); it != segment.channels.cend(); ++it)
            if (it.value() == fileId)
                return tr2(zh, "（分段 %1，通道 %2）", " (segment %1, channel %2)").arg(segment.number).arg(it.key());
    return {};
}

// How to play a channel, without the token: it goes only to standard output.
void printHint(const EncryptedPreviewSession &session, const QString &folder, QTextStream &err, bool zh)
{
    const QList<PreviewSegment> &segments = session.segments();
    // first() needs a non-empty container, so both levels are tested and a placeholder word stands
    // in when there is no channel to show.
    const QString example = segments.isEmpty() || segments.first().channels.isEmpty()
                                ? tr2(zh, "地址", "URL")
                                : session.url(segments.first().channels.first());
    err << tr2(zh, "正在提供 %1 的预览（%2 段），地址 %3\n", "Serving the preview of %1 (%2 segments) at %3\n")
               .arg(QDir::toNativeSeparators(folder))
               .arg(segments.size())
               .arg(session.baseUrl())
        << tr2(zh, "用能发送 HTTP 头的播放器播放某个通道，例如:\n",
               "Play a channel with a player that can send an HTTP header, for example:\n")
        << QStringLiteral("  mpv --http-header-fields=\"Authorization: ")
        << tr2(zh, "<JSON 中 authorization 的值>", "<authorization from the JSON line>") << QStringLiteral("\" ")
        << example << u'\n'
        << tr2(zh, "按 Ctrl-C 或结束标准输入（Ctrl-D）停止。\n",
               "Stop with Ctrl-C or by ending standard input (Ctrl-D).\n");
    err.flush();
}

// Tells the two ways of stopping apart, since only a signal can lead to status 130.
enum class Ending { stopSignal, endOfInput };

// Serves until a stop signal or the end of standard input, with every read failure as a line on `err`.
Ending serve(EncryptedPreviewSession &session, const StopSignals &stops, bool watchInput, QTextStream &err, bool zh)
{
    // A signal emitted before the connection below reaches no slot, so an earlier stop has to be
    // answered here; otherwise the loop would start and wait for another one.
    if (stops.received()) return Ending::stopSignal;
    QEventLoop loop;
    // Only the end of input overwrites this, so a loop ended by stopRequested needs no slot of its
    // own to record the reason.
    Ending ending = Ending::stopSignal;
    QObject::connect(&stops, &StopSignals::stopRequested, &loop, &QEventLoop::quit);
    // With the loop as context object the connection ends when serve returns, so the lambda cannot
    // run later with dangling references.
    QObject::connect(&session, &EncryptedPreviewSession::failures, &loop,
                     [&session, &err, zh](const PreviewReadFailure &failure) {
                         err << tr2(zh, "读取失败: 文件 ", "Read failure: file ") << failure.file
                             << placeOf(session, failure.file, zh) << QStringLiteral(": ") << failure.code << u'\n';
                         err.flush();
                     });
    // Without a standard input only the signals end the run.
    std::unique_ptr<InputEndWatcher> input;
    // The watcher is created inside the branch but owned outside it, as it must live until exec()
    // returns.
    if (watchInput) {
        input = std::make_unique<InputEndWatcher>();
        QObject::connect(input.get(), &InputEndWatcher::ended, &loop, [&loop, &ending] {
            ending = Ending::endOfInput;
            loop.quit();
        });
    }
    loop.exec();
    return ending;
}

} // namespace

int runServePreviewCommand(const QStringList &arguments, QTextStream &out, QTextStream &err)
{
    const bool zh = terminalIsChinese();
    // Looked for before any parsing, so help is shown even when the other arguments are wrong or
    // missing.
    if (arguments.contains(QStringLiteral("--help")) || arguments.contains(QStringLiteral("-h"))) {
        out << servePreviewUsage(zh);
        return exitServed;
    }
    ServeArguments request;
    try {
        request = parseArguments(arguments, err, zh);
    } catch (const UsageError &e) {
        // An empty message means there is nothing to add here, and the usage text is left out as
        // well.
        if (!e.message.isEmpty()) err << e.message << QStringLiteral("\n\n") << servePreviewUsage(zh);
        return exitUsage;
    }

    // Asked before anything else is opened. On POSIX systems a new descriptor takes the lowest
    // free number, so with standard input closed a later file could become descriptor 0 and pass
    // for it.
    const bool watchInput = standardInputIsOpen();
    // Created before the key is fetched, so that a Ctrl-C during the slow steps is recorded and
    // acted on at the next received() check.
    StopSignals stops;
    // Resolved once against the working directory: run in /data, `caps/../ego/` becomes
    // `/data/ego`. The key lookup, the session and the hint all use this form.
    const QString folder = QDir::cleanPath(QFileInfo(request.folder).absoluteFilePath());
    const auto stoppedStatus = [&stops] { return stops.signalNumber() == SIGINT ? exitStopped : exitServed; };

    QString keyBase64;
    try {
        const Batch batch = readBatchKey(folder);
        // With a key file neither the profile nor the service is touched, which is why this route
        // works without signing in.
        if (request.key.privateKeyFile) {
            keyBase64 = unwrapLocally(batch, readPrivateKeyFile(*request.key.privateKeyFile, zh));
        } else {
            // The profile is held only while the key is fetched; the desktop client may use it while this serves.
            const DeviceRun device = openDeviceRun(request.options, request.key.serial, folder, err, zh);
            // Without a run there is no API to ask, and openDeviceRun has already chosen the exit
            // status.
            if (!device.run) return device.exitStatus;
            keyBase64 = runToEnd(fetchPreviewKey(device.run->state().api(), device.serial, batch.envelopeBase64(), zh));
        }
    } catch (...) {
        err << describe(std::current_exception()) << u'\n';
        return exitFailed;
    }
    // A stop during the key step ends here, before a session exists that would need closing.
    if (stops.received()) return stoppedStatus();

    std::shared_ptr<EncryptedPreviewSession> session;
    try {
        // The key text is moved into the session call, so keyBase64 must not be used after this
        // point.
        session = runToEnd(EncryptedPreviewSession::openWithTaskKey(folder, std::move(keyBase64)));
    } catch (...) {
        err << describe(std::current_exception()) << u'\n';
        return exitFailed;
    }

    // If a stop arrived while the session was opening, no address is announced that is about to
    // vanish. serve then returns at once, and the session is still closed below.
    if (!stops.received()) {
        out << QString::fromStdString(servingJson(*session).dump()) << u'\n';
        // A script waits for this line while the command keeps running, so it cannot be left in
        // the stream's buffer until exit.
        out.flush();
        printHint(*session, folder, err, zh);
    }
    const Ending ending = serve(*session, stops, watchInput, err, zh);
    // Waits until closing has finished, so the message below and the exit come only after the
    // session is down.
    runToEnd(awaitClosed(session->close()));
    err << tr2(zh, "预览已停止。\n", "Preview stopped.\n");
    return ending == Ending::stopSignal ? stoppedStatus() : exitServed;
}

} // namespace ondrel::cli
