#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QThread;

namespace ondrel::testing {

using HeaderList = QList<std::pair<QByteArray, QByteArray>>;

// One request as the server received it.
struct RecordedRequest
{
    QByteArray method;
    QByteArray path;  // without the query, as sent (percent-encoded)
    QByteArray query; // after "?", as sent
    HeaderList headers;
    QByteArray body;       // empty when bodies are not recorded
    qint64 bodyBytes = 0;  // bytes of body received
    bool complete = false; // the whole announced body arrived

    std::optional<QByteArray> header(const QByteArray &name) const;
    QList<QByteArray> headerNames() const;
};

// What the server does with one request.
struct ScriptedReply
{
    enum class Action {
        Respond,      // answer after `delay`; with `stall`, pause after `stallAfter` body bytes
        Truncate,     // announce the whole body, send `truncateAfter` bytes of it, then close
        Reset,        // reset the connection once `resetAfterRequestBytes` body bytes arrived (-1: the whole request)
        Silent,       // never answer; the connection stays open
        StallRequest, // stop reading the body after `stallRequestAfter` bytes; the connection stays open
    };

    int status = 200;
    HeaderList headers;
    QByteArray body;
    Action action = Action::Respond;
    std::chrono::milliseconds delay{0};
    qint64 stallAfter = 0;
    std::chrono::milliseconds stall{0};
    qint64 truncateAfter = 0;
    qint64 resetAfterRequestBytes = -1;
    qint64 stallRequestAfter = 0;

    static ScriptedReply json(int status, const QByteArray &body, HeaderList extraHeaders = {});
    static ScriptedReply text(int status, const QByteArray &body, const QByteArray &contentType = "text/plain");
    static ScriptedReply empty(int status, HeaderList headers = {});
    static ScriptedReply reset(qint64 afterRequestBytes = -1);
    static ScriptedReply silent();
    static ScriptedReply stallRequest(qint64 afterBytes);
};

// A server certificate and its private key (EC or RSA), both PEM.
struct ServerIdentity
{
    QByteArray certificatePem;
    QByteArray keyPem;
};

// An HTTP/1.1 server on 127.0.0.1 with its own thread. Each request takes the next queued reply, or asks the
// fallback (called on the server's thread), or gets a 500. Every request is recorded.
class ScriptedHttpServer final
{
public:
    ScriptedHttpServer();
    // Serves HTTPS with this identity instead of plain HTTP.
    explicit ScriptedHttpServer(ServerIdentity tls);
    ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer &) = delete;
    ScriptedHttpServer &operator=(const ScriptedHttpServer &) = delete;

    quint16 port() const;
    QString baseUrl() const; // "http://127.0.0.1:<port>", or https with an identity

    void enqueue(ScriptedReply reply);
    void setFallback(std::function<ScriptedReply(const RecordedRequest &)> fallback);
    // A sink that counts body bytes without keeping them.
    void setRecordBodies(bool record);

    QList<RecordedRequest> requests() const;
    int requestCount() const;
    qint64 bodyBytesReceived() const;
    // Connections the clients have not closed yet.
    int openConnections() const;
    void clear();

    class Worker;

private:
    struct Shared;
    std::shared_ptr<Shared> shared;
    std::unique_ptr<QThread> thread;
    Worker *worker = nullptr; // lives on `thread`, deleted when it finishes
    quint16 listeningPort = 0;
    bool tls = false;
};

} // namespace ondrel::testing
