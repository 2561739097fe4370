// The ondrel-devservice program as scripts use it: first line is the base address, SIGTERM stops it cleanly;
// make-capture writes folders that the client's own scan takes as complete.
#include "capture/capture_identity.h"
#include "capture/completeness.h"
#include "capture/format_template.h"
#include "capture/scan.h"
#include "http_client.h"
#include "seeds.h"
#include "support/interrupt.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace ondrel::dev::testing;

namespace {

// SIGTERM ends the service with status 0. Where no console event can be sent (wine), the service is ended outright:
// what these tests check is what it served.
void stopsCleanly(QProcess &process)
{
    // The return value tells whether the signal could be sent at all, not whether the process has
    // ended; that is waited for below.
    if (!ondrel::testing::interrupt(process, SIGTERM)) {
        process.kill();
        QVERIFY(process.waitForFinished(10000));
        return;
    }
    // A failed check returns from this helper only and not from the calling test, so callers use
    // it as their last step.
    QVERIFY(process.waitForFinished(10000));
    // A process killed by a signal it does not handle counts as CrashExit, so a normal exit shows
    // that the program caught SIGTERM and shut down by itself.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
}

} // namespace

// Runs the built program as a child process and judges it from outside: by its output, its exit
// code, its HTTP replies and the files it writes.
class TestProgram final : public QObject
{
    Q_OBJECT

    static QString program() { return QString::fromUtf8(ONDREL_DEVSERVICE_PROGRAM); }

    // The service prints its address once it listens; on a loaded machine (a sanitizer build, parallel tests)
    // starting can take many seconds, so the bound is generous.
    static QString firstLine(QProcess &process)
    {
        // Despite its name, this returns the next unread line on each call. Output can arrive in
        // pieces, so it waits until a full line is there. A timeout or an ended process gives an
        // empty string, which looks the same as a blank line to the caller.
        while (!process.canReadLine())
            if (!process.waitForReadyRead(90000)) return {};
        return QString::fromUtf8(process.readLine()).trimmed();
    }

private Q_SLOTS:
    // The first row passes no extra flags and so fixes the program's default minimum version.
    void servesOnAFreePortAndStopsOnTerm_data()
    {
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<QString>("minimumVersion");
        QTest::newRow("defaults") << QStringList() << QStringLiteral("1.5.0");
        QTest::newRow("minimum version") << QStringList{QStringLiteral("--min-version"), QStringLiteral("3.1.4")}
                                         << QStringLiteral("3.1.4");
    }

    // Starts the service on port 0, learns the real port from the first printed line, and then
    // uses only that address and the printed account table.
    void servesOnAFreePortAndStopsOnTerm()
    {
        QFETCH(QStringList, extra);
        QFETCH(QString, minimumVersion);
        QTemporaryDir data;
        QProcess process;
        // Has to be set up before start(), since it prepares how the child is launched.
        ondrel::testing::makeInterruptible(process);
        process.start(program(), QStringList{QStringLiteral("serve"), QStringLiteral("--port"), QStringLiteral("0"),
                                             QStringLiteral("--data"), data.path()} +
                                     extra);
        QVERIFY(process.waitForStarted());
        const QString address = firstLine(process);
        // The pattern is anchored at both ends, so any extra text on the line would fail; scripts
        // take the whole line as the address.
        static const QRegularExpression shape(QStringLiteral("^http://127\\.0\\.0\\.1:(\\d+)/ondrel$"));
        const auto match = shape.match(address);
        QVERIFY2(match.hasMatch(), qPrintable(address));
        QVERIFY(match.captured(1).toInt() > 0);

        // The printed address already includes the /ondrel base, so paths given to the client
        // begin at /api.
        const HttpClient client(address.toStdString());
        const HttpResult version = client.get("/api/auth/uploader-version");
        QCOMPARE(version.status, 200);
        QCOMPARE(q(version.json()["minimum_version"].get<std::string>()), minimumVersion);

        // The printed table is how a person signs in: its password must open the account it names.
        QString password;
        // Reads on until the collector's row is found or an empty line comes, which is also what a
        // timeout gives, so the loop cannot run for ever.
        for (QString line = firstLine(process); !line.isEmpty() && password.isEmpty(); line = firstLine(process)) {
            // Skipping empty parts allows for columns padded with several spaces. The wanted row
            // has exactly four cells, with the password in the last.
            const QStringList cells = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
            if (cells.size() == 4 && cells[0] == QLatin1String("collector") && cells[1] == QLatin1String("collector"))
                password = cells[3];
        }
        QVERIFY(!password.isEmpty());
        // A fixed demo password would also pass the sign-in below, so it is ruled out separately.
        QVERIFY(password != QLatin1String("ondrel-demo"));
        const HttpResult signIn = client.post("/api/auth/login/password",
                                              Json{{"username", "collector"}, {"password", password.toStdString()}});
        QCOMPARE(signIn.status, 200);

        stopsCleanly(process);
    }

    // Starts the service from a seed file of its own and checks that the accounts, labels, devices
    // and minimum version come from there.
    void seedFileReplacesTheDemo()
    {
        QTemporaryDir data;
        const QString seedFile = data.filePath(QStringLiteral("seed.json"));
        // The entries refer to each other: the account to organization 7, label 6 to its parent 5,
        // and the device to its model and collector by name. Changing one of these means changing
        // the entry that points to it.
        const Json seed{
            {"minimum_version", "2.0.0"},
            {"organizations", Json::array({Json{{"id", 7}, {"name", "Field team"}}})},
            {"accounts", Json::array({Json{{"username", "ada"},
                                           {"phone", "13900000007"},
                                           {"role", "collector"},
                                           {"organization_id", 7},
                                           {"password", "own-secret-1"}}})},
            {"labels", Json::array({Json{{"id", 5}, {"title", "Top"}, {"level", 1}},
                                    Json{{"id", 6}, {"title", "Mid"}, {"level", 2}, {"parent_id", 5}}})},
            {"device_models", Json::array({Json{{"name", "Duo S2"}, {"kit", "stereo"}}})},
            {"devices", Json::array({Json{{"serial_number", "ADA001"}, {"model", "Duo S2"}, {"collector", "ada"}}})}};
        QFile file(seedFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::fromStdString(seed.dump()));
        // Closing flushes the text to disk before the child process opens the file.
        file.close();

        QProcess process;
        ondrel::testing::makeInterruptible(process);
        process.start(program(), QStringList{QStringLiteral("serve"), QStringLiteral("--data"), data.path(),
                                             QStringLiteral("--seed"), seedFile});
        QVERIFY(process.waitForStarted());
        // No port is passed here, so the printed address is the only source for it.
        const HttpClient client(firstLine(process).toStdString());
        QCOMPARE(q(client.get("/api/auth/uploader-version").json()["minimum_version"].get<std::string>()),
                 QStringLiteral("2.0.0"));
        QCOMPARE(client.post("/api/auth/login/password", Json{{"username", "collector"}, {"password", "x"}}).status,
                 401);
        // The phone number is given in the username field, so an account can be opened by either.
        const HttpResult signIn =
            client.post("/api/auth/login/password", Json{{"username", "13900000007"}, {"password", "own-secret-1"}});
        QCOMPARE(signIn.status, 200);
        // The token is set on a copy, which leaves `client` signed out.
        HttpClient ada = client;
        ada.setToken(signIn.json()["access_token"].get<std::string>());
        // Both levels come back in one flat list: the parent and its child make two entries.
        QCOMPARE(ada.get("/api/collect/labels").json().size(), std::size_t(2));
        const Json devices = ada.get("/api/collect/me/devices").json()["devices"];
        QCOMPARE(devices.size(), std::size_t(1));
        QCOMPARE(q(devices[0]["serial_number"].get<std::string>()), QStringLiteral("ADA001"));

        stopsCleanly(process);
    }

    // Two sizes do not divide evenly among the channels: 3000001 over two leaves 1, and 4194307
    // over four leaves 3. A writer that dropped the remainder would miss the expected total. An
    // empty `serial` leaves the choice of serial to the program.
    void makeCaptureWritesACompleteFolder_data()
    {
        QTest::addColumn<QString>("kit");
        QTest::addColumn<QString>("serial");
        QTest::addColumn<qint64>("videoBytes");
        QTest::addColumn<QString>("expectedSerial");
        QTest::addColumn<int>("channels");
        QTest::newRow("stereo, seeded serial")
            << QStringLiteral("stereo") << QString() << qint64(3000001) << QStringLiteral("ST2A0001") << 2;
        QTest::newRow("quad, seeded serial")
            << QStringLiteral("quad") << QString() << qint64(4194307) << QStringLiteral("VSE4A0001") << 4;
        QTest::newRow("quad, given serial, no video bytes")
            << QStringLiteral("quad") << QStringLiteral("SE4B0042") << qint64(0) << QStringLiteral("SE4B0042") << 4;
    }

    // Lets the program write a capture folder, then reads it back with the client's own scan code,
    // so both sides must agree on what a complete session is.
    void makeCaptureWritesACompleteFolder()
    {
        QFETCH(QString, kit);
        QFETCH(QString, serial);
        QFETCH(qint64, videoBytes);
        QFETCH(QString, expectedSerial);
        QFETCH(int, channels);
        QTemporaryDir parent;
        // The size is the total for all video channels together, not for each one.
        QStringList arguments{QStringLiteral("make-capture"), parent.path(),
                              QStringLiteral("--kit"),        kit,
                              QStringLiteral("--size"),       QString::number(videoBytes)};
        if (!serial.isEmpty()) arguments << QStringLiteral("--serial") << serial;
        QProcess process;
        process.start(program(), arguments);
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitCode(), 0);
        // The first line of output is the path of the new folder; later lines are ignored.
        const QString folder = QString::fromUtf8(process.readAllStandardOutput()).section(QLatin1Char('\n'), 0, 0);
        // The folder must lie directly in the given parent. Both paths are made absolute so that
        // they compare as text.
        QCOMPARE(QFileInfo(folder).absolutePath(), QDir(parent.path()).absolutePath());

        // Named as devices name their sessions, so the serial is found in the folder name as well as the metadata.
        static const QRegularExpression sessionName(QStringLiteral("^ego_([A-Za-z0-9]+)_\\d{8}_\\d{6}$"));
        // With the serial SE4B0042 the name has the form ego_SE4B0042_ followed by eight digits,
        // an underscore and six digits.
        const auto name = sessionName.match(ondrel::captureSessionId(folder));
        QVERIFY2(name.hasMatch(), qPrintable(folder));
        QCOMPARE(name.captured(1), expectedSerial);

        const ondrel::FolderScan scan = ondrel::scanSessionFolder(folder);
        // A scan that found no serial yields an empty string here, which equals none of the
        // expected values.
        QCOMPARE(scan.serial.value_or(QString()), expectedSerial);
        QVERIFY(scan.durationSec.value_or(0) > 0);
        // The list names what the kit still lacks, so an empty one means complete, even in the row
        // with zero video bytes.
        QCOMPARE(ondrel::missingFor(scan, std::nullopt, kit), QStringList());
        QStringList roles;
        qint64 videoTotal = 0;
        int videos = 0;
        for (const ondrel::ScannedFile &file : scan.files) {
            roles << file.role;
            // Roles ending in _pts are timestamp tables that belong to a video and must not be
            // counted as channels or add to the byte total.
            if (file.mime == QLatin1String("video/mp4") && !file.role.endsWith(QLatin1String("_pts"))) {
                videoTotal += file.sizeBytes;
                ++videos;
            }
        }
        QCOMPARE(videos, channels);
        // Compares the exact sum, so bytes left over from sharing the size among the channels must
        // have been written too.
        QCOMPARE(videoTotal, videoBytes);
        // Every channel has its timestamp table; the overview file is a second "meta".
        for (const QString &role : roles)
            if (role.startsWith(QLatin1String("video_")) && !role.endsWith(QLatin1String("_pts")))
                QVERIFY2(roles.contains(role + QLatin1String("_pts")), qPrintable(role));
        QCOMPARE(roles.count(QStringLiteral("meta")), 2);

        // The seeded quad device carries a format template; its sample must satisfy it too.
        if (kit == QLatin1String("quad")) {
            // Takes the template from the same default seed the program ships with, so a change to
            // the seed is checked against the capture writer here.
            const Json seed = ondrel::dev::defaultSeed();
            for (const Json &device : seed["devices"]) {
                // Devices without a format of their own have nothing to compare and are skipped.
                if (!device.contains("data_format")) continue;
                const ondrel::FolderScan templated = ondrel::scanSessionFolder(folder, device["data_format"]);
                QCOMPARE(ondrel::templateProblems(templated.files, device["data_format"]), QStringList());
            }
        }
    }

    // Exit code 2 means that the command line itself is wrong: no command, an unknown flag, or a
    // port above 65535. Exit code 1 means that the command was understood but a value or file it
    // names was refused, such as a version with two parts or a missing seed.
    void refusesBadArguments_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("seed"); // JSON text written to a file and passed with --seed; empty: none
        QTest::addColumn<int>("exitCode");
        QTest::newRow("no command") << QStringList() << QString() << 2;
        QTest::newRow("unknown flag") << QStringList{QStringLiteral("serve"), QStringLiteral("--colour"),
                                                     QStringLiteral("x")}
                                      << QString() << 2;
        QTest::newRow("bad port") << QStringList{QStringLiteral("serve"), QStringLiteral("--port"),
                                                 QStringLiteral("99999")}
                                  << QString() << 2;
        QTest::newRow("bad version") << QStringList{QStringLiteral("serve"), QStringLiteral("--min-version"),
                                                    QStringLiteral("1.2")}
                                     << QString() << 1;
        QTest::newRow("missing seed") << QStringList{QStringLiteral("serve"), QStringLiteral("--seed"),
                                                     QStringLiteral("/nonexistent/seed.json")}
                                      << QString() << 1;
        QTest::newRow("seed with a bad version")
            << QStringList{QStringLiteral("serve")} << QStringLiteral(R"({"minimum_version": "1.2"})") << 1;
    }

    // A refused start must end by itself with the right code, print nothing to standard output and
    // leave no files behind.
    void refusesBadArguments()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, seed);
        QFETCH(int, exitCode);
        QTemporaryDir seedDir;
        if (!seed.isEmpty()) {
            const QString seedFile = seedDir.filePath(QStringLiteral("seed.json"));
            QFile file(seedFile);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(seed.toUtf8());
            file.close();
            // Appended after the row's own arguments, because the path of the temporary seed file
            // is known only now.
            arguments << QStringLiteral("--seed") << seedFile;
        }
        // Without --data the program makes its own folder under TMPDIR; a refused start must leave none there.
        QTemporaryDir temp;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Points the child to an empty folder of its own, so anything found there afterwards was
        // left by the program.
        environment.insert(QStringLiteral("TMPDIR"), temp.path());
        QProcess process;
        process.setProcessEnvironment(environment);
        process.start(program(), arguments);
        // If the program accepted the arguments, it would go on serving and this wait would run
        // out.
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitCode(), exitCode);
        // Scripts read the first line of standard output as the address, so an error message must
        // not appear there.
        QVERIFY(process.readAllStandardOutput().isEmpty());
        // Hidden entries are listed as well, so a leftover folder whose name starts with a dot is
        // also found.
        QCOMPARE(QDir(temp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    }
};

// Gives this file a main of its own with a QCoreApplication, so it builds as a separate executable
// and is not among the suites that test_main.cpp runs.
QTEST_GUILESS_MAIN(TestProgram)
#include "test_program.moc"
