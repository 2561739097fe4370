#include "core/app_version.h"

#include "support/interrupt.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

namespace {

// A home of the test's own, so no run touches the user's profile, and no screen needed.
QProcessEnvironment throwAwayEnvironment(const QTemporaryDir &home)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return environment;
}

// The program on a throw-away profile, drawn offscreen.
class Program final
{
public:
    explicit Program(const QTemporaryDir &home) { process.setProcessEnvironment(throwAwayEnvironment(home)); }
    ~Program()
    {
        if (process.state() == QProcess::NotRunning) return;
        process.kill();
        process.waitForFinished();
    }

    // On the closed loopback service, which gives the program a profile of its own, with these further arguments.
    void start(const QStringList &more = {})
    {
        process.start(QStringLiteral(ONDREL_UPLOADER_PATH),
                      QStringList{QStringLiteral("--service"), QStringLiteral("http://127.0.0.1:9/ondrel")} + more);
    }
    // Standard error so far.
    QString errors()
    {
        written += QString::fromUtf8(process.readAllStandardError());
        return written;
    }

    QProcess process;

private:
    QString written;
};

// The profile of a run on the closed loopback service the programs here are started with; the user's own profile
// is the folder above.
QString profileFolder(const QTemporaryDir &home)
{
    return home.filePath(QStringLiteral("data/Ondrel/ondrel_uploader/services/http_127.0.0.1_9_ondrel"));
}

qint64 lockHolder(const QTemporaryDir &home)
{
    QLockFile lock(QDir(profileFolder(home)).filePath(QStringLiteral("profile.lock")));
    qint64 pid = 0;
    QString host;
    QString application;
    return lock.getLockInfo(&pid, &host, &application) ? pid : 0;
}

} // namespace

// The desktop program's command line: its metadata, and a service address that must be a loopback one before
// anything starts (nothing is sent anywhere else).
class ProgramTest final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void commandLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("output"); // expected in standard output or standard error

        // The reason follows the kind of refusal, and the system's code stands after it.
        const QString otherHost = QStringLiteral("nor a loopback address (127.0.0.1, [::1], localhost) (kelvane_only)");
        const QString notAddress = QStringLiteral("not an http or https address (a user name or password is not "
                                                  "allowed) (invalid_server)");
        QTest::newRow("other host refused")
            << QStringList{QStringLiteral("--service"), QStringLiteral("http://example.com/ondrel")} << 2 << otherHost;
        QTest::newRow("not an address") << QStringList{QStringLiteral("--service"), QStringLiteral("no address")} << 2
                                        << notAddress;
        QTest::newRow("loopback with credentials")
            << QStringList{QStringLiteral("--service"), QStringLiteral("http://user@127.0.0.1:9/ondrel")} << 2
            << notAddress;
        QTest::newRow("service without its value")
            << QStringList{QStringLiteral("--service")} << 2 << QStringLiteral("--service");
        QTest::newRow("unknown arguments are passed over")
            << QStringList{QStringLiteral("--something-else"), QStringLiteral("--version")} << 0
            << QStringLiteral("1.5.4");
    }

    void commandLine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, output);

        const QTemporaryDir home;
        QProcess program;
        program.setProcessEnvironment(throwAwayEnvironment(home));
        program.start(QStringLiteral(ONDREL_UPLOADER_PATH), arguments);
        QVERIFY(program.waitForFinished(30000));
        const QString printed =
            QString::fromUtf8(program.readAllStandardOutput()) + QString::fromUtf8(program.readAllStandardError());
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), exitCode);
        QVERIFY2(printed.contains(output), qPrintable(printed));
    }

    // Both programs name the version and the commit they were built from.
    void versionLine_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("name");
        QTest::newRow("desktop program") << QStringLiteral(ONDREL_UPLOADER_PATH) << QStringLiteral("ondrel_uploader");
        QTest::newRow("command line") << QStringLiteral(ONDREL_CLI_PATH) << QStringLiteral("ondrel");
    }

    void versionLine()
    {
        QFETCH(QString, program);
        QFETCH(QString, name);
        const QTemporaryDir home;
        QProcess process;
        process.setProcessEnvironment(throwAwayEnvironment(home));
        process.start(program, {QStringLiteral("--version")});
        QVERIFY(process.waitForFinished(30000));
        QCOMPARE(process.exitCode(), 0);
        const QString commit = ondrel::buildCommit();
        QVERIFY2(!commit.isEmpty() && !commit.contains(u' '), qPrintable(commit));
        QCOMPARE(QString::fromUtf8(process.readAllStandardOutput()),
                 name + QStringLiteral(" 1.5.4 (") + commit + QStringLiteral(")\n"));
    }

    // A store that does not parse: the failure screen stays up with its retry, the line naming the cause is on
    // standard error, and the file is left as it was for whoever looks into it.
    void corruptStoreFailsStartupWithoutTouchingIt()
    {
#ifdef _WIN32
        QSKIP("The profile lives under the Windows user's AppData, which the HOME of the test's throw-away environment "
              "does not move");
#endif
        const QTemporaryDir home;
        QVERIFY(QDir().mkpath(profileFolder(home)));
        const QString path = QDir(profileFolder(home)).filePath(QStringLiteral("preferences.json"));
        const QByteArray corrupt = "{\"zh\": false, \"jobs\": \"[";
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(corrupt);
        file.close();

        Program program(home);
        program.start();
        const QString line = QStringLiteral("Ondrel startup failed: preference store %1 is corrupt\n").arg(path);
        QTRY_VERIFY2_WITH_TIMEOUT(program.errors().contains(line), qPrintable(program.errors()), 30000);
        QCOMPARE(program.process.state(), QProcess::Running);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), corrupt);
    }

    // A run on a development service keeps a profile of its own: the user's stored queue is neither archived nor
    // rewritten by it.
    void serviceRunLeavesTheUsersProfileAlone()
    {
#ifdef _WIN32
        QSKIP("The profile lives under the Windows user's AppData, which the HOME of the test's throw-away environment "
              "does not move");
#endif
        const QTemporaryDir home;
        const QString userFolder = home.filePath(QStringLiteral("data/Ondrel/ondrel_uploader"));
        QVERIFY(QDir().mkpath(userFolder));
        const QByteArray userStore = R"({"username":"alice","zh":false,"jobs":"[]"})";
        QFile user(QDir(userFolder).filePath(QStringLiteral("preferences.json")));
        QVERIFY(user.open(QIODevice::WriteOnly));
        user.write(userStore);
        user.close();

        Program program(home);
        program.start();
        const QString own = QDir(profileFolder(home)).filePath(QStringLiteral("preferences.json"));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(own), 30000);
        QVERIFY(user.open(QIODevice::ReadOnly));
        QCOMPARE(user.readAll(), userStore);
        QFile ownStore(own);
        QVERIFY(ownStore.open(QIODevice::ReadOnly));
        QVERIFY(!ownStore.readAll().contains("alice"));
    }

    // A second start on the same profile says why it stops; once the first has crashed, the next start runs.
    void secondInstanceRefusedUntilFirstIsGone()
    {
#ifdef _WIN32
        QSKIP("The profile lives under the Windows user's AppData, which the HOME of the test's throw-away environment "
              "does not move");
#endif
        const QTemporaryDir home;
        Program first(home);
        first.start();
        QTRY_COMPARE_WITH_TIMEOUT(lockHolder(home), first.process.processId(), 30000);

        Program second(home);
        second.start();
        QTRY_VERIFY2_WITH_TIMEOUT(second.errors().contains(QStringLiteral("Ondrel Upload is already running.")),
                                  qPrintable(second.errors()), 30000);
        QVERIFY(second.errors().contains(QStringLiteral("Ondrel 上传已在运行。")));
        QCOMPARE(lockHolder(home), first.process.processId());

        first.process.kill();
        QVERIFY(first.process.waitForFinished(30000));
        Program next(home);
        next.start();
        QTRY_COMPARE_WITH_TIMEOUT(lockHolder(home), next.process.processId(), 30000);
        QVERIFY2(!next.errors().contains(QStringLiteral("already running")), qPrintable(next.errors()));
    }

    // The command line works on the desktop program's profile: while the window runs, it is refused.
    void commandLineSharesTheDesktopProfile()
    {
#ifdef _WIN32
        QSKIP("The profile lives under the Windows user's AppData, which the HOME of the test's throw-away environment "
              "does not move");
#endif
        const QTemporaryDir home;
        Program desktop(home);
        desktop.start();
        QTRY_COMPARE_WITH_TIMEOUT(lockHolder(home), desktop.process.processId(), 30000);

        QProcess cli;
        cli.setProcessEnvironment(desktop.process.processEnvironment());
        cli.start(QStringLiteral(ONDREL_CLI_PATH),
                  {QStringLiteral("queue"), QStringLiteral("--service"), QStringLiteral("http://127.0.0.1:9/ondrel")});
        QVERIFY(cli.waitForFinished(30000));
        const QString errors = QString::fromUtf8(cli.readAllStandardError());
        QCOMPARE(cli.exitCode(), 2);
        QVERIFY2(errors.contains(QStringLiteral("is using this profile")), qPrintable(errors));
    }

    // A second start that names a folder hands it to the program already running on the profile (which opens it
    // in its window) and ends at once, successfully; a relative folder is taken from where it was started.
    void secondStartWithFolderHandsItOver_data()
    {
        QTest::addColumn<bool>("relative");
        QTest::newRow("absolute") << false;
        QTest::newRow("relative") << true;
    }

    void secondStartWithFolderHandsItOver()
    {
#ifdef _WIN32

        QSKIP("The profile lives under the Windows user's AppData, which the HOME of the test's throw-away environment "
              "does not move");
#endif
        QFETCH(bool, relative);
        const QTemporaryDir home;
        QVERIFY(QDir(home.path()).mkpath(QStringLiteral("captures/session 1")));
        Program first(home);
        first.start();
        QTRY_COMPARE_WITH_TIMEOUT(lockHolder(home), first.process.processId(), 30000);

        Program second(home);
        second.process.setWorkingDirectory(home.filePath(QStringLiteral("captures")));
        second.start({relative ? QStringLiteral("session 1") : home.filePath(QStringLiteral("captures/session 1"))});
        QVERIFY2(second.process.waitForFinished(30000), qPrintable(second.errors()));
        QCOMPARE(second.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.process.exitCode(), 0);
        QVERIFY2(!second.errors().contains(QStringLiteral("already running")), qPrintable(second.errors()));
        QCOMPARE(first.process.state(), QProcess::Running);
        QCOMPARE(lockHolder(home), first.process.processId());
    }

    void stopSignalsCloseTheProgramInOrder_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("SIGTERM") << SIGTERM;
        QTest::newRow("SIGINT") << SIGINT;
    }

    // A signal closes the window as the user would: the shutdown runs, the profile is given back and the log says
    // the program stopped, which it writes only after the last save.
    void stopSignalsCloseTheProgramInOrder()
    {
        QFETCH(int, signalNumber);
#ifdef _WIN32
        QSKIP("A Windows desktop program is closed through its window, not by console events");
#endif
        const QTemporaryDir home;
        Program program(home);
        program.start();
        QFile log(QDir(profileFolder(home)).filePath(QStringLiteral("logs/ondrel_uploader.log")));
        // The log starts after the signals are taken over.
        QTRY_VERIFY_WITH_TIMEOUT(log.exists() && log.size() > 0, 30000);

        QVERIFY(ondrel::testing::interrupt(program.process, signalNumber));
        QVERIFY2(program.process.waitForFinished(30000), qPrintable(program.errors()));
        QCOMPARE(program.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.process.exitCode(), 0);
        QCOMPARE(lockHolder(home), 0);
        QVERIFY(log.open(QIODevice::ReadOnly));
        QVERIFY2(log.readAll().contains("ondrel_uploader stopped"), qPrintable(program.errors()));
    }

    // A holder that does not take folders (here a bare lock holder, as an older client or the command line would
    // be) leaves the second start to say that the profile is taken, folder or not.
    void secondStartWithFolderRefusedWhenNobodyAnswers()
    {
#ifdef _WIN32
        QSKIP("The profile lives under the Windows user's AppData, which the HOME of the test's throw-away environment "
              "does not move");
#endif
        const QTemporaryDir home;
        QProcess holder;
        holder.start(QCoreApplication::applicationFilePath(),
                     {QStringLiteral("--hold-profile-lock"),
                      QDir(profileFolder(home)).filePath(QStringLiteral("profile.lock"))});
        QVERIFY(holder.waitForReadyRead(20000));
        QCOMPARE(holder.readAllStandardOutput().trimmed(), QByteArray("locked"));

        Program second(home);
        second.start({home.path()});
        QTRY_VERIFY2_WITH_TIMEOUT(second.errors().contains(QStringLiteral("Ondrel Upload is already running.")),
                                  qPrintable(second.errors()), 30000);
        holder.kill();
        holder.waitForFinished();
    }
};

int runProgramTest(int argc, char **argv)
{
    ProgramTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_program.moc"
