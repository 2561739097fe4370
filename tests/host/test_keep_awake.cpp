#ifndef _WIN32
// The Linux inhibitor; the Windows one is at the end.

#include "keep_awake.h"

#include "support/private_bus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusUnixFileDescriptor>
#include <QTest>
#include <QThread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

using namespace ondrel;

// logind's manager as far as the inhibitor goes: hands out one end of a pipe and keeps the other, so the test
// can see when the client lets its end go.
class FakeLogind final : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

public:
    ~FakeLogind() override
    {
        if (kept >= 0) ::close(kept);
    }

    QStringList lastArguments;
    int kept = -1;

public Q_SLOTS:
    QDBusUnixFileDescriptor Inhibit(const QString &what, const QString &who, const QString &why, const QString &mode)
    {
        lastArguments = {what, who, why, mode};
        int ends[2] = {-1, -1};
        if (::pipe2(ends, O_CLOEXEC) != 0) return {};
        kept = ends[0];
        QDBusUnixFileDescriptor handedOut(ends[1]); // a duplicate
        ::close(ends[1]);
        return handedOut;
    }
};

namespace {

// True once every copy of the pipe's other end is closed.
bool peerClosed(int fd)
{
    pollfd watch{fd, POLLIN, 0};
    return ::poll(&watch, 1, 0) == 1 && (watch.revents & POLLHUP) != 0;
}

} // namespace

// A private bus stands in for the system bus; skipped where there is no D-Bus daemon to run.
class KeepAwakeTest final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (!testing::PrivateBus::available()) QSKIP("no dbus-daemon on this machine");
        address = bus.start();
        QVERIFY(!address.isEmpty());
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", address.toUtf8());
    }

    void cleanupTestCase() { bus.stop(); }

    void holdsInhibitorForItsLifetime()
    {
        // The service answers on its own thread: the client's call blocks the test's thread.
        QThread serviceThread;
        auto *logind = new FakeLogind;
        logind->moveToThread(&serviceThread);
        connect(&serviceThread, &QThread::finished, logind, &QObject::deleteLater);
        serviceThread.start();
        QDBusConnection service = QDBusConnection::connectToBus(address, QStringLiteral("fake-logind"));
        QVERIFY(service.registerService(QStringLiteral("org.freedesktop.login1")));
        QVERIFY(
            service.registerObject(QStringLiteral("/org/freedesktop/login1"), logind, QDBusConnection::ExportAllSlots));

        {
            const KeepAwake keepAwake;
            QTRY_VERIFY(keepAwake.isActive());
            QCOMPARE(logind->lastArguments,
                     (QStringList{QStringLiteral("sleep:idle"), QStringLiteral("Ondrel"),
                                  QStringLiteral("Uploading capture sessions"), QStringLiteral("block")}));
            QVERIFY(logind->kept >= 0);
            QVERIFY(!peerClosed(logind->kept));
        }
        QTRY_VERIFY(peerClosed(logind->kept)); // released: the system may sleep again

        service.unregisterObject(QStringLiteral("/org/freedesktop/login1"));
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-logind"));
        serviceThread.quit();
        serviceThread.wait();
    }

    // No logind on the bus: no inhibitor, no failure.
    void absentLogindIsNoError()
    {
        // The previous test's stand-in may still be leaving the bus.
        QTRY_VERIFY(
            !QDBusConnection::systemBus().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.login1")));
        const KeepAwake keepAwake;
        QTRY_VERIFY(keepAwake.settled());
        QVERIFY(!keepAwake.isActive());
    }

private:
    testing::PrivateBus bus;
    QString address;
};

int runKeepAwakeTest(int argc, char **argv)
{
    KeepAwakeTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_keep_awake.moc"

#else

#include "keep_awake.h"

#include <QTest>

#include <windows.h>

using namespace ondrel;

class KeepAwakeTest final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Setting a thread's execution state answers with the one it replaces: the state in force is read by setting
    // it again.
    void holdsSystemAwakeForItsLifetime()
    {
        {
            const KeepAwake keepAwake;
            QVERIFY(keepAwake.isActive());
            QVERIFY(keepAwake.settled());
            const EXECUTION_STATE held = SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
            QVERIFY(held & ES_SYSTEM_REQUIRED);
        }
        const EXECUTION_STATE released = SetThreadExecutionState(ES_CONTINUOUS);
        QCOMPARE(released & ES_SYSTEM_REQUIRED, EXECUTION_STATE(0));
    }
};

int runKeepAwakeTest(int argc, char **argv)
{
    KeepAwakeTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_keep_awake.moc"

#endif
