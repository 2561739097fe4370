#include "instance_channel.h"
#include "instance_message.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtConcurrent>

#include <chrono>

using namespace ondrel;

namespace {

QByteArray line(const char *text)
{
    return QByteArray(text);
}

// A name no other test (or running program) uses: derived from a lock path in a fresh folder.
QString freshName(const QTemporaryDir &dir)
{
    return instanceChannelName(dir.filePath(QStringLiteral("profile.lock")));
}

// The second start's side, on a thread of its own, since it blocks while this thread's server answers.
QFuture<bool> sendInBackground(const QString &name, const QStringList &paths)
{
    return QtConcurrent::run([name, paths] { return sendOpenRequest(name, paths, std::chrono::seconds(20)); });
}

// A client of our own: writes what it is given and collects what comes back until the server closes.
struct RawClient
{
    explicit RawClient(const QString &name)
    {
        socket.connectToServer(name);
        connected = socket.waitForConnected(20000);
    }
    bool closedByServer()
    {
        if (!QTest::qWaitFor([this] { return socket.state() == QLocalSocket::UnconnectedState; }, 20000)) return false;
        answer += socket.readAll();
        return true;
    }

    QLocalSocket socket;
    bool connected = false;
    QByteArray answer;
};

} // namespace

// The message a second start sends, the server of the running program and a client against it, in this process.
class InstanceChannelTest final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void decode_data()
    {
        QTest::addColumn<QByteArray>("received");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QStringList>("paths");

        const QStringList one{QStringLiteral("/data/session 1")};
        QTest::newRow("one folder") << line(R"({"version":1,"paths":["/data/session 1"]})") << true << one;
        QTest::newRow("several, unicode and escapes")
            << line("{\"version\":1,\"paths\":[\"/数据/采集\",\"/a\\nb\",\"/q\\\"uote\"]}") << true
            << QStringList{QStringLiteral("/数据/采集"), QStringLiteral("/a\nb"), QStringLiteral("/q\"uote")};
        QTest::newRow("members in another order, unknown ones passed over")
            << line(R"({"from":"later","paths":["/data/session 1"],"version":1})") << true << one;
        QTest::newRow("empty line") << QByteArray() << false << QStringList();
        QTest::newRow("no paths") << line(R"({"version":1,"paths":[]})") << false << QStringList();
        QTest::newRow("paths missing") << line(R"({"version":1})") << false << QStringList();
        QTest::newRow("wrong version") << line(R"({"version":2,"paths":["/data"]})") << false << QStringList();
        QTest::newRow("version as text") << line(R"({"version":"1","paths":["/data"]})") << false << QStringList();
        QTest::newRow("version missing") << line(R"({"paths":["/data"]})") << false << QStringList();
        QTest::newRow("not JSON") << line("open /data") << false << QStringList();
        QTest::newRow("JSON followed by more")
            << line(R"({"version":1,"paths":["/data"]} x)") << false << QStringList();
        QTest::newRow("not an object") << line(R"(["/data"])") << false << QStringList();
        QTest::newRow("relative path") << line(R"({"version":1,"paths":["/data","session"]})") << false
                                       << QStringList();
        QTest::newRow("empty path") << line(R"({"version":1,"paths":[""]})") << false << QStringList();
        QTest::newRow("path not text") << line(R"({"version":1,"paths":[7]})") << false << QStringList();
        QTest::newRow("NUL in a path") << line(R"({"version":1,"paths":["/data\u0000/x"]})") << false << QStringList();
        QTest::newRow("a resource of the program")
            << line(R"({"version":1,"paths":[":/ondrel"]})") << false << QStringList();
        QTest::newRow("not UTF-8") << QByteArray("{\"version\":1,\"paths\":[\"/\xff\"]}") << false << QStringList();

        // The size limit counts the line end the sender adds.
        const QByteArray head = "{\"version\":1,\"paths\":[\"/";
        const QByteArray tail = "\"]}";
        const qsizetype fill = maxOpenRequestBytes - 1 - head.size() - tail.size();
        QTest::newRow("longest") << head + QByteArray(fill, 'a') + tail << true
                                 << QStringList{QStringLiteral("/") + QString(fill, u'a')};
        QTest::newRow("one byte too long") << head + QByteArray(fill + 1, 'a') + tail << false << QStringList();
    }

    void decode()
    {
        QFETCH(QByteArray, received);
        QFETCH(bool, accepted);
        QFETCH(QStringList, paths);
        const std::optional<QStringList> decoded = decodeOpenRequest(received);
        QCOMPARE(decoded.has_value(), accepted);
        if (accepted) QCOMPARE(*decoded, paths);
    }

    // What the sender writes is one line that the receiver reads back as it was; what it could not say it refuses.
    void encode()
    {
        const QStringList paths{QStringLiteral("/数据/采集 01"), QStringLiteral("/line\nbreak"),
                                QStringLiteral("/q\"uote\\")};
        const std::optional<QByteArray> encoded = encodeOpenRequest(paths);
        QVERIFY(encoded);
        QVERIFY(encoded->endsWith('\n'));
        QCOMPARE(encoded->count('\n'), 1);
        QCOMPARE(decodeOpenRequest(encoded->chopped(1)), std::optional<QStringList>(paths));

        QVERIFY(!encodeOpenRequest({}));
        QVERIFY(!encodeOpenRequest({QStringLiteral("/data"), QStringLiteral("relative")}));
        QVERIFY(!encodeOpenRequest({QStringLiteral("/") + QString(maxOpenRequestBytes, u'a')}));
    }

    // One name per profile, the same every time it is asked for; on Unix inside the user's runtime folder.
    void namePerProfile()
    {
        const QString user = instanceChannelName(QStringLiteral("/home/u/.local/share/Ondrel/profile.lock"));
        QCOMPARE(instanceChannelName(QStringLiteral("/home/u/.local/share/Ondrel/profile.lock")), user);
        QVERIFY(instanceChannelName(QStringLiteral("/home/u/.local/share/Ondrel/services/x/profile.lock")) != user);
#ifndef Q_OS_WIN
        QVERIFY2(QFileInfo(user).isAbsolute(), qPrintable(user));
#endif
    }

    // A request travels, is answered, and the server reports its paths; nobody listening is a refusal.
    void roundTrip()
    {
        const QTemporaryDir dir;
        const QString name = freshName(dir);
        const QStringList paths{dir.filePath(QStringLiteral("session")), QStringLiteral("/其他/目录")};
        QVERIFY(!sendOpenRequest(name, paths, std::chrono::seconds(2)));

        InstanceChannelServer server;
        QSignalSpy requested(&server, &InstanceChannelServer::openRequested);
        QVERIFY2(server.listen(name), qPrintable(server.errorString()));
        const QFuture<bool> sent = sendInBackground(name, paths);
        QTRY_VERIFY_WITH_TIMEOUT(sent.isFinished(), 20000);
        QVERIFY(sent.result());
        QCOMPARE(requested.count(), 1);
        QCOMPARE(requested.at(0).at(0).toStringList(), paths);

        // Paths that make no request are not sent at all.
        QVERIFY(!sendOpenRequest(name, {QStringLiteral("relative")}, std::chrono::seconds(2)));
        QCOMPARE(requested.count(), 1);
    }

    // What is not a request is cut off without an answer and without a report; a client that says nothing holds up
    // nobody, and is cut off in the end.
    void badClientsAreCutOff_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::newRow("not JSON") << QByteArray("hello\n");
        QTest::newRow("relative path") << QByteArray(R"({"version":1,"paths":["session"]})"
                                                     "\n");
        QTest::newRow("too long without a line end") << QByteArray(maxOpenRequestBytes + 10, '{');
        QTest::newRow("nothing") << QByteArray();
    }

    void badClientsAreCutOff()
    {
        QFETCH(QByteArray, sent);
        const QTemporaryDir dir;
        const QString name = freshName(dir);
        InstanceChannelServer server;
        QSignalSpy requested(&server, &InstanceChannelServer::openRequested);
        QVERIFY(server.listen(name));

        RawClient bad(name);
        QVERIFY(bad.connected);
        bad.socket.write(sent);
        bad.socket.flush();
        const QStringList paths{dir.path()};
        const QFuture<bool> good = sendInBackground(name, paths);
        QTRY_VERIFY_WITH_TIMEOUT(good.isFinished(), 20000);
        QVERIFY(good.result());
        QCOMPARE(requested.count(), 1);
        QCOMPARE(requested.at(0).at(0).toStringList(), paths);

        QVERIFY(bad.closedByServer());
        QCOMPARE(bad.answer, QByteArray());
        QCOMPARE(requested.count(), 1);
    }

#ifndef Q_OS_WIN
    // A holder that crashed leaves its socket file behind; the next holder of the lock takes the name over.
    void leftoverSocketIsReplaced()
    {
        const QTemporaryDir dir;
        const QString name = freshName(dir);
        QFile leftover(name);
        QVERIFY(leftover.open(QIODevice::WriteOnly));
        leftover.close();

        InstanceChannelServer server;
        QSignalSpy requested(&server, &InstanceChannelServer::openRequested);
        QVERIFY2(server.listen(name), qPrintable(server.errorString()));
        const QFuture<bool> sent = sendInBackground(name, {dir.path()});
        QTRY_VERIFY_WITH_TIMEOUT(sent.isFinished(), 20000);
        QVERIFY(sent.result());
        QCOMPARE(requested.count(), 1);
    }
#endif
};

int runInstanceChannelTest(int argc, char **argv)
{
    InstanceChannelTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_instance_channel.moc"
