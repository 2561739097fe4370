#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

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

        QTest::newRow("version") << QStringList{QStringLiteral("--version")} << 0
                                 << QStringLiteral("ondrel_uploader 1.5.4");
        QTest::newRow("other host refused")
            << QStringList{QStringLiteral("--service"), QStringLiteral("http://example.com/ondrel")} << 2
            << QStringLiteral("kelvane_only");
        QTest::newRow("not an address") << QStringList{QStringLiteral("--service"), QStringLiteral("no address")} << 2
                                        << QStringLiteral("invalid_server");
        QTest::newRow("loopback with credentials")
            << QStringList{QStringLiteral("--service"), QStringLiteral("http://user@127.0.0.1:9/ondrel")} << 2
            << QStringLiteral("invalid_server");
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
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), home.path());
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        program.setProcessEnvironment(environment);
        program.start(QStringLiteral(ONDREL_UPLOADER_PATH), arguments);
        QVERIFY(program.waitForFinished(30000));
        const QString printed =
            QString::fromUtf8(program.readAllStandardOutput()) + QString::fromUtf8(program.readAllStandardError());
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), exitCode);
        QVERIFY2(printed.contains(output), qPrintable(printed));
    }
};

int runProgramTest(int argc, char **argv)
{
    ProgramTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_program.moc"
