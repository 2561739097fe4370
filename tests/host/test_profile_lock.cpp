#include "core/profile_lock.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

using namespace ondrel;

// Child mode: take the lock, say so, and wait to be killed (a crash: nothing is cleaned up).
int holdProfileLockUntilKilled(const char *path)
{
    ProfileLock lock(QString::fromLocal8Bit(path));
    if (!lock.tryAcquire()) return 3;
    std::puts("locked");
    std::fflush(stdout);
    for (;;)
        QTest::qSleep(1000);
}

class ProfileLockTest final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void secondHolderOnSamePathIsRefused()
    {
        const QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("profile.lock"));
        ProfileLock first(path);
        QVERIFY(first.tryAcquire());
        QVERIFY(first.tryAcquire()); // asking again keeps it

        ProfileLock second(path);
        QVERIFY(!second.tryAcquire());
        QVERIFY(!second.isHeld());
        QVERIFY(second.heldByAnother());
        QVERIFY(QFile::exists(path)); // the refused attempt left the holder's file alone
    }

    void releasedWhenHolderEnds()
    {
        const QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("sub/profile.lock"));
        {
            ProfileLock first(path);
            QVERIFY(first.tryAcquire()); // creates the missing folder
        }
        ProfileLock next(path);
        QVERIFY(next.tryAcquire());
    }

    // A folder that cannot hold the file is no sign of a second instance.
    void unwritableFolderIsNotAnotherHolder()
    {
        const QTemporaryDir dir;
        QFile blocker(dir.filePath(QStringLiteral("not-a-folder")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        ProfileLock lock(dir.filePath(QStringLiteral("not-a-folder/profile.lock")));
        QVERIFY(!lock.tryAcquire());
        QVERIFY(!lock.heldByAnother());
    }

    // A process that held the lock and crashed leaves its file behind; the next start takes it over.
    void lockOfCrashedProcessIsTakenOver()
    {
        const QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("profile.lock"));
        QProcess holder;
        holder.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--hold-profile-lock"), path});
        QVERIFY(holder.waitForReadyRead(20000));
        QCOMPARE(holder.readAllStandardOutput().trimmed(), QByteArray("locked"));

        ProfileLock whileAlive(path);
        QVERIFY(!whileAlive.tryAcquire());
        QVERIFY(whileAlive.heldByAnother());

        holder.kill();
        QVERIFY(holder.waitForFinished(20000));
        QVERIFY(QFile::exists(path));
        ProfileLock afterCrash(path);
        QVERIFY(afterCrash.tryAcquire());
    }

    // A crash while the file was being written leaves it empty; that must not block every later start.
    void unreadableLockFileIsTakenOver_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("garbage") << QByteArray("not a lock file");
    }

    void unreadableLockFileIsTakenOver()
    {
        QFETCH(QByteArray, content);
        const QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("profile.lock"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();

        ProfileLock lock(path);
        QVERIFY(lock.tryAcquire());
        ProfileLock second(path);
        QVERIFY(!second.tryAcquire());
    }
};

int runProfileLockTest(int argc, char **argv)
{
    ProfileLockTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_profile_lock.moc"
