// The diagnostic log: its lines, what it hides, its rotation, a folder it cannot write, many threads at once, the
// handler it stands in front of, and one real upload that fails against the development service.
#include "core/app_version.h"
#include "core/diagnostic_log.h"
#include "core/prefs.h"
#include "core/secrets.h"
#include "core/state.h"
#include "devservice/service_fixture.h"
#include "support/capture_job.h"
#include "support/coro_wait.h"

#include <QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace ondrel;
using ondrel::testing::await;

namespace {

namespace devt = ondrel::dev::testing;
using Json = nlohmann::ordered_json;

struct Received
{
    QtMsgType type = QtDebugMsg;
    QString category;
    QString text;
};

// What reached the handler installed before the log. A message handler is a plain function, so its record lives
// here; each test starts it empty.
class Inbox final
{
public:
    // Built on first use; C++ makes that safe even when several threads log at once.
    static Inbox &instance()
    {
        static Inbox inbox;
        return inbox;
    }
    void add(Received message)
    {
        const std::lock_guard lock(mutex);
        messages.push_back(std::move(message));
    }
    // Hands the messages over and empties the record under one lock, so a message added by another
    // thread meanwhile is neither lost nor returned twice.
    std::vector<Received> take()
    {
        const std::lock_guard lock(mutex);
        return std::exchange(messages, {});
    }

private:
    std::mutex mutex;
    std::vector<Received> messages;
};

// Passes nothing on to an earlier handler, so a message ends here. The category may be a null
// pointer in the context and is then kept as an empty string.
void recordMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    Inbox::instance().add(Received{type, QString::fromLatin1(context.category ? context.category : ""), text});
}

// After the UTC time with milliseconds come three captures: level letter, category and text. For a
// line ending in "W ondrel.upload: still told" they are "W", "ondrel.upload" and "still told".
const QRegularExpression linePattern(
    QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z ([DIWEF]) ([A-Za-z0-9_.]+): (.*)$"));

// A file that cannot be opened gives no lines. The break that ends the last line leaves an empty
// piece after the split, which is dropped, so "a\nb\n" counts as two lines; an empty line in the
// middle stays and would fail the pattern.
QStringList linesOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return lines;
}

// A missing file and an empty one look the same here, so a caller that cares has to test for
// existence as well.
QString textOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// "I ondrel.upload: text" for a line of the file: the part a test can know in advance.
QString withoutTime(const QString &line)
{
    const QRegularExpressionMatch match = linePattern.match(line);
    // Keeps the odd line's text behind a marker, so a failed comparison shows what was in the
    // file.
    if (!match.hasMatch()) return QStringLiteral("(not a log line) ") + line;
    return match.captured(1) + u' ' + match.captured(2) + QStringLiteral(": ") + match.captured(3);
}

// The numbers of the "message N" lines of a file.
std::vector<int> messageNumbers(const QStringList &lines)
{
    // Lines without such a number, like the start and stop lines, are passed over, so the result
    // holds only the test's own messages in file order.
    static const QRegularExpression numbered(QStringLiteral(": message (\\d+) "));
    std::vector<int> numbers;
    for (const QString &line : lines) {
        const QRegularExpressionMatch match = numbered.match(line);
        if (match.hasMatch()) numbers.push_back(match.captured(1).toInt());
    }
    return numbers;
}

} // namespace

// Each test has its own profile folder and has recordMessage() installed before it creates a log,
// which makes Inbox the earlier handler that the log stands in front of. The logs live in inner
// blocks: the stop line is written and the earlier handler put back when the log is destroyed, so
// checks of the finished file come after the block.
class DiagnosticLogTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> profile;
    // The handler that was active before the test, given back by cleanup().
    QtMessageHandler testHandler = nullptr;

    QString logPath() const
    {
        return QDir(DiagnosticLog::folderIn(profile->path())).filePath(DiagnosticLog::currentFileName());
    }
    QString oldLogPath() const
    {
        return QDir(DiagnosticLog::folderIn(profile->path())).filePath(DiagnosticLog::previousFileName());
    }

private Q_SLOTS:
    void init()
    {
        profile = std::make_unique<QTemporaryDir>();
        QVERIFY(profile->isValid());
        // Messages that the test before left untaken would otherwise count in this one.
        Inbox::instance().take();
        testHandler = qInstallMessageHandler(recordMessage);
    }

    void cleanup()
    {
        // Qt Test calls cleanup() after a failed test too, so the handler is given back even when
        // a check returned early.
        qInstallMessageHandler(testHandler);
        profile.reset();
    }

    void redaction_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("logged");
        // A row whose text has to come back unchanged; these rows guard against hiding too much.
        const auto same = [](const char *name, const QString &text) { QTest::newRow(name) << text << text; };
        same("nothing to hide", QStringLiteral("job 17 completed: 1048576 bytes in 2.5 s"));
        same("the service's own text", QStringLiteral("服务暂时不可用（模拟故障 403）"));
        same("address without a query", QStringLiteral("GET https://svc.example/ondrel/api/collect/uploads/7 failed"));
        same("words about secrets", QStringLiteral("Password must be 6–72 characters; secret rotation done"));
        // The counterpart of the "Base64 key" row: also a long run of characters, but with no key
        // word before it, so it stays.
        same("a digest after no key word",
             QStringLiteral("sha256 3f79bb7b435b05321651daefd374cdc681dc06faa65e374e38337b88ca046dea differs"));
        // Here "key" only ends a file's name, so the path after it has to stay readable.
        same("a path after a key file's name",
             QStringLiteral("cannot read batch.key /home/collector/captures/ST2A0001_20240501_session_0001/x"));
        same("empty", QString());
        // The path stays, so the log still tells which part failed, while the whole query goes,
        // the expiry time included.
        QTest::newRow("presigned part address")
            << QStringLiteral("PUT http://127.0.0.1:40123/objects/3/7/1?expires=1767225600&signature=9f8e7d6c failed")
            << QStringLiteral("PUT http://127.0.0.1:40123/objects/3/7/1?[redacted] failed");
        // Two places in one address are hidden, and the host, the path and the closing quote
        // survive.
        QTest::newRow("user and query of a quoted address")
            << QStringLiteral("opening \"https://user:pw@host.example/a?b=c\"")
            << QStringLiteral("opening \"https://[redacted]@host.example/a?[redacted]\"");
        QTest::newRow("bearer token") << QStringLiteral("refused: Bearer eyJhbGciOiJIUzI1NiJ9.e30.abc-def_ghi=")
                                      << QStringLiteral("refused: Bearer [redacted]");
        // After the header's name the scheme goes as well: "Bearer tok123" becomes a single mark,
        // while the word that follows it is kept.
        QTest::newRow("Authorization header") << QStringLiteral("header Authorization: Bearer tok123 rejected")
                                              << QStringLiteral("header Authorization: [redacted] rejected");
        // The value contains a space, so it has to end at the closing quote and not at the first
        // blank; the quotes stay and the text is still JSON.
        QTest::newRow("Authorization in JSON") << QStringLiteral("{\"Authorization\": \"Basic dXNlcjpwYXNz\"}")
                                               << QStringLiteral("{\"Authorization\": \"[redacted]\"}");
        // The value ends at the ampersand, which leaves the next parameter readable.
        QTest::newRow("token parameter") << QStringLiteral("form access_token=abc123&state=ok sent")
                                         << QStringLiteral("form access_token=[redacted]&state=ok sent");
        QTest::newRow("token member") << QStringLiteral("{\"token\":\"q1w2e3\",\"user\":{}}")
                                      << QStringLiteral("{\"token\":\"[redacted]\",\"user\":{}}");
        // The "=" that pads the Base64 text belongs to the key and has to go with it.
        QTest::newRow("Base64 key") << QStringLiteral("content key: q83vEjRWeJCrze8SNFZ4kKs9KzlXUq2GhG5lM0tQ8Q8= bad")
                                    << QStringLiteral("content key: [redacted] bad");
        // "\n", "\r\n" and "\r" each become one separator, so the pair counts once; the break at
        // the very end leaves none.
        QTest::newRow("line breaks") << QStringLiteral("first line\nsecond line\r\nthird\rfourth\n")
                                     << QStringLiteral("first line | second line | third | fourth");
    }

    void redaction()
    {
        QFETCH(QString, message);
        QFETCH(QString, logged);
        QCOMPARE(redactForLog(message), logged);
    }

    // Each message a line of time, level and category; debug only where Qt's filter lets it through; the file gets
    // the redacted text and the handler before it the message as it was.
    void linesFollowQtsFilterAndHideSecrets()
    {
        const QString service = QStringLiteral("http://127.0.0.1:9/ondrel");
        // Created with only critical messages enabled, yet its info line is expected in the file:
        // the log switches info on even for a category that existed before it. Debug stays off
        // until setEnabled() below.
        QLoggingCategory testCategory("ondrel.test", QtCriticalMsg);
        const QString secretAddress = QStringLiteral("PUT http://127.0.0.1:9/objects/1/2/3?signature=f00d failed");
        {
            const DiagnosticLog log(profile->path(), service);
            QVERIFY(log.isWriting());
            QCOMPARE(log.filePath(), logPath());
            qCInfo(logUpload, "job 1 added");
            qCWarning(logSession, "sign-in failed (HTTP 401): %s", "账号或密码错误");
            qCCritical(logPreview, "broken");
            qCDebug(logUpload, "not enabled");
            qDebug("the catch-all category's debug");
            qInfo("the catch-all category's info");
            qCInfo(testCategory, "a category of the test");
            testCategory.setEnabled(QtDebugMsg, true);
            qCDebug(testCategory, "debug switched on");
            // noquote() keeps QDebug from putting quotes around the string, so the earlier
            // handler's copy can be compared with secretAddress directly.
            qCWarning(logUpload).noquote() << secretAddress;
        }
        const QStringList lines = linesOf(logPath());
        QVERIFY(!lines.isEmpty());
        for (const QString &line : lines)
            QVERIFY2(linePattern.match(line).hasMatch(), qPrintable(line));
        const QString start = withoutTime(lines.first());
        QVERIFY2(start.startsWith(QStringLiteral("I ondrel.log: ")), qPrintable(start));
        // The start line differs between machines and builds, so it is searched for its parts; the
        // exact comparison below begins with the second line.
        for (const QString &part : {clientVersion(), buildCommit(), QString::fromLatin1(qVersion()),
                                    QSysInfo::kernelVersion(), service, QDir::toNativeSeparators(profile->path())})
            QVERIFY2(start.contains(part), qPrintable(part + QStringLiteral(" not in: ") + start));

        QStringList rest;
        for (qsizetype i = 1; i < lines.size(); ++i)
            rest << withoutTime(lines[i]);
        // Comparing the whole list also catches lines that should be absent, here the two debug
        // messages sent before debug was switched on. The last entry is the stop line, written
        // when the log is destroyed at the end of the block.
        const QStringList expected{
            QStringLiteral("I ondrel.upload: job 1 added"),
            QStringLiteral("W ondrel.session: sign-in failed (HTTP 401): 账号或密码错误"),
            QStringLiteral("E ondrel.preview: broken"),
            QStringLiteral("I default: the catch-all category's info"),
            QStringLiteral("I ondrel.test: a category of the test"),
            QStringLiteral("D ondrel.test: debug switched on"),
            QStringLiteral("W ondrel.upload: PUT http://127.0.0.1:9/objects/1/2/3?[redacted] failed"),
            QStringLiteral("I ondrel.log: test_diagnostic_log stopped"),
        };
        QCOMPARE(rest, expected);
        const std::vector<Received> received = Inbox::instance().take();
        QVERIFY(!received.empty());
        // The signature is intact, so redaction touches only the file. That this message is the
        // last one also shows that the log's stop line is not passed to the earlier handler.
        QCOMPARE(received.back().text, secretAddress);
    }

    void rotation_data()
    {
        QTest::addColumn<bool>("earlierRunFilledTheFile");
        QTest::newRow("empty profile") << false;
        QTest::newRow("an earlier run left a full file") << true;
    }

    // At the cap the file becomes the one old file and a new one starts with the start line; older lines are gone.
    void rotation()
    {
        QFETCH(bool, earlierRunFilledTheFile);
        constexpr qint64 cap = 4096;
        // The line has 25 characters with its break, and 4096 / 25 gives 163 of them, or 4075
        // bytes. The 21 bytes left below the cap cannot take even the 24 characters of a time, so
        // the next line has to cause a rotation.
        const QString earlier = QStringLiteral("a line of an earlier run\n").repeated(cap / 25);
        if (earlierRunFilledTheFile) {
            QVERIFY(QDir().mkpath(DiagnosticLog::folderIn(profile->path())));
            QFile file(logPath());
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(earlier.toUtf8());
        }
        const QString padding(60, u'x');
        // A message line takes about 115 bytes, so 200 of them make some 23,000, more than five
        // times the cap. The file therefore rotates several times, and the two files together
        // cannot keep the first messages.
        constexpr int count = 200;
        bool sawFreshFile = false;
        {
            const DiagnosticLog log(profile->path(), QString(), cap);
            QVERIFY(log.isWriting());
            if (earlierRunFilledTheFile) {
                // The constructor alone has moved the full file aside, before any message: its
                // text is now the old file, and the current one holds just the start line.
                QCOMPARE(textOf(oldLogPath()), earlier);
                QCOMPARE(linesOf(logPath()).size(), 1);
            }
            for (int i = 0; i < count; ++i) {
                // An old file that still holds the earlier run's text does not count as a rotation
                // of this run, so the content is compared and not only the file's existence.
                // Looking before and after each message finds the very one that caused the first
                // rotation.
                const bool hadOld = QFileInfo::exists(oldLogPath()) && textOf(oldLogPath()) != earlier;
                qCInfo(logUpload, "message %d %s", i, qUtf8Printable(padding));
                if (!hadOld && QFileInfo::exists(oldLogPath()) && textOf(oldLogPath()) != earlier) {
                    // The first rotation of this run: the new file holds the start line and this message only.
                    const QStringList fresh = linesOf(logPath());
                    QCOMPARE(fresh.size(), 2);
                    QVERIFY2(fresh[0].contains(QStringLiteral("continued from ondrel_uploader.1.log")),
                             qPrintable(fresh[0]));
                    QCOMPARE(messageNumbers(fresh), std::vector<int>{i});
                    sawFreshFile = true;
                }
            }
        }
        QVERIFY(sawFreshFile);
        // Lists the whole folder, so a further file left behind by the repeated rotations would
        // fail here.
        QCOMPARE(QDir(DiagnosticLog::folderIn(profile->path())).entryList(QDir::Files, QDir::Name),
                 (QStringList{DiagnosticLog::previousFileName(), DiagnosticLog::currentFileName()}));
        QVERIFY(QFileInfo(logPath()).size() <= cap);
        QVERIFY(QFileInfo(oldLogPath()).size() <= cap);
        const QString old = textOf(oldLogPath());
        QVERIFY(!old.contains(QStringLiteral("earlier run")));
        QVERIFY(!old.contains(QStringLiteral("message 0 ")));
        const QStringList oldLines = linesOf(oldLogPath());
        const QStringList currentLines = linesOf(logPath());
        // The old file itself begins as a continuation, so there were at least two rotations and
        // the first old file has been replaced.
        QVERIFY2(oldLines.first().contains(QStringLiteral("continued from")), qPrintable(oldLines.first()));
        // The two files hold the last messages in order, each once.
        std::vector<int> numbers = messageNumbers(oldLines);
        const std::vector<int> current = messageNumbers(currentLines);
        numbers.insert(numbers.end(), current.begin(), current.end());
        QVERIFY(!numbers.empty());
        // Only the end is fixed, at 199; where the kept numbers begin depends on how many lines
        // fit into the two files.
        QCOMPARE(numbers.back(), count - 1);
        // The numbers have to run on across the border between the two files too, so a message
        // lost or repeated at a rotation shows as a gap or a step of zero.
        for (std::size_t i = 1; i < numbers.size(); ++i)
            QCOMPARE(numbers[i], numbers[i - 1] + 1);
    }

    void unwritable_data()
    {
        QTest::addColumn<QString>("obstacle");
        QTest::newRow("a file where the folder belongs") << QStringLiteral("file");
        QTest::newRow("read-only profile") << QStringLiteral("read-only");
        QTest::newRow("full disk") << QStringLiteral("full");
    }

    // The log gives up quietly; the messages still reach the handler before it, and it goes away cleanly.
    void unwritable()
    {
        QFETCH(QString, obstacle);
        const QString logs = DiagnosticLog::folderIn(profile->path());
        if (obstacle == QLatin1String("file")) {
            // Opening for writing creates an empty file under the folder's name, so the folder
            // cannot be made.
            QFile file(logs);
            QVERIFY(file.open(QIODevice::WriteOnly));
        } else if (obstacle == QLatin1String("read-only")) {
            QVERIFY(QFile::setPermissions(profile->path(), QFile::ReadOwner | QFile::ExeOwner));
            // Some users, such as root, may write whatever the permissions say. They are put back
            // before the skip, because QSKIP returns at once and would miss the reset further
            // down.
            if (QFileInfo(profile->path()).isWritable()) {
                QFile::setPermissions(profile->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
                QSKIP("permissions do not bind this user");
            }
        } else {
            // On Linux this device opens normally but refuses each write for lack of space, so the
            // failure comes with the writing and not with the opening. The link puts it where the
            // log expects its current file.
            if (!QFileInfo::exists(QStringLiteral("/dev/full"))) QSKIP("no /dev/full here");
            QVERIFY(QDir().mkpath(logs));
            QVERIFY(QFile::link(QStringLiteral("/dev/full"), QDir(logs).filePath(DiagnosticLog::currentFileName())));
        }
        {
            const DiagnosticLog log(profile->path(), QString());
            // Asked before and after a message: the log has to notice the obstacle with its own
            // start, and a later message must not bring it back to life.
            QVERIFY(!log.isWriting());
            qCWarning(logUpload, "still told");
            QVERIFY(!log.isWriting());
        }
        // Without write permission on the profile folder, QTemporaryDir could not remove what is
        // inside it during cleanup().
        QFile::setPermissions(profile->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // Qt may add its own complaint about the file; the message itself arrives once.
        const std::vector<Received> received = Inbox::instance().take();
        QCOMPARE(std::count_if(received.begin(), received.end(),
                               [](const Received &each) { return each.text == QLatin1String("still told"); }),
                 1);
        // qInstallMessageHandler() returns the handler it replaces, so installing the same one
        // again reads which was active. The log has to put it back even when it could not write.
        QVERIFY(qInstallMessageHandler(recordMessage) == &recordMessage);
    }

    // Lines of many threads never mix; a message of several lines stays one line.
    void manyThreadsWriteWholeLines()
    {
        constexpr int threads = 8;
        constexpr int perThread = 300;
        {
            const DiagnosticLog log(profile->path(), QString());
            // Declared after the log and so destroyed before it: a jthread joins in its
            // destructor, which means that all messages have been sent before the log closes its
            // file.
            std::vector<std::jthread> writers;
            for (int t = 0; t < threads; ++t) {
                writers.emplace_back([t] {
                    for (int i = 0; i < perThread; ++i) {
                        // The tail's letter depends on the thread and its length on the message,
                        // so pieces of two lines run together would show. Message 53 of thread 2
                        // ends in "ccc", as 53 % 50 is 3.
                        const QString tail(i % 50, QChar(u'a' + t));
                        if (i % 7 == 0)
                            qCInfo(logUpload, "thread %d message %d first\nsecond %s", t, i, qUtf8Printable(tail));
                        else
                            qCWarning(logUpload, "thread %d message %d %s", t, i, qUtf8Printable(tail));
                    }
                });
            }
        }
        const QStringList lines = linesOf(logPath());
        // One start line, 8 * 300 = 2400 messages and one stop line make 2402.
        QCOMPARE(lines.size(), 1 + threads * perThread + 1);
        // The third group is the trace of a message sent as two lines, joined by the log's
        // separator.
        static const QRegularExpression message(
            QStringLiteral("^[IW] ondrel\\.upload: thread (\\d) message (\\d+) (first \\| second )?([a-h]*)$"));
        std::set<std::pair<int, int>> seen;
        // Leaves out the first and the last line, which are the log's own.
        for (qsizetype n = 1; n + 1 < lines.size(); ++n) {
            const QString line = withoutTime(lines[n]);
            const QRegularExpressionMatch match = message.match(line);
            QVERIFY2(match.hasMatch(), qPrintable(line));
            const int t = match.captured(1).toInt();
            const int i = match.captured(2).toInt();
            // Ties the form of the line to its number: message 14 must show the joined form
            // because 14 % 7 is 0, message 15 must not.
            QCOMPARE(match.hasCaptured(3), i % 7 == 0);
            QCOMPARE(match.captured(4), QString(i % 50, QChar(u'a' + t)));
            // emplace() reports false for a pair already there. Together with the line count, this
            // rules out that a repeated message hides a lost one.
            QVERIFY(seen.emplace(t, i).second);
        }
        // The earlier handler gets the 2400 messages without the start and stop lines.
        QCOMPARE(Inbox::instance().take().size(), std::size_t(threads * perThread));
    }

    // Every message reaches the handler installed before, from any thread; a second log stays off without looping;
    // afterwards the earlier handler and the quiet categories are back.
    void theEarlierHandlerGetsEveryMessageAndComesBack()
    {
        QTemporaryDir otherProfile;
        {
            const DiagnosticLog log(profile->path(), QString());
            qCInfo(logSession, "signed in (role collector)");
            qCWarning(logVersion, "version check failed: Connection refused; uploads wait");
            qCCritical(logExport, "critical");
            qWarning("a warning of no category");
            // Joined at once, so the thread's message arrives before the next one is sent and the
            // expected order is fixed.
            std::thread([] { qCInfo(logPreview, "from another thread"); }).join();
            {
                // Created while the first log is active, it neither writes nor makes a folder. Its
                // end must leave the first log in charge, which the message after this block
                // checks.
                const DiagnosticLog second(otherProfile.path(), QString());
                QVERIFY(!second.isWriting());
                qCInfo(logUpload, "while a second log stands by");
            }
            QVERIFY(!QFileInfo::exists(DiagnosticLog::folderIn(otherProfile.path())));
            qCInfo(logUpload, "after the second log");
        }
        // Missing from the expected list: once the log is gone, info of this category is off
        // again, while the plain warning after it still gets through.
        qCInfo(logUpload, "after the log: quiet again");
        qWarning("after the log");

        QVERIFY(qInstallMessageHandler(recordMessage) == &recordMessage);
        QVERIFY(!logUpload().isInfoEnabled());
        std::vector<std::pair<QString, QString>> received;
        for (const Received &each : Inbox::instance().take())
            received.emplace_back(each.category, each.text);
        const std::vector<std::pair<QString, QString>> expected{
            {QStringLiteral("ondrel.session"), QStringLiteral("signed in (role collector)")},
            {QStringLiteral("ondrel.version"),
             QStringLiteral("version check failed: Connection refused; uploads wait")},
            {QStringLiteral("ondrel.export"), QStringLiteral("critical")},
            {QStringLiteral("default"), QStringLiteral("a warning of no category")},
            {QStringLiteral("ondrel.preview"), QStringLiteral("from another thread")},
            {QStringLiteral("ondrel.upload"), QStringLiteral("while a second log stands by")},
            {QStringLiteral("ondrel.upload"), QStringLiteral("after the second log")},
            {QStringLiteral("default"), QStringLiteral("after the log")},
        };
        QCOMPARE(received, expected);
        const QStringList lines = linesOf(logPath());
        // The start line, the seven messages sent while the first log was alive, among them the
        // one sent beside the second log, and the stop line.
        QCOMPARE(lines.size(), 1 + 7 + 1);
        QVERIFY(withoutTime(lines[lines.size() - 2]).endsWith(QStringLiteral("after the second log")));
        QCOMPARE(withoutTime(lines.last()), QStringLiteral("I ondrel.log: test_diagnostic_log stopped"));
    }

    // A job that fails against the development service leaves its failure in the log with the text the user saw;
    // the retry and the completion follow; the session token and the presigned addresses' signatures never appear.
    void aFailedUploadIsLoggedWithoutSecrets()
    {
        dev::ServiceOptions options;
        options.partSize = 64 * 1024;
        options.passwordIterations = 1000;
        options.demoPassword = devt::demoPassword;
        devt::RunningService running(std::move(options));
        const QString base = QString::fromStdString(running.service().baseUrl());
        QTemporaryDir captures;
        // Declared outside the log's block because the checks of the finished file need them after
        // the state is gone.
        QString token;
        QString id;
        QString error;
        {
            const DiagnosticLog log(profile->path(), base);
            auto state = std::make_unique<AppState>(std::make_shared<MemoryPreferenceStore>(),
                                                    std::make_shared<MemorySecretStore>(), base);
            await(state->restore());
            // An empty optional stands for a login without an error text.
            QCOMPARE(await(state->login(QStringLiteral("collector"), QString::fromLatin1(devt::demoPassword))),
                     std::optional<QString>());
            token = state->token();
            QVERIFY(!token.isEmpty());
            // 300,000 bytes cut at 64 KiB make five parts, so a count of 1000 leaves plenty of
            // refusals for repeated tries until the job gives up.
            running.service().faults().apply(Json{
                {"status",
                 Json::array({Json{{"method", "PUT"}, {"path", "/objects/*"}, {"status", 403}, {"count", 1000}}})}});
            // Turns the helper's exception into a test failure that shows its text.
            try {
                id = testing::queueCapture(*state,
                                           dev::makeCapture({captures.path(), QStringLiteral("stereo"), 300'000, {}}));
            } catch (const std::runtime_error &e) {
                QFAIL(e.what());
            }
            // Looks the job up anew at each poll and keeps no pointer between polls; a job that is
            // not found counts as not having the status.
            const auto statusIs = [&](JobStatusUi status) {
                const UploadJob *job = state->jobs().find(id);
                return job != nullptr && job->status == status;
            };
            // Polls while the event loop runs, which the state needs to make progress in this same
            // thread.
            QTRY_VERIFY_WITH_TIMEOUT(statusIs(JobStatusUi::failed), 120000);
            // Read before the resume changes the job; the log line is later compared with the
            // redacted form of this text.
            error = state->jobs().find(id)->error.value_or(QString());
            QVERIFY(!error.isEmpty());
            // The fault has to go before the resume, or the retry would meet the same 403 answers.
            running.service().faults().apply(Json{{"clear", true}});
            state->resumeJob(id);
            QTRY_VERIFY_WITH_TIMEOUT(statusIs(JobStatusUi::submitted), 120000);
            // The lambda makes a task of the future so that await() can take it. The future is
            // passed as a parameter because a coroutine keeps its parameters in its own frame,
            // while captures would vanish with the temporary lambda.
            await([](QFuture<void> done) -> QCoro::Task<void> { co_await done; }(state->shutdown()));
            // Destroyed inside the block, so whatever the state logs up to its end still finds the
            // log in place.
            state.reset();
        }

        const QStringList lines = linesOf(logPath());
        QStringList shown;
        for (const QString &line : lines)
            shown << withoutTime(line);
        const QString all = shown.join(u'\n');
        // Without a second argument only the beginning of a line decides.
        const auto has = [&](const QString &start, const QString &containing = {}) {
            return std::any_of(shown.cbegin(), shown.cend(), [&](const QString &line) {
                return line.startsWith(start) && line.contains(containing);
            });
        };
        QVERIFY2(has(QStringLiteral("I ondrel.session: signed in")), qPrintable(all));
        QVERIFY2(has(QStringLiteral("I ondrel.upload: job %1 added").arg(id)), qPrintable(all));
        // The file holds redacted text, so the message the user saw has to pass through
        // redactForLog() before it can be found there.
        QVERIFY2(has(QStringLiteral("W ondrel.upload: job %1 failed (HTTP 403)").arg(id), redactForLog(error)),
                 qPrintable(all));
        QVERIFY2(has(QStringLiteral("I ondrel.upload: job %1 retried").arg(id)), qPrintable(all));
        QVERIFY2(has(QStringLiteral("I ondrel.upload: job %1 completed").arg(id)), qPrintable(all));

        const QString text = textOf(logPath());
        // Searches the raw text of the file and not the parsed lines, so nothing escapes the check
        // by standing in an unexpected place.
        QVERIFY(!text.contains(token));
        QVERIFY(!text.contains(QStringLiteral("signature=")));
        QVERIFY(!text.contains(QStringLiteral("expires=")));
        int signatures = 0;
        // Takes the signature values from the requests the service really received, so a value
        // logged without its "signature=" name is found too.
        for (const dev::RecordedRequest &request : running.service().recorder().requests()) {
            const auto signature = request.query.find("signature");
            if (request.method != "PUT" || signature == request.query.end()) continue;
            QVERIFY(!text.contains(QString::fromStdString(signature->second)));
            ++signatures;
        }
        // Proves that the loop had signed requests to compare; with none, the checks inside it
        // would never have run.
        QVERIFY(signatures > 0);
    }
};

QTEST_GUILESS_MAIN(DiagnosticLogTest)
#include "test_diagnostic_log.moc"
