// ondrel serve-preview, run as a process the way a user runs it: offline with a key file, and signed in against the
// development service, which unwraps the preview key only with the account's preview permission. What it serves,
// what ends it, and what it says when it cannot start.
#include "cli_process.h"
#include "service_fixture.h"
#include "support/encrypted_capture.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

namespace dev = ondrel::dev;
namespace devt = ondrel::dev::testing;
using namespace ondrel::testing;

namespace {

// Used for a channel of 2 * 1048576 + 3 = 2097155 bytes, a length that is not a whole number of
// MiB.
constexpr qsizetype mib = 1048576;
// The same serial goes into the default folder name, the key registered with the service, the
// permission grant and the --serial option. They have to agree for the signed-in runs to succeed.
const QString serial = QStringLiteral("ST2A0001");
// Has to be the id of the account that signIn logs in as, or the permission granted in a test
// would not apply to that session.
constexpr std::int64_t collectorId = 1;
// Only a bound for a hung program under the sanitizers, never a measure.
constexpr int waitLimitMs = 120000;

// Expected whenever the capture folder itself cannot be opened. It is matched as a prefix, because
// a reason may follow it.
const QString startFailure = QStringLiteral("无法打开加密预览，请检查视频、密钥及目录权限");

using Run = ondrel::testing::CliResult;

// The defaults describe a request that got no answer in time. Status is also 0 when the connection
// fails, because there is then no HTTP status attribute to convert.
struct HttpResult
{
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::UnknownNetworkError;
    QByteArray body;
};

// Fetches one URL and blocks until it is answered, running the event loop meanwhile. An empty
// authorization sends no header at all. Every call has its own manager, so no connection is reused
// and a request made after the program has ended must connect anew.
HttpResult httpGet(const QString &url, const QString &authorization)
{
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request{QUrl(url)};
    if (!authorization.isEmpty()) request.setRawHeader("Authorization", authorization.toLatin1());
    // Declared after the manager and so destroyed before it. The manager is the reply's parent and
    // would otherwise delete it a second time.
    const std::unique_ptr<QNetworkReply> reply(manager.get(request));
    QSignalSpy finished(reply.get(), &QNetworkReply::finished);
    // The finished check comes first because a signal sent before the spy was attached would never
    // be seen by wait.
    if (!reply->isFinished() && !finished.wait(waitLimitMs)) return {};
    return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->error(), reply->readAll()};
}

// The one line the command prints once it serves; empty when it ended first.
QByteArray firstLine(QProcess &process)
{
    // One deadline covers all the reads, so output arriving in small pieces cannot extend the
    // wait. waitForReadyRead returns false when the program ends, which leaves the loop early.
    const QDeadlineTimer deadline(waitLimitMs);
    while (!process.canReadLine() && !deadline.hasExpired())
        if (!process.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) break;
    // A partial line without its newline counts as no line, so callers never parse cut-off JSON.
    return process.canReadLine() ? process.readLine() : QByteArray();
}

// A file's modification time moved by a minute, its bytes unchanged.
void touch(const QString &path)
{
    QFile file(path);
    // ReadWrite opens without truncating, and setFileTime needs the file to be open.
    QVERIFY(file.open(QIODevice::ReadWrite));
    const QDateTime modified = file.fileTime(QFileDevice::FileModificationTime);
    QVERIFY(file.setFileTime(modified.addSecs(60), QFileDevice::FileModificationTime));
}

} // namespace

// Every test row gets a new service, home and work directory from init. The command runs as
// separate processes that are given the same home path and service address, which is how a login
// in one run is found by the next.
class CliServePreviewTest final : public QObject
{
    Q_OBJECT

private:
    // Held by pointer so that init can build a new one for each row and cleanup can choose the
    // order in which they go.
    std::unique_ptr<devt::RunningService> running;
    std::unique_ptr<QTemporaryDir> home;
    std::unique_ptr<QTemporaryDir> work;

    dev::DevService &service() { return running->service(); }

    // Builds a runner for the current home, with the service address only when asked. It needs
    // init to have run, since it dereferences home and, with a service, running.
    ondrel::testing::CliProcess cli(bool withService)
    {
        return {home->path(), withService ? std::optional(QString::fromStdString(service().baseUrl())) : std::nullopt};
    }

    // Logs in through the real login command, with the password on standard input ended by a
    // newline. It must come before any run that is expected to be signed in.
    void signIn()
    {
        const Run run =
            cli(true).run({QStringLiteral("login"), QStringLiteral("--account"), QStringLiteral("collector"),
                           QStringLiteral("--password-stdin"), QStringLiteral("--insecure-storage")},
                          QByteArray(devt::demoPassword) + '\n');
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    }

    // Two channels of one segment; by default named as the devices name theirs, so the folder gives the serial.
    QString encryptedSession(const QString &name = QStringLiteral("ego_%1_20240102_030405").arg(serial))
    {
        const QString folder = work->filePath(name);
        // The two channels differ in length and in the second filler argument, so swapped channels
        // would be noticed. Tests call fillerBytes again with the same arguments to get the
        // plaintext to compare with.
        writeEncryptedCapture(folder, {{QStringLiteral("ch0_video_part1.enc"), fillerBytes(2 * mib + 3, 1)},
                                       {QStringLiteral("ch1_video_part1.enc"), fillerBytes(1000, 2)}});
        return folder;
    }

    QString writeKeyFile(const QByteArray &pem)
    {
        const QString path = work->filePath(QStringLiteral("device.pem"));
        QFile file(path);
        // QVERIFY cannot be used in a function that returns a value, so a failed write aborts the
        // test program. The file is closed on return, before any command reads it.
        if (!file.open(QIODevice::WriteOnly) || file.write(pem) != pem.size())
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

    QStringList offlineArguments(const QString &folder)
    {
        return {QStringLiteral("serve-preview"), folder, QStringLiteral("--private-key"),
                writeKeyFile(testDeviceKey().privateKeyPem)};
    }

private Q_SLOTS:
    // Runs before every row. The service must exist before the device key is registered with it;
    // this is the same key that offlineArguments writes to a file, so both ways of opening a
    // capture use one key.
    void init()
    {
        running = std::make_unique<devt::RunningService>();
        service().decryption().setDeviceKey(serial.toStdString(), testDeviceKey().privateKeyPem.toStdString());
        home = std::make_unique<QTemporaryDir>();
        work = std::make_unique<QTemporaryDir>();
    }

    void cleanup()
    {
        // The service is stopped before the directories are removed.
        running.reset();
        home.reset();
        work.reset();
    }

    // Combines the ways to obtain the key with the ways to stop the program. Closing its input or
    // sending SIGTERM is an ordinary end with code 0, while SIGINT gives 128 + 2 = 130, the shell
    // convention for an interrupted command.
    void servesThePlaintextUntilStopped_data()
    {
        QTest::addColumn<QString>("keySource");
        QTest::addColumn<QString>("ending");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("key file, input closed") << "key file"
                                                << "input" << 0;
        QTest::newRow("key file, SIGTERM") << "key file"
                                           << "SIGTERM" << 0;
        QTest::newRow("key file, SIGINT") << "key file"
                                          << "SIGINT" << 130;
        QTest::newRow("--serial, input closed") << "serial"
                                                << "input" << 0;
        QTest::newRow("the folder's serial, SIGINT") << "folder serial"
                                                     << "SIGINT" << 130;
    }

    void servesThePlaintextUntilStopped()
    {
        QFETCH(QString, keySource);
        QFETCH(QString, ending);
        QFETCH(int, exitCode);
        QStringList arguments;
        if (keySource == QLatin1String("key file")) {
            arguments = offlineArguments(encryptedSession());
        } else {
            signIn();
            // The first flag is the preview permission, the one that the denied row of
            // refusalsEndBeforeServing turns off.
            service().decryption().grant(collectorId, serial.toStdString(), {true, false});
            // A folder whose name gives no serial: only --serial can name the device.
            if (keySource == QLatin1String("serial"))
                arguments = {QStringLiteral("serve-preview"), encryptedSession(QStringLiteral("session1")),
                             QStringLiteral("--serial"), serial};
            else
                arguments = {QStringLiteral("serve-preview"), encryptedSession()};
        }

        QProcess process;
        cli(keySource != QLatin1String("key file")).prepare(process, arguments);
        process.start();
        QVERIFY(process.waitForStarted());
        const QByteArray line = firstLine(process);
        // No line means the program ended or hung before serving, so its own error text becomes
        // the failure message.
        if (line.isEmpty()) QFAIL(process.readAllStandardError().constData());
        // Checks the raw text up to the port, which is left out because it is not known
        // beforehand.
        QVERIFY(line.startsWith("{\"base_url\":\"http://127.0.0.1:"));
        const QJsonObject served = QJsonDocument::fromJson(line).object();
        // QJsonObject returns its keys sorted, so this list is alphabetical and says nothing about
        // the order in the printed line. An extra key would fail here too.
        QCOMPARE(served.keys(), (QStringList{QStringLiteral("authorization"), QStringLiteral("base_url"),
                                             QStringLiteral("segments")}));
        const QString base = served.value(QStringLiteral("base_url")).toString();
        const QString authorization = served.value(QStringLiteral("authorization")).toString();
        // This prefix is 7 characters long with its space; mid(7) further down drops it to get the
        // bare token.
        QVERIFY(authorization.startsWith(QStringLiteral("Bearer ")));
        const QJsonArray segments = served.value(QStringLiteral("segments")).toArray();
        QCOMPARE(segments.size(), 1);
        QCOMPARE(segments.at(0).toObject().value(QStringLiteral("number")).toInt(), 1);
        const QJsonObject channels = segments.at(0).toObject().value(QStringLiteral("channels")).toObject();
        QCOMPARE(channels.keys(), (QStringList{QStringLiteral("0"), QStringLiteral("1")}));
        const QString front = channels.value(QStringLiteral("0")).toString();
        const QString side = channels.value(QStringLiteral("1")).toString();
        QVERIFY(front.startsWith(base + u'/'));

        const HttpResult whole = httpGet(front, authorization);
        QCOMPARE(whole.status, 200);
        QVERIFY(whole.body == fillerBytes(2 * mib + 3, 1));
        QVERIFY(httpGet(side, authorization).body == fillerBytes(1000, 2));
        // The same URL without the header is refused, so knowing the address is not enough to
        // fetch the video.
        QCOMPARE(httpGet(front, QString()).status, 403);

        // Closing the write channel gives the program end of file on its standard input. The other
        // endings send a signal, and the row is skipped where none can be delivered.
        if (ending == QLatin1String("input"))
            process.closeWriteChannel();
        else if (!ondrel::testing::interrupt(process, ending == QLatin1String("SIGINT") ? SIGINT : SIGTERM))
            QSKIP("No console event can reach the program here (wine)");
        QVERIFY(process.waitForFinished(waitLimitMs));
        // A signal left to its default action would end the process as a crash, so NormalExit
        // shows that the program handled it.
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        const QString err = QString::fromUtf8(process.readAllStandardError());
        QVERIFY2(process.exitCode() == exitCode, qPrintable(err));
        // firstLine has already taken the JSON line from the buffer, so anything left would be
        // extra output.
        QVERIFY(process.readAllStandardOutput().isEmpty()); // the JSON line is all
        QVERIFY2(err.contains(QStringLiteral("mpv --http-header-fields=")), qPrintable(err));
        // The token is for the script that reads standard output, never for logs.
        QVERIFY(!err.contains(authorization.mid(7)));
        // Nothing listens any more.
        QCOMPARE(httpGet(front, authorization).status, 0);
    }

    // Changes an encrypted file while it is being served and expects both a failed request and a
    // line on standard error that names the file, segment, channel and cause.
    void aReadFailureIsALineWithTheFileAndCode()
    {
        const QString folder = encryptedSession();
        QProcess process;
        cli(false).prepare(process, offlineArguments(folder));
        process.start();
        QVERIFY(process.waitForStarted());
        const QJsonObject served = QJsonDocument::fromJson(firstLine(process)).object();
        const QString authorization = served.value(QStringLiteral("authorization")).toString();
        const QString side = served.value(QStringLiteral("segments"))
                                 .toArray()
                                 .at(0)
                                 .toObject()
                                 .value(QStringLiteral("channels"))
                                 .toObject()
                                 .value(QStringLiteral("1"))
                                 .toString();
        if (side.isEmpty()) QFAIL(process.readAllStandardError().constData());
        // The channel is read successfully once before the change, so the later failure can only
        // come from the touched file.
        QCOMPARE(httpGet(side, authorization).status, 200);

        touch(folder + QStringLiteral("/ch1_video_part1.enc"));
        QVERIFY(httpGet(side, authorization).error != QNetworkReply::NoError);
        // The last path component of the channel's URL is what the message uses as the file name.
        const QString expected =
            QStringLiteral("Read failure: file %1 (segment 1, channel 1): source_changed").arg(side.section(u'/', -1));
        QByteArray seen;
        // Standard error may arrive in several pieces, and each read empties the buffer, so the
        // pieces are collected in seen until the whole line is there.
        QTRY_VERIFY_WITH_TIMEOUT((seen += process.readAllStandardError()).contains(expected.toUtf8()), waitLimitMs);

        // Still serving: the failure ends nothing by itself.
        process.closeWriteChannel();
        QVERIFY(process.waitForFinished(waitLimitMs));
        QCOMPARE(process.exitCode(), 0);
    }

    // Code 1 stands for a capture or key that could not be opened, and 2 for something the user
    // has to supply first, a login or a serial number. The setUp text selects the one condition
    // that refusalsEndBeforeServing breaks.
    void refusalsEndBeforeServing_data()
    {
        QTest::addColumn<QString>("setUp");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message");
        QTest::newRow("no batch.key") << "no batch.key" << 1 << startFailure;
        QTest::newRow("a listed segment missing") << "segment missing" << 1 << startFailure;
        QTest::newRow("a wrong key file") << "wrong key" << 1 << "任务密钥解封失败，请核对设备及密钥";
        QTest::newRow("no preview permission") << "denied" << 1 << "Preview unavailable. Check device status and key.";
        QTest::newRow("preview key refused") << "403" << 1 << "Device preview is unavailable. Check device status.";
        QTest::newRow("not signed in") << "signed out" << 2 << "Not signed in; run ondrel login first.";
        QTest::newRow("no serial") << "no serial" << 2
                                   << "No device serial number was recognised; give it with --serial.";
    }

    void refusalsEndBeforeServing()
    {
        QFETCH(QString, setUp);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        // These rows use a key file and no service, so neither login nor permission plays a part
        // in them.
        const bool offline = setUp == QLatin1String("no batch.key") || setUp == QLatin1String("segment missing") ||
                             setUp == QLatin1String("wrong key");
        // Only the no serial row gets a folder name without a serial; in the others the name
        // supplies it, so the refusal comes from the condition under test.
        const QString folder = encryptedSession(setUp == QLatin1String("no serial")
                                                    ? QStringLiteral("session1")
                                                    : QStringLiteral("ego_%1_20240102_030405").arg(serial));
        if (setUp == QLatin1String("no batch.key")) QVERIFY(QFile::remove(folder + QStringLiteral("/batch.key")));
        if (setUp == QLatin1String("segment missing"))
            QVERIFY(QFile::remove(folder + QStringLiteral("/ch1_video_part1.enc")));
        if (!offline && setUp != QLatin1String("signed out")) signIn();
        // Permission is granted in every row but denied. The 403 row therefore fails through the
        // injected response alone, and the two cases can be told apart by their messages.
        service().decryption().grant(collectorId, serial.toStdString(), {setUp != QLatin1String("denied"), false});
        // Added after signIn and tied to the preview key route, so the login is not affected.
        if (setUp == QLatin1String("403"))
            service().faults().addStatus({{"POST", "/api/customer-decryption/app-preview-key"}, 403, 1, {}});

        QStringList arguments{QStringLiteral("serve-preview"), folder};
        if (offline) {
            // Changing one letter keeps the text valid base64 but alters the decoded bytes, so the
            // file exists and can be read while its key is unusable. It relies on the PEM
            // containing MII, and works on a copy because replace edits in place.
            const QByteArray pem = setUp == QLatin1String("wrong key")
                                       ? QByteArray(testDeviceKey().privateKeyPem).replace("MII", "MIJ")
                                       : testDeviceKey().privateKeyPem;
            arguments << QStringLiteral("--private-key") << writeKeyFile(pem);
        }
        const Run run = cli(!offline).run(arguments);
        QVERIFY2(run.exitCode == exitCode, qPrintable(run.err));
        // A script reading standard output gets nothing at all when serving never began.
        QCOMPARE(run.out, QString());
        // The refusal is the last line; a batch.key the command reads itself adds why after the text.
        QVERIFY2(run.err.trimmed().split(u'\n').last().startsWith(message), qPrintable(run.err));
    }

    void usageErrors_data()
    {
        // This path need not exist. A capture that cannot be opened gives code 1, so the 2
        // expected here shows that the arguments were refused before the folder mattered.
        const QString folder = QStringLiteral("/tmp/x");
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("no folder") << QStringList{QStringLiteral("serve-preview")};
        QTest::newRow("two folders") << QStringList{QStringLiteral("serve-preview"), folder, folder};
        // A key file means working offline, so it cannot be combined with --serial or, in the next
        // row, with --service, which belong to the signed-in mode.
        QTest::newRow("key file and serial") << QStringList{QStringLiteral("serve-preview"), folder,
                                                            QStringLiteral("--private-key"), QStringLiteral("k.pem"),
                                                            QStringLiteral("--serial"),      QStringLiteral("SN1")};
        QTest::newRow("key file and service")
            << QStringList{QStringLiteral("serve-preview"), folder,
                           QStringLiteral("--private-key"), QStringLiteral("k.pem"),
                           QStringLiteral("--service"),     QStringLiteral("http://127.0.0.1:9")};
        // A serial of a single space is refused as a usage error instead of being looked up.
        QTest::newRow("blank serial") << QStringList{QStringLiteral("serve-preview"), folder,
                                                     QStringLiteral("--serial"), QStringLiteral(" ")};
        QTest::newRow("unknown option") << QStringList{QStringLiteral("serve-preview"), folder,
                                                       QStringLiteral("--port"), QStringLiteral("8080")};
    }

    void usageErrors()
    {
        QFETCH(QStringList, arguments);
        const Run run = cli(false).run(arguments);
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.contains(QStringLiteral("Usage: ondrel serve-preview")), qPrintable(run.err));
        QCOMPARE(run.out, QString());
    }

    void helpShowsAnExample()
    {
        const Run run = cli(false).run({QStringLiteral("serve-preview"), QStringLiteral("--help")});
        QCOMPARE(run.exitCode, 0);
        // Help that was asked for goes to standard output with code 0, whereas the same usage text
        // after a mistake goes to standard error with code 2.
        QVERIFY(run.out.startsWith(QStringLiteral("Usage: ondrel serve-preview")));
        QVERIFY(run.out.contains(QStringLiteral("Example: ondrel serve-preview")));
    }
};

// The QCoreApplication created here provides the event loop that httpGet and the timed waits
// depend on; no display is needed.
QTEST_GUILESS_MAIN(CliServePreviewTest)
#include "test_cli_serve_preview.moc"
