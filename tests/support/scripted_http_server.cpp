#include "support/scripted_http_server.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include <QHostAddress>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <deque>

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#endif

namespace ondrel::testing {
namespace {

std::optional<QByteArray> findIn(const HeaderList &headers, const QByteArray &name)
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    }
    return std::nullopt;
}

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 300:
        return "Multiple Choices";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 407:
        return "Proxy Authentication Required";
    case 409:
        return "Conflict";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return "Status";
    }
}

// Closing with SO_LINGER 0 sends a TCP reset instead of an orderly close.
void resetConnection(QTcpSocket *socket)
{
#ifdef Q_OS_UNIX
    const linger hard{1, 0};
    ::setsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
#endif
    socket->abort();
    socket->deleteLater();
}

} // namespace

std::optional<QByteArray> RecordedRequest::header(const QByteArray &name) const
{
    return findIn(headers, name);
}

QList<QByteArray> RecordedRequest::headerNames() const
{
    QList<QByteArray> names;
    for (const auto &header : headers)
        names.append(header.first.toLower());
    return names;
}

ScriptedReply ScriptedReply::json(int status, const QByteArray &body, HeaderList extraHeaders)
{
    ScriptedReply reply;
    reply.status = status;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.headers.append(extraHeaders);
    reply.body = body;
    return reply;
}

ScriptedReply ScriptedReply::text(int status, const QByteArray &body, const QByteArray &contentType)
{
    ScriptedReply reply;
    reply.status = status;
    reply.headers = {{"Content-Type", contentType}};
    reply.body = body;
    return reply;
}

ScriptedReply ScriptedReply::empty(int status, HeaderList headers)
{
    ScriptedReply reply;
    reply.status = status;
    reply.headers = std::move(headers);
    return reply;
}

ScriptedReply ScriptedReply::reset(qint64 afterRequestBytes)
{
    ScriptedReply reply;
    reply.action = Action::Reset;
    reply.resetAfterRequestBytes = afterRequestBytes;
    return reply;
}

ScriptedReply ScriptedReply::silent()
{
    ScriptedReply reply;
    reply.action = Action::Silent;
    return reply;
}

ScriptedReply ScriptedReply::stallRequest(qint64 afterBytes)
{
    ScriptedReply reply;
    reply.action = Action::StallRequest;
    reply.stallRequestAfter = afterBytes;
    return reply;
}

struct ScriptedHttpServer::Shared
{
    mutable QMutex mutex;
    std::deque<ScriptedReply> queue;
    std::function<ScriptedReply(const RecordedRequest &)> fallback;
    QList<RecordedRequest> requests;
    bool recordBodies = true;
    qint64 bodyBytes = 0;
    int openConnections = 0;

    ScriptedReply nextReply(const RecordedRequest &request)
    {
        std::function<ScriptedReply(const RecordedRequest &)> ask;
        {
            const QMutexLocker lock(&mutex);
            if (!queue.empty()) {
                ScriptedReply reply = std::move(queue.front());
                queue.pop_front();
                return reply;
            }
            ask = fallback;
        }
        if (ask) return ask(request);
        return ScriptedReply::text(500, "no scripted reply");
    }
};

class ScriptedHttpServer::Worker final : public QObject
{
public:
    explicit Worker(std::shared_ptr<Shared> state, std::optional<ServerIdentity> identity = std::nullopt)
        : shared(std::move(state)), tls(std::move(identity))
    {
    }

    quint16 listen()
    {
        if (tls) {
            auto *secure = new QSslServer(this);
            QSslConfiguration config = QSslConfiguration::defaultConfiguration();
            config.setLocalCertificate(QSslCertificate(tls->certificatePem, QSsl::Pem));
            QSslKey key(tls->keyPem, QSsl::Ec, QSsl::Pem);
            if (key.isNull()) key = QSslKey(tls->keyPem, QSsl::Rsa, QSsl::Pem);
            config.setPrivateKey(key);
            config.setPeerVerifyMode(QSslSocket::VerifyNone);
            secure->setSslConfiguration(config);
            server = secure;
        } else {
            server = new QTcpServer(this);
        }
        if (!server->listen(QHostAddress::LocalHost, 0)) return 0;
        const auto acceptPending = [this] {
            while (QTcpSocket *socket = server->nextPendingConnection())
                accept(socket);
        };
        connect(server, &QTcpServer::newConnection, this, acceptPending);
        // A TLS connection is pending only once its handshake is done.
        connect(server, &QTcpServer::pendingConnectionAvailable, this, acceptPending);
        return server->serverPort();
    }

private:
    enum class Stage { Headers, Body, Answering, Stalled };

    struct Connection
    {
        QByteArray buffer;
        Stage stage = Stage::Headers;
        qint64 remaining = 0;
        qint64 received = 0;
        qsizetype recordIndex = -1;
        ScriptedReply script;
    };

    void accept(QTcpSocket *socket)
    {
        socket->setParent(this);
        {
            const QMutexLocker lock(&shared->mutex);
            ++shared->openConnections;
        }
        connect(socket, &QObject::destroyed, this, [state = shared] {
            const QMutexLocker lock(&state->mutex);
            --state->openConnections;
        });
        auto connection = std::make_shared<Connection>();
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, connection] {
            if (connection->stage == Stage::Stalled) return; // the socket's read buffer fills, then TCP stalls
            connection->buffer.append(socket->readAll());
            process(socket, *connection);
        });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }

    void process(QTcpSocket *socket, Connection &connection)
    {
        while (socket->state() == QAbstractSocket::ConnectedState) {
            if (connection.stage == Stage::Headers) {
                const auto end = connection.buffer.indexOf("\r\n\r\n");
                if (end < 0) return;
                const QByteArray head = connection.buffer.left(end);
                connection.buffer.remove(0, end + 4);
                startRequest(socket, connection, head);
            } else if (connection.stage == Stage::Body) {
                const qint64 take = std::min<qint64>(connection.remaining, connection.buffer.size());
                if (take > 0) receiveBody(connection, connection.buffer.left(take));
                connection.buffer.remove(0, take);
                connection.remaining -= take;
                connection.received += take;
                const auto &script = connection.script;
                if (script.action == ScriptedReply::Action::Reset && script.resetAfterRequestBytes >= 0 &&
                    connection.received >= script.resetAfterRequestBytes) {
                    resetConnection(socket);
                    return;
                }
                if (script.action == ScriptedReply::Action::StallRequest &&
                    connection.received >= script.stallRequestAfter) {
                    connection.stage = Stage::Stalled;
                    socket->setReadBufferSize(64 * 1024);
                    return;
                }
                if (connection.remaining > 0) return;
                finishRequest(socket, connection);
            } else {
                return;
            }
        }
    }

    void startRequest(QTcpSocket *socket, Connection &connection, const QByteArray &head)
    {
        const QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        RecordedRequest request;
        request.method = requestLine.value(0);
        const QByteArray target = requestLine.value(1);
        const auto question = target.indexOf('?');
        request.path = question < 0 ? target : target.left(question);
        request.query = question < 0 ? QByteArray() : target.mid(question + 1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const auto colon = line.indexOf(':');
            if (colon > 0) request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        }
        connection.remaining = request.header("Content-Length").value_or("0").toLongLong();
        connection.received = 0;
        connection.script = shared->nextReply(request);
        {
            const QMutexLocker lock(&shared->mutex);
            shared->requests.append(request);
            connection.recordIndex = shared->requests.size() - 1;
        }
        if (request.header("Expect").value_or(QByteArray()).toLower() == "100-continue") {
            socket->write("HTTP/1.1 100 Continue\r\n\r\n");
        }
        connection.stage = Stage::Body;
    }

    void receiveBody(const Connection &connection, const QByteArray &bytes)
    {
        const QMutexLocker lock(&shared->mutex);
        shared->bodyBytes += bytes.size();
        if (connection.recordIndex >= shared->requests.size()) return; // cleared meanwhile
        auto &request = shared->requests[connection.recordIndex];
        request.bodyBytes += bytes.size();
        if (shared->recordBodies) request.body.append(bytes);
    }

    void finishRequest(QTcpSocket *socket, Connection &connection)
    {
        {
            const QMutexLocker lock(&shared->mutex);
            if (connection.recordIndex < shared->requests.size())
                shared->requests[connection.recordIndex].complete = true;
        }
        const ScriptedReply script = connection.script;
        switch (script.action) {
        case ScriptedReply::Action::Reset:
            resetConnection(socket);
            return;
        case ScriptedReply::Action::Silent:
            connection.stage = Stage::Answering;
            return;
        default:
            break;
        }
        connection.stage = Stage::Answering;
        QPointer<QTcpSocket> guarded(socket);
        auto answer = [this, guarded, script, &connection] {
            if (!guarded) return;
            answerWith(guarded, connection, script);
        };
        if (script.delay.count() > 0) {
            QTimer::singleShot(script.delay, socket, answer);
        } else {
            answer();
        }
    }

    void answerWith(QTcpSocket *socket, Connection &connection, const ScriptedReply &script)
    {
        QByteArray head = "HTTP/1.1 " + QByteArray::number(script.status) + ' ' + reasonPhrase(script.status) + "\r\n";
        for (const auto &[name, value] : script.headers)
            head += name + ": " + value + "\r\n";
        if (!findIn(script.headers, "Content-Length") && script.status != 204 && script.status != 304) {
            head += "Content-Length: " + QByteArray::number(script.body.size()) + "\r\n";
        }
        head += "\r\n";
        socket->write(head);
        if (script.action == ScriptedReply::Action::Truncate) {
            socket->write(script.body.left(script.truncateAfter));
            socket->flush();
            socket->disconnectFromHost();
            return;
        }
        if (script.stall.count() > 0) {
            socket->write(script.body.left(script.stallAfter));
            QPointer<QTcpSocket> guarded(socket);
            const QByteArray rest = script.body.mid(script.stallAfter);
            QTimer::singleShot(script.stall, socket, [this, guarded, rest, &connection] {
                if (!guarded) return;
                guarded->write(rest);
                nextRequest(guarded, connection);
            });
            return;
        }
        socket->write(script.body);
        nextRequest(socket, connection);
    }

    void nextRequest(QTcpSocket *socket, Connection &connection)
    {
        connection.stage = Stage::Headers;
        process(socket, connection);
    }

    std::shared_ptr<Shared> shared;
    std::optional<ServerIdentity> tls;
    QTcpServer *server = nullptr;
};

ScriptedHttpServer::ScriptedHttpServer() : ScriptedHttpServer(ServerIdentity()) {}

ScriptedHttpServer::ScriptedHttpServer(ServerIdentity identity)
    : shared(std::make_shared<Shared>()), thread(std::make_unique<QThread>()), tls(!identity.certificatePem.isEmpty())
{
    worker = new Worker(shared, tls ? std::optional(std::move(identity)) : std::nullopt);
    worker->moveToThread(thread.get());
    QObject::connect(thread.get(), &QThread::finished, worker, &QObject::deleteLater);
    // The port is handed over under a std::mutex rather than a blocking queued call: ThreadSanitizer sees the
    // former, while Qt's own semaphore is invisible to it and made every test on this server report a race.
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<quint16> port;
    const QMetaObject::Connection started = QObject::connect(
        thread.get(), &QThread::started, worker,
        [&] {
            const quint16 bound = worker->listen();
            const std::lock_guard lock(mutex);
            port = bound;
            ready.notify_one();
        },
        Qt::DirectConnection);
    thread->start();
    std::unique_lock lock(mutex);
    ready.wait(lock, [&] { return port.has_value(); });
    listeningPort = *port;
    QObject::disconnect(started);
}

ScriptedHttpServer::~ScriptedHttpServer()
{
    thread->quit();
    thread->wait();
}

quint16 ScriptedHttpServer::port() const
{
    return listeningPort;
}

QString ScriptedHttpServer::baseUrl() const
{
    return (tls ? QStringLiteral("https://127.0.0.1:%1") : QStringLiteral("http://127.0.0.1:%1")).arg(listeningPort);
}

void ScriptedHttpServer::enqueue(ScriptedReply reply)
{
    const QMutexLocker lock(&shared->mutex);
    shared->queue.push_back(std::move(reply));
}

void ScriptedHttpServer::setFallback(std::function<ScriptedReply(const RecordedRequest &)> fallback)
{
    const QMutexLocker lock(&shared->mutex);
    shared->fallback = std::move(fallback);
}

void ScriptedHttpServer::setRecordBodies(bool record)
{
    const QMutexLocker lock(&shared->mutex);
    shared->recordBodies = record;
}

QList<RecordedRequest> ScriptedHttpServer::requests() const
{
    const QMutexLocker lock(&shared->mutex);
    return shared->requests;
}

int ScriptedHttpServer::requestCount() const
{
    const QMutexLocker lock(&shared->mutex);
    return static_cast<int>(shared->requests.size());
}

qint64 ScriptedHttpServer::bodyBytesReceived() const
{
    const QMutexLocker lock(&shared->mutex);
    return shared->bodyBytes;
}

int ScriptedHttpServer::openConnections() const
{
    const QMutexLocker lock(&shared->mutex);
    return shared->openConnections;
}

void ScriptedHttpServer::clear()
{
    const QMutexLocker lock(&shared->mutex);
    shared->queue.clear();
    shared->requests.clear();
    shared->bodyBytes = 0;
}

} // namespace ondrel::testing
