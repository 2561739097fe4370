/*
 * Checks that preferences survive reopening, bad files and failed writes, and that a secret stays
 * in memory when there is no keychain. The file-backed tests each work in their own temporary
 * directory and reopen it with a second store object, so what they compare comes from disk and not
 * from the first object's memory. initTestCase() must run first: it points the process at an
 * unreachable session bus and a temporary home, which the keychain test later searches for leaked
 * secrets. Store calls return coroutine tasks, which await() runs to their end.
 */
#include "core/errors.h"
#include "core/prefs.h"
#include "core/secrets.h"
#include "support/coro_wait.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>
#endif

using namespace ondrel;
using ondrel::testing::await;

namespace {

// QVERIFY returns only from this helper, so after a failed open the calling test is marked failed
// but carries on. The file is flushed and closed when it goes out of scope.
void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// A file that can't be opened reads as empty, so a caller that must tell the two apart has to
// check for content itself.
QByteArray readBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

#ifndef _WIN32
// Holds the process's file size limit down for a scope, so that a write stops part way like a full disk or a
// process that dies mid-write.
class FileSizeLimit final
{
public:
    // SIGXFSZ is ignored before the limit drops, because its default action kills the process;
    // ignored, it lets the write fail with an error instead. Only the soft limit changes, since an
    // unprivileged process could not raise a lowered hard limit again.
    explicit FileSizeLimit(rlim_t bytes)
    {
        previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &previous);
        rlimit limited = previous;
        limited.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    // Undone in reverse order, so the signal stays ignored for as long as the low limit holds.
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, previousHandler);
    }
    // A copy would restore the process-wide settings a second time, possibly in the middle of
    // another scope.
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    rlimit previous{};
    void (*previousHandler)(int) = nullptr;
};

#endif

} // namespace

class PrefsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // No keychain service for this process: the run-only path is what is tested here, and nothing may reach
        // the keychain of whoever runs the tests.
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ondrel-test-bus");
        // When this fails, Qt Test runs none of the tests, so none of them touches the real home
        // directory.
        QVERIFY(home.isValid());
        qputenv("HOME", home.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
        qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
    }

    // The inner scope destroys the first store before the second one opens the same directory. The
    // quotes, newline and Chinese text check escaping and encoding on the way through the file.
    void valuesSurviveANewStore()
    {
        QTemporaryDir dir;
        {
            JsonFilePreferenceStore store(dir.path());
            await(store.open());
            QVERIFY(!store.getString(QStringLiteral("server")));
            await(store.commit({{QStringLiteral("server"), QStringLiteral("http://a/ondrel")},
                                {QStringLiteral("operator"), QStringLiteral("王五 \"q\"\n")},
                                {QStringLiteral("zh"), false},
                                {QStringLiteral("gone"), QStringLiteral("x")}}));
            await(store.remove(QStringLiteral("gone")));
        }
        JsonFilePreferenceStore reopened(dir.path());
        await(reopened.open());
        QCOMPARE(reopened.getString(QStringLiteral("server")), QStringLiteral("http://a/ondrel"));
        QCOMPARE(reopened.getString(QStringLiteral("operator")), QStringLiteral("王五 \"q\"\n"));
        QCOMPARE(reopened.getBool(QStringLiteral("zh")), false);
        QVERIFY(!reopened.getString(QStringLiteral("gone")));
    }

    void readingTheOtherTypeFails()
    {
        MemoryPreferenceStore store({{QStringLiteral("zh"), true}, {QStringLiteral("theme"), QStringLiteral("dark")}});
        // Reading before open() is a StateError even though the key exists with the right type;
        // after open() a type mismatch is a FormatError.
        QVERIFY_THROWS_EXCEPTION(StateError, store.getString(QStringLiteral("theme")));
        await(store.open());
        QVERIFY_THROWS_EXCEPTION(FormatError, store.getString(QStringLiteral("zh")));
        QVERIFY_THROWS_EXCEPTION(FormatError, store.getBool(QStringLiteral("theme")));
    }

    void corruptStoreFailsToOpen_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("cut off") << QByteArray("{\"server\":\"http:/");
        QTest::newRow("not json") << QByteArray("server=http://a");
        QTest::newRow("array") << QByteArray("[\"server\"]");
        // Only strings and booleans are accepted as values, so one number spoils the whole file,
        // even beside a valid entry.
        QTest::newRow("number value") << QByteArray("{\"server\":\"a\",\"count\":3}");
        QTest::newRow("null value") << QByteArray("{\"server\":null}");
        // An empty file counts as corrupt, unlike a missing one, which opens as an empty store in
        // valuesSurviveANewStore().
        QTest::newRow("empty file") << QByteArray();
    }

    void corruptStoreFailsToOpen()
    {
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        JsonFilePreferenceStore store(dir.path());
        writeBytes(store.filePath(), content);
        QVERIFY_THROWS_EXCEPTION(StateError, await(store.open()));
        // Nothing was overwritten by the failed open.
        QCOMPARE(readBytes(store.filePath()), content);
    }

#ifndef _WIN32
    // A process file size limit stands in for a full disk; Windows has no such limit.
    void interruptedWriteLeavesThePreviousStore_data()
    {
        QTest::addColumn<int>("limitBeyondStore");
        QTest::addColumn<int>("valueSize");
        // A large write fails while writing; a small one only when the buffered bytes are flushed.
        QTest::newRow("fails while writing") << 100 << 50000;
        // Replacing the 3 characters of [1] with 200 adds about 197 bytes, well over the 10
        // allowed, yet little enough to sit in a buffer until the flush.
        QTest::newRow("fails on the final flush") << 10 << 200;
    }

    void interruptedWriteLeavesThePreviousStore()
    {
        QFETCH(int, limitBeyondStore);
        QFETCH(int, valueSize);
        QTemporaryDir dir;
        JsonFilePreferenceStore store(dir.path());
        await(store.setString(QStringLiteral("jobs"), QStringLiteral("[1]")));
        const QByteArray before = readBytes(store.filePath());
        // Guards the later comparison: readBytes() also returns empty for a missing file, and two
        // empty results would match.
        QVERIFY(!before.isEmpty());
        {
            // The limit lies just above the current size, so the old content still fits and only
            // the added bytes fail. The scope ends before the checks, so they run under the normal
            // limit.
            const FileSizeLimit limit(static_cast<rlim_t>(before.size() + limitBeyondStore));
            QVERIFY_THROWS_EXCEPTION(StateError,
                                     await(store.setString(QStringLiteral("jobs"), QString(valueSize, u'x'))));
        }
        QCOMPARE(readBytes(store.filePath()), before);
        // The failed write must not leave a second visible file next to the store.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("preferences.json")});

        // A fresh object is needed here because the first one still holds the failed value in
        // memory.
        JsonFilePreferenceStore reopened(dir.path());
        await(reopened.open());
        QCOMPARE(reopened.getString(QStringLiteral("jobs")), QStringLiteral("[1]"));

        // The next write after the failure goes through and carries the value that failed.
        await(store.setBool(QStringLiteral("zh"), true));
        JsonFilePreferenceStore after(dir.path());
        await(after.open());
        QCOMPARE(after.getString(QStringLiteral("jobs"))->size(), valueSize);
    }
#endif

    // All 30 writes are requested before the first is awaited, so the store itself has to keep
    // them in order. The last value is 58000 letters followed by 29; had an earlier write landed
    // last, the file would end in another number.
    void writesLandInRequestOrder()
    {
        QTemporaryDir dir;
        JsonFilePreferenceStore store(dir.path());
        await(store.open());
        std::vector<QCoro::Task<void>> writes;
        for (int i = 0; i < 30; ++i)
            writes.push_back(store.setString(QStringLiteral("n"), QString(i * 2000, u'a') + QString::number(i)));
        // A task can't be copied, only moved, so each one is handed over to await().
        for (auto &write : writes)
            await(std::move(write));
        JsonFilePreferenceStore reopened(dir.path());
        await(reopened.open());
        QVERIFY(reopened.getString(QStringLiteral("n"))->endsWith(QStringLiteral("a29")));
    }

    void keychainMissingKeepsTheSecretForTheRunOnly()
    {
#ifdef _WIN32

        QSKIP("The Credential Manager is always there on Windows: the path without a keychain is Linux's");
#endif
        // Random names keep earlier runs from supplying the token, and make a match in the file
        // search below proof of a leak.
        const QString service = QStringLiteral("OndrelTest-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString secret = QStringLiteral("tok-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        {
            KeychainSecretStore store(service);
            QVERIFY(!await(store.read(QStringLiteral("token"))));
            await(store.write(QStringLiteral("token"), secret));
            QVERIFY(store.usingRunOnlyMemory());
            QCOMPARE(await(store.read(QStringLiteral("token"))), secret);
            await(store.remove(QStringLiteral("token")));
            QVERIFY(!await(store.read(QStringLiteral("token"))));
            // Written again after the removal, so that the next store finds nothing because the
            // run ended and not because of remove().
            await(store.write(QStringLiteral("token"), secret));
        }
        // The next run starts without it, and it was never written anywhere in clear.
        KeychainSecretStore nextRun(service);
        QVERIFY(!await(nextRun.read(QStringLiteral("token"))));
        // Hidden files are included because programs often keep settings in dot files; the config
        // and data paths set in initTestCase() lie under this directory too.
        QDirIterator files(home.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString path = files.next();
            QVERIFY2(!readBytes(path).contains(secret.toUtf8()), qPrintable(path));
        }
    }

private:
    // Lives as long as the test object, so the directory exists for all tests and is deleted at
    // the end.
    QTemporaryDir home;
};

QTEST_GUILESS_MAIN(PrefsTest)
#include "test_prefs.moc"
