/*
 * Runs the command-line program as a child process against a development service inside the test
 * process, and checks both sides: exit codes, error text and the queue's JSON from the program,
 * stored parts and recorded requests from the service. init() gives each test a new service, home
 * folder and capture folder and signs in last, so the commands that follow rely on that login.
 * Commands that run to their end go through ondrel(); an upload to be stopped midway runs on the
 * test's own QProcess against a throttled service. The tests of stopped uploads then resume and
 * compare the result with what the service held.
 */
#include "capture_maker.h"
#include "cli_process.h"
#include "service_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>
#include <set>
#include <utility>

namespace dev = ondrel::dev;
namespace devt = ondrel::dev::testing;

namespace {

using Run = ondrel::testing::CliResult;

QString qs(const std::string &text)
{
    return QString::fromStdString(text);
}

// (file id, part number) of every part body the service acknowledged or received.
using PartKey = std::pair<qint64, int>;

// Tries two address forms on each recorded PUT, the object address and the API's own part address.
// Both patterns capture only the file and the part, so /objects/3/7/1 gives {7, 1}. As the result
// is a set, a part sent twice appears once.
std::set<PartKey> partsPut(const dev::Recorder &recorder)
{
    static const QRegularExpression object(QStringLiteral("^/objects/\\d+/(\\d+)/(\\d+)$"));
    // Not anchored at the start, so a base path before /api still matches; the anchor at the end
    // keeps longer paths out.
    static const QRegularExpression direct(QStringLiteral("/api/collect/uploads/\\d+/files/(\\d+)/parts/(\\d+)$"));
    std::set<PartKey> parts;
    for (const dev::RecordedRequest &r : recorder.matching("PUT", "")) {
        for (const QRegularExpression *pattern : {&object, &direct}) {
            const QRegularExpressionMatch m = pattern->match(qs(r.path));
            if (m.hasMatch()) parts.insert({m.captured(1).toLongLong(), m.captured(2).toInt()});
        }
    }
    return parts;
}

// Parts the service holds for every file of the upload.
std::set<PartKey> partsHeld(const dev::UploadStore &uploads, qint64 upload)
{
    std::set<PartKey> held;
    // An upload the service does not know gives an empty set, not a failure, so a caller that
    // needs parts has to check for emptiness itself.
    if (const std::optional<dev::Upload> u = uploads.find(upload))
        for (const dev::UploadFile &file : u->files)
            for (const auto &[part, stored] : file.parts)
                held.insert({file.id, part});
    return held;
}

} // namespace

class CliUploadTest final : public QObject
{
    Q_OBJECT

private:
    // These three exist only between init() and cleanup(); service() and cli() dereference them
    // without a check.
    std::unique_ptr<devt::RunningService> running;
    std::unique_ptr<QTemporaryDir> home;
    std::unique_ptr<QTemporaryDir> captures;

    dev::DevService &service() { return running->service(); }
    QString baseUrl() { return qs(service().baseUrl()); }

    // Built anew for each command from the current home path and address, so the commands of one
    // test share a home and a service while those of different tests do not.
    ondrel::testing::CliProcess cli() { return {home->path(), baseUrl()}; }
    // Only sets the process up. The caller starts it and sees to its end, whereas ondrel() returns
    // the result of a finished run.
    void prepare(QProcess &process, const QStringList &arguments) { cli().prepare(process, arguments); }
    Run ondrel(const QStringList &arguments, const QByteArray &input = {}) { return cli().run(arguments, input); }

    void signIn()
    {
        const Run run = ondrel({QStringLiteral("login"), QStringLiteral("--account"), QStringLiteral("collector"),
                                QStringLiteral("--password-stdin"), QStringLiteral("--insecure-storage")},
                               QByteArray(devt::demoPassword) + '\n');
        // A failed check returns from signIn() only. That is enough because init() calls it last,
        // and Qt Test skips the test function when init() has failed.
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    }

    dev::MadeCapture capture(qint64 videoBytes = 600'000)
    {
        return dev::makeCapture({captures->path(), QStringLiteral("stereo"), videoBytes, {}});
    }

    // A nonzero exit is only reported as a warning and the output is parsed all the same; output
    // that is not a JSON array comes back as an empty one.
    QJsonArray queueJson()
    {
        const Run run = ondrel({QStringLiteral("queue"), QStringLiteral("--json")});
        if (run.exitCode != 0) qWarning("%s", qPrintable(run.err));
        const QJsonDocument document = QJsonDocument::fromJson(run.out.toUtf8());
        return document.array();
    }

    // Finds a job by the capture's session id, which a test knows before the queue has told it the
    // job's own id. Without a match the object is empty: its status then reads as an empty string
    // and its upload id as 0, which the callers' checks turn down.
    static QJsonObject jobFor(const QJsonArray &jobs, const QString &sessionId)
    {
        for (const QJsonValue &job : jobs)
            if (job[QLatin1String("session_id")].toString() == sessionId) return job.toObject();
        return {};
    }

    // Every file of the capture stored by the service, byte for byte.
    void compareStored(qint64 upload, const dev::MadeCapture &made)
    {
        for (const QString &path : made.files) {
            // The service looks a stored file up by its bare name within the upload, so the local
            // folder is cut off.
            const std::string name = QFileInfo(path).fileName().toStdString();
            const std::optional<std::filesystem::path> stored = service().uploads().storedFile(upload, name);
            // Has to precede the comparison, which dereferences the optional. A failure here
            // leaves only compareStored(); the calling test is marked failed but goes on.
            QVERIFY2(stored.has_value(), name.c_str());
            QVERIFY2(devt::readWholeFile(stored->string()) == devt::readWholeFile(path.toStdString()), name.c_str());
        }
    }

    // Starts an upload of `made` on a throttled service and returns once some of its parts are acknowledged.
    void startThrottledUpload(QProcess &process, const dev::MadeCapture &made)
    {
        // Has to be in force before the process starts, or the upload could be over before the
        // wait below sees it. On one stream, 2,000,000 bytes at 200,000 bytes per second take
        // about ten seconds.
        service().faults().apply({{"throughput_bytes_per_sec", 200'000}});
        prepare(process, {QStringLiteral("upload"), made.folder, QStringLiteral("--label"), QStringLiteral("11")});
        process.start();
        QVERIFY(process.waitForStarted());
        // Waiting for two held parts makes sure that the upload exists on the service and that a
        // later resume has something to skip. The emptiness test guards front(), as the first
        // polls may come before the upload is created.
        QVERIFY(QTest::qWaitFor(
            [&] {
                const auto uploads = service().uploads().uploads();
                return !uploads.empty() && partsHeld(service().uploads(), uploads.front().id).size() >= 2;
            },
            120000));
    }

private Q_SLOTS:
    void init()
    {
        dev::ServiceOptions options;
        // Small parts let a small capture span many of them: 600,000 bytes cut at 65,536 make nine
        // full parts and one of 10,176 bytes.
        options.partSize = 64 * 1024;
        running = std::make_unique<devt::RunningService>(std::move(options));
        home = std::make_unique<QTemporaryDir>();
        captures = std::make_unique<QTemporaryDir>();
        QVERIFY(home->isValid() && captures->isValid());
        // Last, because the login needs both the service's address and the home folder.
        signIn();
    }

    void cleanup()
    {
        // Each QTemporaryDir deletes its folder when it is reset, so files a test left in them
        // cannot reach the next one.
        running.reset();
        home.reset();
        captures.reset();
    }

    void uploadsSeveralFoldersInOneCommand()
    {
        const dev::MadeCapture first = capture();
        // Larger than the first capture, so a mix-up of the two folders would show in the byte
        // comparison.
        const dev::MadeCapture second = capture(900'000);
        const Run run = ondrel(
            {QStringLiteral("upload"), first.folder, second.folder, QStringLiteral("--label"), QStringLiteral("11")});
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        QCOMPARE(run.out, QString());

        const QJsonArray jobs = queueJson();
        QCOMPARE(jobs.size(), 2);
        for (const dev::MadeCapture *made : {&first, &second}) {
            const QJsonObject job = jobFor(jobs, made->sessionId);
            QCOMPARE(job[QLatin1String("status")].toString(), QStringLiteral("submitted"));
            QCOMPARE(job[QLatin1String("folder")].toString(), made->folder);
            QCOMPARE(job[QLatin1String("bytes_done")].toInteger(), job[QLatin1String("bytes_total")].toInteger());
            // isNull() is false for a missing member, so the job has to carry an error member that
            // is null.
            QVERIFY(job[QLatin1String("error")].isNull());
            // Checked before toInteger(), which would quietly turn a missing id into 0.
            QVERIFY(job[QLatin1String("upload_id")].isDouble());
            compareStored(job[QLatin1String("upload_id")].toInteger(), *made);
        }
    }

    void refusesWhatCannotBeQueued_data()
    {
        QTest::addColumn<QStringList>("arguments");
        // The code tells two kinds of refusal apart: 1 where the folder's content is at fault, 2
        // where the arguments are.
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message");
        // @A@ and @B@ are complete folders, @I@ one without its IMU table.
        QTest::newRow("incomplete folder")
            << QStringList{QStringLiteral("@I@"), QStringLiteral("--label"), QStringLiteral("11")} << 1
            << QStringLiteral("imu");
        QTest::newRow("no label") << QStringList{QStringLiteral("@A@")} << 2 << QStringLiteral("--label");
        QTest::newRow("unknown label") << QStringList{QStringLiteral("@A@"), QStringLiteral("--label"),
                                                      QStringLiteral("999")}
                                       << 2 << QStringLiteral("999");
        // Both folders are complete and the label is one that other tests upload with, which
        // leaves the session id as the only ground for refusal.
        QTest::newRow("session id for two folders")
            << QStringList{QStringLiteral("@A@"), QStringLiteral("@B@"),          QStringLiteral("--label"),
                           QStringLiteral("11"),  QStringLiteral("--session-id"), QStringLiteral("s1")}
            << 2 << QStringLiteral("exactly one folder");
        QTest::newRow("mistyped option") << QStringList{QStringLiteral("@A@"), QStringLiteral("--label"),
                                                        QStringLiteral("11"), QStringLiteral("--validat")}
                                         << 2 << QStringLiteral("Usage: ondrel upload");
    }

    void refusesWhatCannotBeQueued()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        // The paths are known only now, which is why the rows hold placeholders. All three
        // captures are made for each row, so a row may name any of them.
        const dev::MadeCapture a = capture();
        const dev::MadeCapture b = capture();
        const dev::MadeCapture incomplete = capture();
        bool removed = false;
        for (const QString &path : incomplete.files)
            if (QFileInfo(path).fileName().contains(QLatin1String("imu"), Qt::CaseInsensitive))
                removed = QFile::remove(path) || removed;
        // If no file name contained "imu", the folder would still be complete and its row would
        // test something else.
        QVERIFY(removed);
        for (QString &argument : arguments)
            argument.replace(QStringLiteral("@A@"), a.folder)
                .replace(QStringLiteral("@B@"), b.folder)
                .replace(QStringLiteral("@I@"), incomplete.folder);

        const Run run = ondrel(QStringList{QStringLiteral("upload")} + arguments);
        QCOMPARE(run.exitCode, exitCode);
        QVERIFY2(run.err.contains(message, Qt::CaseInsensitive), qPrintable(run.err));
        // A refusal has to leave nothing behind on either side, neither an upload on the service
        // nor a job in the local queue.
        QVERIFY(service().uploads().uploads().empty());
        QCOMPARE(queueJson().size(), 0);
    }

    void interruptPausesAndResumeSendsOnlyMissingParts()
    {
        const dev::MadeCapture made = capture(2'000'000);
        QProcess process;
        startThrottledUpload(process, made);
        // A second command on the same home is turned away while the upload runs, so the queue can
        // be read only after the first process has ended.
        const Run second = ondrel({QStringLiteral("queue")});
        QVERIFY2(second.exitCode == 2, qPrintable(second.err));
        QVERIFY2(second.err.contains(QLatin1String("close it first")), qPrintable(second.err));
        // The skip returns with the upload still running; QProcess kills its child when it is
        // destroyed.
        if (!ondrel::testing::interrupt(process)) QSKIP("No console event can reach the program here (wine)");
        QVERIFY(process.waitForFinished(60000));
        const QString err = QString::fromUtf8(process.readAllStandardError());
        // NormalExit shows that the program handled the interrupt and left by itself; a process
        // ended by the signal would report CrashExit.
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QVERIFY2(process.exitCode() == 130, qPrintable(err));
        QVERIFY2(err.contains(QLatin1String("ondrel resume")), qPrintable(err));

        const QJsonObject paused = jobFor(queueJson(), made.sessionId);
        QCOMPARE(paused[QLatin1String("status")].toString(), QStringLiteral("paused"));
        const qint64 upload = paused[QLatin1String("upload_id")].toInteger();
        QVERIFY(upload > 0);

        service().faults().apply({{"throughput_bytes_per_sec", 0}});
        // Taken after the process has ended and before the resume starts, so it holds just the
        // parts that must not be sent again.
        const std::set<PartKey> heldBefore = partsHeld(service().uploads(), upload);
        QVERIFY(!heldBefore.empty());
        // Cleared between the two runs, so partsPut() sees the requests of the resume alone.
        service().recorder().clear();
        const Run resumed = ondrel({QStringLiteral("resume")});
        QVERIFY2(resumed.exitCode == 0, qPrintable(resumed.err));

        const std::set<PartKey> sentAgain = partsPut(service().recorder());
        // Without this, a resume that sent nothing would pass the loop below unnoticed.
        QVERIFY(!sentAgain.empty());
        for (const PartKey &part : sentAgain)
            QVERIFY2(!heldBefore.contains(part),
                     qPrintable(QStringLiteral("file %1 part %2 sent twice").arg(part.first).arg(part.second)));
        QCOMPARE(service().uploads().uploads().size(), std::size_t(1));
        compareStored(upload, made);
        QCOMPARE(jobFor(queueJson(), made.sessionId)[QLatin1String("status")].toString(), QStringLiteral("submitted"));
    }

    // Unlike an interrupt, kill() leaves the program no chance to pause or save, so the resume has
    // to work from what was already written down.
    void killedUploadResumesTheSameUpload()
    {
        const dev::MadeCapture made = capture(2'000'000);
        QProcess process;
        startThrottledUpload(process, made);
        process.kill();
        QVERIFY(process.waitForFinished(60000));
        // Read from the service, so that the job's upload id can later be compared with a value
        // the program did not supply.
        const qint64 upload = service().uploads().uploads().front().id;

        service().faults().apply({{"throughput_bytes_per_sec", 0}});
        const Run resumed = ondrel({QStringLiteral("resume")});
        QVERIFY2(resumed.exitCode == 0, qPrintable(resumed.err));

        // Which parts went out again is not checked here, only that the same single upload was
        // completed with the right bytes.
        QCOMPARE(service().uploads().uploads().size(), std::size_t(1));
        const QJsonObject job = jobFor(queueJson(), made.sessionId);
        QCOMPARE(job[QLatin1String("status")].toString(), QStringLiteral("submitted"));
        QCOMPARE(job[QLatin1String("upload_id")].toInteger(), upload);
        compareStored(upload, made);
    }

    void pauseAndRemoveNameAJob()
    {
        const dev::MadeCapture made = capture();
        // With --no-wait the command returns without finishing the upload, which leaves a job to
        // pause and remove.
        QCOMPARE(ondrel({QStringLiteral("upload"), made.folder, QStringLiteral("--label"), QStringLiteral("11"),
                         QStringLiteral("--no-wait")})
                     .exitCode,
                 0);
        const QString id = jobFor(queueJson(), made.sessionId)[QLatin1String("id")].toString();
        QVERIFY(!id.isEmpty());

        // Only upload and resume start jobs; a waiting job paused here stays paused until a resume.
        const Run paused = ondrel({QStringLiteral("pause"), id});
        QVERIFY2(paused.exitCode == 0, qPrintable(paused.err));
        QCOMPARE(jobFor(queueJson(), made.sessionId)[QLatin1String("status")].toString(), QStringLiteral("paused"));

        // The queue holds only the job made above; both commands must name the unknown id in their
        // error and exit with 1.
        for (const QString &command : {QStringLiteral("pause"), QStringLiteral("remove")}) {
            const Run unknown = ondrel({command, QStringLiteral("42")});
            QCOMPARE(unknown.exitCode, 1);
            QVERIFY2(unknown.err.contains(QLatin1String("42")), qPrintable(unknown.err));
        }

        const Run removed = ondrel({QStringLiteral("remove"), id});
        QVERIFY2(removed.exitCode == 0, qPrintable(removed.err));
        QCOMPARE(queueJson().size(), 0);
    }
};

// Creates a QCoreApplication, which is enough for QProcess and the event loop. The .moc include
// supplies the meta-object code of a Q_OBJECT class defined in a .cpp file.
QTEST_GUILESS_MAIN(CliUploadTest)
#include "test_cli_upload.moc"
