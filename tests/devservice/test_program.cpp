// The ondrel-devservice program as scripts use it: first line is the base address, SIGTERM stops it cleanly.
#include "http_client.h"
#include "test_support.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace ondrel::dev::testing;

class TestProgram final : public QObject
{
    Q_OBJECT

    static QString program() { return QString::fromUtf8(ONDREL_DEVSERVICE_PROGRAM); }

    static QString firstLine(QProcess &process)
    {
        while (!process.canReadLine())
            if (!process.waitForReadyRead(10000)) return {};
        return QString::fromUtf8(process.readLine()).trimmed();
    }

private Q_SLOTS:
    void servesOnAFreePortAndStopsOnTerm_data()
    {
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<QString>("minimumVersion");
        QTest::newRow("defaults") << QStringList() << QStringLiteral("1.5.0");
        QTest::newRow("minimum version") << QStringList{QStringLiteral("--min-version"), QStringLiteral("3.1.4")}
                                         << QStringLiteral("3.1.4");
    }

    void servesOnAFreePortAndStopsOnTerm()
    {
        QFETCH(QStringList, extra);
        QFETCH(QString, minimumVersion);
        QTemporaryDir data;
        QProcess process;
        process.start(program(), QStringList{QStringLiteral("serve"), QStringLiteral("--port"), QStringLiteral("0"),
                                             QStringLiteral("--data"), data.path()} +
                                     extra);
        QVERIFY(process.waitForStarted());
        const QString address = firstLine(process);
        static const QRegularExpression shape(QStringLiteral("^http://127\\.0\\.0\\.1:(\\d+)/ondrel$"));
        const auto match = shape.match(address);
        QVERIFY2(match.hasMatch(), qPrintable(address));
        QVERIFY(match.captured(1).toInt() > 0);

        const HttpClient client(address.toStdString());
        const HttpResult version = client.get("/api/auth/uploader-version");
        QCOMPARE(version.status, 200);
        QCOMPARE(q(version.json()["minimum_version"].get<std::string>()), minimumVersion);

        process.terminate();
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        const QString rest = QString::fromUtf8(process.readAllStandardOutput());
        QVERIFY(rest.contains(QStringLiteral("collector")) && rest.contains(QStringLiteral("ondrel-demo")));
    }

    void refusesBadArguments_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("no command") << QStringList() << 2;
        QTest::newRow("unknown flag") << QStringList{QStringLiteral("serve"), QStringLiteral("--colour"),
                                                     QStringLiteral("x")}
                                      << 2;
        QTest::newRow("bad port") << QStringList{QStringLiteral("serve"), QStringLiteral("--port"),
                                                 QStringLiteral("99999")}
                                  << 2;
        QTest::newRow("bad version") << QStringList{QStringLiteral("serve"), QStringLiteral("--min-version"),
                                                    QStringLiteral("1.2")}
                                     << 1;
        QTest::newRow("missing seed") << QStringList{QStringLiteral("serve"), QStringLiteral("--seed"),
                                                     QStringLiteral("/nonexistent/seed.json")}
                                      << 1;
    }

    void refusesBadArguments()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QProcess process;
        process.start(program(), arguments);
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitCode(), exitCode);
        QVERIFY(process.readAllStandardOutput().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestProgram)
#include "test_program.moc"
