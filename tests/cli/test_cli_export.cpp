// ondrel export, run as a process the way a user runs it: offline with a key file, and signed in against the
// development service, which hands out the device key only with the account's export permission.
#include "cli_process.h"
#include "service_fixture.h"
#include "support/encrypted_capture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

namespace dev = ondrel::dev;
namespace devt = ondrel::dev::testing;
using namespace ondrel::testing;

namespace {

constexpr qsizetype mib = 1048576;
// The same serial names the session folder and registers the key in init. The two must agree,
// since a signed-in export takes the serial from the folder name.
const QString serial = QStringLiteral("ST2A0001");
// Must be the service's id for the account that signIn uses; a grant to another id would not let
// that account export.
constexpr std::int64_t collectorId = 1;

using Run = ondrel::testing::CliResult;

// Sorted by name so that lists can be compared directly. Hidden entries count, so a leftover dot
// file is noticed. A folder that does not exist gives an empty list too.
QStringList entriesOf(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
}

// A file that cannot be opened reads as empty, which then fails the comparison with the expected
// bytes.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Builds an encrypted session in work, exports it with a key file or through the signed-in
// account, and checks the output folder and both streams. The profile lives in home, so sources,
// keys and results never mix with it.
class CliExportTest final : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<devt::RunningService> running;
    std::unique_ptr<QTemporaryDir> home;
    std::unique_ptr<QTemporaryDir> work;

    dev::DevService &service() { return running->service(); }

    // Without the service no --service option is passed, so a key file has to be enough. The
    // object is made anew for each call and picks up the current home and address.
    ondrel::testing::CliProcess cli(bool withService)
    {
        return {home->path(), withService ? std::optional(QString::fromStdString(service().baseUrl())) : std::nullopt};
    }
    Run ondrel(const QStringList &arguments, const QByteArray &input = {}, bool withService = true)
    {
        return cli(withService).run(arguments, input);
    }

    // A failed check leaves this helper only; the calling test is marked as failed but runs on.
    void signIn()
    {
        const Run run = ondrel({QStringLiteral("login"), QStringLiteral("--account"), QStringLiteral("collector"),
                                QStringLiteral("--password-stdin"), QStringLiteral("--insecure-storage")},
                               QByteArray(devt::demoPassword) + '\n');
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    }

    // An encrypted session of the signed-in collector's device, named as the devices name theirs.
    QString encryptedSession(qsizetype videoBytes = 2 * mib + 3)
    {
        // The default size is 2 * 1048576 + 3 = 2097155 bytes, so the video does not end on a
        // whole MiB.
        const QString folder = work->filePath(QStringLiteral("ego_%1_20240102_030405").arg(serial));
        writeEncryptedCapture(folder,
                              {{QStringLiteral("ch0_video_part1.enc"), fillerBytes(videoBytes, 1)},
                               {QStringLiteral("ch1_video_part1.enc"), fillerBytes(1000, 2)}},
                              {{QStringLiteral("meta.json"), QByteArrayLiteral("{}")}});
        return folder;
    }

    // The device key as a user keeps it for an offline machine.
    QString writeKeyFile(const QByteArray &pem)
    {
        const QString path = work->filePath(QStringLiteral("device.pem"));
        QFile file(path);
        // A function that returns a value cannot use QVERIFY, which returns nothing, so a failed
        // write ends the whole test program.
        if (!file.open(QIODevice::WriteOnly) || file.write(pem) != pem.size())
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

    // videoBytes must be the size given to encryptedSession, because the expected video is
    // generated again from it.
    void checkExported(const Run &run, const QString &parent, qsizetype videoBytes = 2 * mib + 3)
    {
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        const QString path = run.out.trimmed();
        QCOMPARE(run.out, path + u'\n'); // the path is the only line
        // The printed path must have its links resolved, as the temporary folder may be reached
        // through one. A missing parent has an empty canonical path, so this also shows that the
        // export created it.
        QCOMPARE(QFileInfo(path).path(), QFileInfo(parent).canonicalFilePath());
        // One single entry: no partial or temporary folder may stay beside the result.
        QCOMPARE(entriesOf(parent), QStringList{QFileInfo(path).fileName()});
        // The encrypted files come back as .mp4 under the same base name, and meta.json keeps its
        // name.
        QCOMPARE(entriesOf(path), (QStringList{QStringLiteral("ch0_video_part1.mp4"),
                                               QStringLiteral("ch1_video_part1.mp4"), QStringLiteral("meta.json")}));
        QCOMPARE(readAll(path + QStringLiteral("/ch0_video_part1.mp4")), fillerBytes(videoBytes, 1));
    }

private Q_SLOTS:
    void init()
    {
        running = std::make_unique<devt::RunningService>();
        // The service knows the device key from the start, but no account may fetch it yet. Tests
        // grant that themselves, so a missing grant is the refusal case.
        service().decryption().setDeviceKey(serial.toStdString(), testDeviceKey().privateKeyPem.toStdString());
        home = std::make_unique<QTemporaryDir>();
        work = std::make_unique<QTemporaryDir>();
    }

    void cleanup()
    {
        running.reset();
        home.reset();
        work.reset();
    }

    void aKeyFileExportsWithoutTheService()
    {
        const QString source = encryptedSession();
        const QString keyFile = writeKeyFile(testDeviceKey().privateKeyPem);
        const QString parent = work->filePath(QStringLiteral("out"));

        // Nobody has signed in and the last argument leaves out the service address, so the key
        // file is the only source of the key.
        const Run run = ondrel({QStringLiteral("export"), source, QStringLiteral("--out"), parent,
                                QStringLiteral("--private-key"), keyFile},
                               {}, false);
        checkExported(run, parent);
        // Not a terminal: plain progress lines, the last one at 100%.
        QVERIFY2(run.err.contains(QStringLiteral("Decrypted 100.0%")), qPrintable(run.err));
    }

    void theSignedInAccountFetchesTheDeviceKey()
    {
        signIn();
        service().decryption().grant(collectorId, serial.toStdString(), {true, true});
        const QString source = encryptedSession();
        const QString parent = work->filePath(QStringLiteral("out"));
        // The serial comes from the folder's name.
        checkExported(ondrel({QStringLiteral("export"), source, QStringLiteral("--out"), parent}), parent);
    }

    void refusalsAreOneLineAndLeaveNothing_data()
    {
        // setUp is compared as text in the test function, so a renamed value here would silently
        // pick other steps there.
        QTest::addColumn<QString>("setUp");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message");
        QTest::newRow("no export permission") << "denied" << 1
                                              << "Your account does not have decrypted export permission for this "
                                                 "device.";
        QTest::newRow("an unlisted encrypted file") << "unlisted" << 1 << "存在 batch.key 未登记的加密文件";
        QTest::newRow("a wrong key file") << "wrong key" << 1 << "任务密钥解封失败，请核对设备及密钥";
        // Being signed out gives 2, while an export that was refused after that point gives 1.
        QTest::newRow("not signed in") << "signed out" << 2 << "Not signed in; run ondrel login first.";
    }

    void refusalsAreOneLineAndLeaveNothing()
    {
        QFETCH(QString, setUp);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        // The wrong key row works offline and needs no account; the signed out row must not have
        // one.
        if (setUp != QLatin1String("signed out") && setUp != QLatin1String("wrong key")) signIn();
        // All rows but denied get the grant, so a lacking permission cannot be what refuses them.
        if (setUp != QLatin1String("denied"))
            service().decryption().grant(collectorId, serial.toStdString(), {true, true});
        const QString source = encryptedSession();
        if (setUp == QLatin1String("unlisted")) {
            // Added after the session was written, so the session's own list of encrypted files
            // does not know it. The file is closed at the end of this block, before the export
            // reads the folder.
            QFile extra(source + QStringLiteral("/ch2_video_part1.enc"));
            QVERIFY(extra.open(QIODevice::WriteOnly));
            extra.write(QByteArray(40, 'x'));
        }
        const QString parent = work->filePath(QStringLiteral("out"));
        QVERIFY(QDir().mkpath(parent));
        QStringList arguments{QStringLiteral("export"), source, QStringLiteral("--out"), parent};
        bool withService = true;
        if (setUp == QLatin1String("wrong key")) {
            // Changing the text keeps a readable file of the same length that no longer holds the
            // device's key, so the export fails on the key and not on a missing file.
            const QString keyFile = writeKeyFile(QByteArray(testDeviceKey().privateKeyPem).replace("MII", "MIJ"));
            arguments << QStringLiteral("--private-key") << keyFile;
            withService = false;
        }

        const Run run = ondrel(arguments, {}, withService);
        QCOMPARE(run.exitCode, exitCode);
        // A refusal prints nothing on stdout, so a script that reads the path from there gets
        // none.
        QCOMPARE(run.out, QString());
        // Progress lines may come first; the refusal is the last line, whole.
        QCOMPARE(run.err.trimmed().split(u'\n').last(), message);
        QCOMPARE(entriesOf(parent), QStringList());
    }

    void usageErrors_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("no output parent") << QStringList{QStringLiteral("export"), QStringLiteral("/tmp/x")};
        QTest::newRow("no source") << QStringList{QStringLiteral("export"), QStringLiteral("--out"),
                                                  QStringLiteral("/tmp")};
        // The key file already settles which key is used, so a serial beside it is a usage error.
        // The files named in these rows need not exist, as the command line is refused first.
        QTest::newRow("key file and serial") << QStringList{QStringLiteral("export"),        QStringLiteral("/tmp/x"),
                                                            QStringLiteral("--out"),         QStringLiteral("/tmp"),
                                                            QStringLiteral("--private-key"), QStringLiteral("k.pem"),
                                                            QStringLiteral("--serial"),      QStringLiteral("SN1")};
        QTest::newRow("unknown option") << QStringList{QStringLiteral("export"), QStringLiteral("/tmp/x"),
                                                       QStringLiteral("--out"), QStringLiteral("/tmp"),
                                                       QStringLiteral("--fast")};
    }

    void usageErrors()
    {
        QFETCH(QStringList, arguments);
        const Run run = ondrel(arguments, {}, false);
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.contains(QStringLiteral("Usage: ondrel export")), qPrintable(run.err));
        QCOMPARE(run.out, QString());
    }

    void ctrlCStopsAndLeavesNothing()
    {
        // 96 MiB keeps the export busy long enough for the signal to arrive while it is still
        // working.
        const QString source = encryptedSession(96 * mib);
        const QString keyFile = writeKeyFile(testDeviceKey().privateKeyPem);
        const QString parent = work->filePath(QStringLiteral("out"));

        QProcess process;
        // CliProcess::run would block until the end, so the process is prepared and started by
        // hand. prepare also makes it interruptible, which has to happen before the start.
        cli(false).prepare(process, {QStringLiteral("export"), source, QStringLiteral("--out"), parent,
                                     QStringLiteral("--private-key"), keyFile});
        process.start();
        QVERIFY(process.waitForStarted());
        // The first line says the export is starting: the stop signal is handled from then on.
        QByteArray seen;
        // The macro evaluates its expression again on each try, so the += gathers output that
        // arrives in pieces.
        QTRY_VERIFY_WITH_TIMEOUT((seen += process.readAllStandardError()).contains("Exporting decrypted"), 60000);
        if (!ondrel::testing::interrupt(process)) QSKIP("No console event can reach the program here (wine)");
        QVERIFY(process.waitForFinished(60000));
        // 130 is 128 plus 2, the number of SIGINT, as shells report it. It also shows that the
        // export did not finish before the signal came.
        QCOMPARE(process.exitCode(), 130);
        QCOMPARE(entriesOf(parent), QStringList());
    }
};

QTEST_GUILESS_MAIN(CliExportTest)
#include "test_cli_export.moc"
