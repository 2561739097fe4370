#include "instance_channel.h"

#include "instance_message.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#endif

namespace ondrel {
namespace {

// A holder that started a moment ago may not listen yet; a holder that never listens (an older client, the command
// line) should not keep the second start waiting long before it says the profile is taken.
constexpr std::chrono::milliseconds connectRetryTime{1000};
constexpr std::chrono::milliseconds connectRetryPause{50};
// Longer than any answer this side knows.
constexpr qsizetype maxAnswerBytes = 1024;
// The longest path a Unix socket address holds, with room to spare on every system.
constexpr qsizetype maxSocketPathBytes = 100;

// One connected client: reads one line, answers a request it can decode, and goes. It is cut off for a line that
// does not decode, grows too long, or does not come in time.
class PendingClient final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PendingClient)

public:
    PendingClient(QLocalSocket *client, QObject *parent, std::function<void(const QStringList &)> onRequest)
        : QObject(parent), socket(client), received(std::move(onRequest))
    {
        socket->setParent(this);
        deadline.setSingleShot(true);
        connect(&deadline, &QTimer::timeout, this, &PendingClient::drop);
        deadline.start(InstanceChannelServer::requestTimeout);
        connect(socket, &QLocalSocket::readyRead, this, &PendingClient::read);
        connect(socket, &QLocalSocket::disconnected, this, &QObject::deleteLater);
        read(); // what came with the connection
    }

private:
    void read()
    {
        if (answered) {
            (void)socket->readAll();
            return;
        }
        buffer += socket->read(maxOpenRequestBytes - buffer.size());
        const qsizetype end = buffer.indexOf('\n');
        if (end < 0) {
            if (buffer.size() >= maxOpenRequestBytes) drop();
            return;
        }
        const std::optional<QStringList> paths = decodeOpenRequest(QByteArrayView(buffer).first(end));
        buffer.clear();
        if (!paths) {
            drop();
            return;
        }
        answered = true;
        socket->write(openAcknowledgement());
        // Closes once the answer is written; the deadline still ends a client that never reads it.
        socket->disconnectFromServer();
        received(*paths);
    }

    void drop()
    {
        deadline.stop();
        socket->abort();
        deleteLater();
    }

    QLocalSocket *socket;
    std::function<void(const QStringList &)> received;
    QTimer deadline;
    QByteArray buffer;
    bool answered = false;
};

int millisecondsLeft(const QDeadlineTimer &deadline)
{
    return static_cast<int>(std::clamp<qint64>(deadline.remainingTime(), 0, std::numeric_limits<int>::max()));
}

} // namespace

QString instanceChannelName(const QString &profileLockPath)
{
    const QByteArray digest =
        QCryptographicHash::hash(QFileInfo(profileLockPath).absoluteFilePath().toUtf8(), QCryptographicHash::Sha256)
            .toHex()
            .left(32);
    const QString name = QStringLiteral("ondrel-") + QString::fromLatin1(digest);
#ifdef _WIN32
    // A pipe name; the user-only access of the server keeps others out.
    return name;
#else
    // A bare name would put the socket in the shared temporary folder.
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    const QString path = QDir(runtime).filePath(name);
    if (runtime.isEmpty() || QFile::encodeName(path).size() > maxSocketPathBytes) return name;
    return path;
#endif
}

InstanceChannelServer::InstanceChannelServer(QObject *parent) : QObject(parent)
{
    server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server, &QLocalServer::newConnection, this, &InstanceChannelServer::acceptClients);
}

bool InstanceChannelServer::listen(const QString &name)
{
    QLocalServer::removeServer(name);
    return server.listen(name);
}

void InstanceChannelServer::acceptClients()
{
    while (QLocalSocket *socket = server.nextPendingConnection()) {
        if (findChildren<PendingClient *>(Qt::FindDirectChildrenOnly).size() >= maxClients) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        new PendingClient(socket, this, [this](const QStringList &paths) { Q_EMIT openRequested(paths); });
    }
}

bool sendOpenRequest(const QString &name, const QStringList &absolutePaths, std::chrono::milliseconds bound)
{
    const std::optional<QByteArray> request = encodeOpenRequest(absolutePaths);
    if (!request) return false;
    const QDeadlineTimer deadline(bound);
    const QDeadlineTimer connectDeadline(std::min(bound, connectRetryTime));
    QLocalSocket socket;
    for (;;) {
        socket.connectToServer(name);
        if (socket.waitForConnected(millisecondsLeft(deadline))) break;
        socket.abort();
        if (connectDeadline.hasExpired()) return false;
        QThread::msleep(static_cast<unsigned long>(connectRetryPause.count()));
    }
#ifdef _WIN32
    // Windows lets a process take the foreground only when the foreground process (this one, just started by the
    // user) allows it.
    AllowSetForegroundWindow(ASFW_ANY);
#endif
    socket.write(*request);
    while (socket.bytesToWrite() > 0)
        if (!socket.waitForBytesWritten(millisecondsLeft(deadline))) return false;
    QByteArray answer;
    while (!answer.contains('\n')) {
        if (answer.size() > maxAnswerBytes) return false;
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(millisecondsLeft(deadline))) return false;
        answer += socket.read(maxAnswerBytes);
    }
    return answer.left(answer.indexOf('\n') + 1) == openAcknowledgement();
}

} // namespace ondrel

#include "instance_channel.moc"
