/*
 * Serves HTTP/1.1 on loopback: one I/O thread accepts connections, and each connection then runs
 * on its own thread with blocking reads and writes. A request passes through header parsing,
 * recording, the host and origin check, the fault rules, routing, body reading and the route's
 * handler before one response is written. Whether the body was read to its end decides if the
 * connection can carry another request. The acceptors, the connection list and the stop flag have
 * separate mutexes; where two are held, the stop mutex is taken second. Shutdown sets the flag
 * first, then ends accepting, then wakes and joins the connection threads.
 */
#include "http_server.h"

#include "crypto.h"
#include "digesting_writer.h"
#include "faults.h"
#include "recorder.h"
#include "router.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

namespace ondrel::dev {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

namespace {

// 1 MiB: the read buffer each connection allocates once and reuses for all its requests.
constexpr std::size_t chunkSize = 1 << 20;
// 4 MiB, inclusive: both checks against it use ">", so a body of exactly 4,194,304 bytes still
// passes.
constexpr std::uint64_t maxInMemoryBody = 4 * 1024 * 1024;

// The target is split at its first '?' before anything is decoded, so an encoded question mark
// stays part of the path. Without a '?' the whole target becomes the path.
Request makeRequest(const http::request_parser<http::buffer_body> &parser)
{
    const auto &msg = parser.get();
    Request r;
    r.method = std::string(msg.method_string());
    r.target = std::string(msg.target());
    const auto q = r.target.find('?');
    r.path = percentDecode(r.target.substr(0, q), false);
    if (q != std::string::npos) {
        const std::string query = r.target.substr(q + 1);
        std::size_t start = 0;
        // For "a=1&&b" the pairs are "a=1", an empty one that is skipped, and "b"; start then
        // becomes 7, past the size of 6, and the loop ends. Taking the minimum with the size turns
        // "no more '&'" into "up to the end".
        while (start <= query.size()) {
            const std::size_t amp = std::min(query.find('&', start), query.size());
            const std::string pair = query.substr(start, amp - start);
            if (!pair.empty()) {
                const auto eq = pair.find('=');
                const std::string key = percentDecode(pair.substr(0, eq), true);
                // A key without '=' gets an empty value, and a repeated key keeps its last value.
                r.query[key] = eq == std::string::npos ? std::string() : percentDecode(pair.substr(eq + 1), true);
            }
            start = amp + 1;
        }
    }
    // Names are lowered because Request::header looks them up in lower case. A header sent twice
    // keeps the value of the later field.
    for (const auto &field : msg) {
        std::string name(field.name_string());
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        r.headers[name] = std::string(field.value());
    }
    return r;
}

Response errorResponse(int status, const Json &detail)
{
    // The nested braces make a JSON object with the single key "detail", the same shape for every
    // refusal.
    return Response::json(status, Json{{"detail", detail}});
}

// A refused request's body is read and dropped up to this size, so the connection stays usable; a larger one
// is not read at all and the connection closes after the answer.
constexpr std::uint64_t maxDroppedBody = 64 * 1024;
// Unread input still arriving after such an answer is drained up to this much before closing.
constexpr std::uint64_t maxDrainedAfterClose = 4 * 1024 * 1024;

// The character goes through unsigned char because tolower is undefined for negative values, which
// bytes above 127 can be.
std::string lowerCase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// "127.0.0.1", "localhost" or "[::1]", with this listener's port or none. A browser always names a port other
// than its default, so a page can reach this server only under a name it resolved, which is refused here.
bool isLoopbackAuthority(const std::string &authority, std::uint16_t port)
{
    // With port 8080, "LocalHost:8080" is lowered, loses ":8080" and matches, while
    // "localhost:9090" keeps its suffix and is refused.
    std::string name = lowerCase(authority);
    const std::string portSuffix = ":" + std::to_string(port);
    if (name.size() > portSuffix.size() &&
        name.compare(name.size() - portSuffix.size(), portSuffix.size(), portSuffix) == 0)
        name.resize(name.size() - portSuffix.size());
    return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

// Nothing here is meant for web pages: a request must name this loopback server as its host, and one sent by
// a browser on behalf of another site (it carries that site's Origin) is refused.
std::optional<Response> refuseForeignCaller(const Request &request, std::uint16_t port)
{
    // A missing Host header reads as an empty string and is refused as well.
    if (!isLoopbackAuthority(request.header("host"), port))
        return errorResponse(421, "Host 必须是 127.0.0.1:" + std::to_string(port));
    const auto origin = request.headers.find("origin");
    if (origin != request.headers.end()) {
        const std::string &text = origin->second;
        const auto scheme = text.find("://");
        const std::string authority = scheme == std::string::npos ? std::string() : text.substr(scheme + 3);
        if (authority.find('/') != std::string::npos || !isLoopbackAuthority(authority, port))
            return errorResponse(403, "不接受来自网页的请求");
    }
    return std::nullopt;
}

// Closing a socket with unread input resets the connection, and the peer may lose the answer before reading
// it; so stop sending, let the peer see the end, and drop what it still sends for a while.
void drainBeforeClose(tcp::socket &socket)
{
    // The loop ends when the peer closes, a read fails or the cap is reached. It reads the raw
    // socket even under TLS, as the bytes are thrown away undeciphered.
    beast::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    std::vector<char> sink(64 * 1024);
    std::uint64_t total = 0;
    while (!ec && total < maxDrainedAfterClose)
        total += socket.read_some(net::buffer(sink), ec);
}

} // namespace

// Holds the sockets, threads and shared state behind HttpServer; its threads point back into it,
// so they must be joined before it is destroyed.
struct HttpServer::Impl
{
    explicit Impl(Config c) : config(std::move(c)) {}

    // One accepted peer. Entries live in a std::list because the thread keeps a reference to its
    // own entry while others are added and erased.
    struct Connection
    {
        std::thread thread;
        // Optional because an entry is created first and tcp::socket has no default constructor.
        std::optional<tcp::socket> socket;
        // Set under connectionsMutex as the thread's last act; from then on the entry may be
        // joined and erased.
        bool finished = false;
    };

    // Router, faults and recorder are held by reference and must outlive the server.
    Config config;
    // Declared before the acceptors so that it is destroyed after them.
    net::io_context io;
    // Keeps io.run() from returning for lack of work until stop() releases it.
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
    std::thread ioThread;
    std::mutex acceptorsMutex; // a TLS listener may be added from a connection thread
    // Held by pointer because the accept handlers keep a reference to their acceptor, which must
    // not move when the vector grows.
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    std::unique_ptr<ssl::context> tlsContext;

    // Guards the list, the finished flags and the closing of sockets, so stop() cannot shut down a
    // socket in the middle of its close.
    std::mutex connectionsMutex;
    std::list<Connection> connections;

    std::mutex stopMutex;
    std::condition_variable stopSignal;
    bool stopping = false;

    // Sleeps unless the server stops first; returns false when it stopped.
    template <class Duration> bool pause(Duration d)
    {
        // A zero wait returns true without looking at the stop flag. Otherwise the predicate is
        // tested before sleeping, so a stop that came earlier is not missed.
        if (d <= Duration::zero()) return true;
        std::unique_lock lock(stopMutex);
        return !stopSignal.wait_for(lock, d, [this] { return stopping; });
    }

    // Opens a loopback listener and starts accepting on it; a failing socket call throws. Asking
    // the acceptor for its endpoint is what turns port 0 into the port really chosen.
    std::uint16_t bind(std::uint16_t port, bool tls)
    {
        const std::lock_guard lock(acceptorsMutex);
        {
            const std::lock_guard stopLock(stopMutex);
            // Checked while acceptorsMutex is held: once the I/O thread runs, a stop arriving
            // after this check must wait for that mutex to close the acceptors, and so finds the
            // new one in the list.
            if (stopping) throw std::runtime_error("server stopped");
        }
        auto acceptor = std::make_unique<tcp::acceptor>(io);
        const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), port);
        acceptor->open(endpoint.protocol());
        acceptor->set_option(net::socket_base::reuse_address(true));
        acceptor->bind(endpoint);
        acceptor->listen();
        const std::uint16_t bound = acceptor->local_endpoint().port();
        accept(*acceptor, tls);
        acceptors.push_back(std::move(acceptor));
        // The first listener starts the I/O thread and later ones share it. The work guard has to
        // exist before run() begins.
        if (!ioThread.joinable()) {
            work.emplace(io.get_executor());
            ioThread = std::thread([this] { io.run(); });
        }
        return bound;
    }

    // Keeps one accept pending per listener by calling itself after each connection. The handlers
    // all run on the single I/O thread, so spawn never overlaps itself.
    void accept(tcp::acceptor &acceptor, bool tls)
    {
        acceptor.async_accept([this, &acceptor, tls](const beast::error_code &ec, tcp::socket socket) {
            if (ec) return; // closed
            spawn(std::move(socket), tls);
            accept(acceptor, tls);
        });
    }

    // Cleans up ended connections before adding the new one, so the list does not grow with every
    // connection ever made.
    void spawn(tcp::socket socket, bool tls)
    {
        const std::lock_guard lock(connectionsMutex);
        for (auto it = connections.begin(); it != connections.end();) {
            if (it->finished) {
                // Joining under the lock cannot deadlock: finished is set in the thread's last
                // locked section, which has ended by now.
                it->thread.join();
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
        {
            const std::lock_guard stopLock(stopMutex);
            // Returning drops the accepted socket, and its destructor closes it.
            if (stopping) return;
        }
        // The lock is held until the thread member is assigned, and run() needs that lock to set
        // finished, so an entry seen as finished has a joinable thread.
        Connection &c = connections.emplace_back();
        c.socket.emplace(std::move(socket));
        c.thread = std::thread([this, &c, tls] { run(c, tls); });
    }

    // Body of a connection thread: an optional TLS handshake, then serve() until it ends, then the
    // close. The TLS stream only refers to the socket, which therefore remains usable here
    // afterwards.
    void run(Connection &c, bool tls)
    {
        tcp::socket &socket = *c.socket;
        beast::error_code ec;
        socket.set_option(tcp::no_delay(true), ec);
        bool abort = false;
        try {
            if (tls) {
                ssl::stream<tcp::socket &> stream(socket, *tlsContext);
                stream.handshake(ssl::stream_base::server, ec);
                if (!ec) abort = serve(stream, true, socket);
            } else {
                abort = serve(socket, false, socket);
            }
        } catch (const std::exception &) {
            // An exception leaving a thread function would terminate the process, so it becomes a
            // reset of this connection.
            abort = true;
        }
        const std::lock_guard lock(connectionsMutex);
        // Linger with a zero timeout makes close() send a reset instead of an orderly end; this is
        // how simulated resets reach the client.
        if (abort) socket.set_option(net::socket_base::linger(true, 0), ec);
        socket.close(ec);
        c.finished = true;
    }

    // Serves requests until the peer closes; returns true when the connection must be reset.
    template <class Stream> bool serve(Stream &stream, bool tls, tcp::socket &socket)
    {
        // The port comes from the socket because the plain and TLS listeners differ and the Host
        // check must compare with the right one.
        beast::error_code portError;
        const std::uint16_t localPort = socket.local_endpoint(portError).port();
        if (portError) return true;
        // Lives across requests: a header read may also fetch body bytes or the start of the next
        // request, which must not be lost.
        beast::flat_buffer buffer;
        std::vector<char> chunk(chunkSize);
        for (;;) {
            http::request_parser<http::buffer_body> parser;
            parser.header_limit(64 * 1024);
            // Beast's default limit would reject large uploads; sizes are checked further down,
            // where the route is known.
            parser.body_limit(std::numeric_limits<std::uint64_t>::max());
            beast::error_code ec;
            http::read_header(stream, buffer, parser, ec);
            // Also the normal way out, when the peer closes between two requests.
            if (ec) return false;

            Request request = makeRequest(parser);
            const bool record = !config.recorded || config.recorded(request.path);
            // Recording begins before any check, so refused and faulted requests are listed too.
            const std::uint64_t sequence = record ? config.recorder.begin(request, tls) : 0;
            const std::optional<Response> foreign = refuseForeignCaller(request, localPort);
            // A refused foreign request does not use up the count of any fault rule.
            const FaultDecision fault = foreign ? FaultDecision{} : config.faults.take(request.method, request.path);
            if (!pause(fault.delay)) return true;

            // Reads the request body in chunks, giving each to `sink`; false when the connection broke.
            // A body of declared length is read straight from the stream into the chunk (parts are large);
            // a chunked one goes through the parser.
            std::uint64_t bodyRead = 0;
            // No value means chunked; a request with neither chunking nor a Content-Length counts
            // as having an empty body.
            std::optional<std::uint64_t> declared;
            if (!parser.chunked()) declared = parser.content_length().value_or(0);
            bool bodyDone = parser.is_done() || declared == 0u;
            // Clients such as curl hold a large body back until told to go on; they are told only once the
            // body is wanted, so a refusal before it goes out without the body being sent at all.
            bool awaitsContinue = beast::iequals(request.header("expect"), "100-continue");
            // With stopAfter it returns true once that many bytes are read, even if more remain.
            // For a limit of 1,500,000, a full first chunk of 1,048,576 leaves room for 451,424 in
            // the next.
            const auto readBody = [&](auto &&sink, std::optional<std::uint64_t> stopAfter) -> bool {
                if (awaitsContinue && !bodyDone) {
                    awaitsContinue = false;
                    http::write(stream, http::response<http::empty_body>{http::status::continue_, 11}, ec);
                    if (ec) return false;
                }
                while (!bodyDone) {
                    if (stopAfter && bodyRead >= *stopAfter) return true;
                    std::size_t room = chunk.size();
                    if (stopAfter)
                        room = static_cast<std::size_t>(std::min<std::uint64_t>(room, *stopAfter - bodyRead));
                    std::size_t got = 0;
                    if (declared) {
                        room = static_cast<std::size_t>(std::min<std::uint64_t>(room, *declared - bodyRead));
                        // Bytes that came in with the header precede those still in the stream, so
                        // they go first. Copying at most `room` leaves the start of a following
                        // request in the buffer.
                        if (buffer.size() > 0) {
                            got = net::buffer_copy(net::buffer(chunk.data(), room), buffer.data());
                            buffer.consume(got);
                        } else {
                            got = stream.read_some(net::buffer(chunk.data(), room), ec);
                            if (ec) return false;
                        }
                        // The parser never sees these bytes and would not report completion, so
                        // bodyDone is worked out from the count.
                        bodyDone = bodyRead + got == *declared;
                    } else {
                        auto &body = parser.get().body();
                        body.data = chunk.data();
                        body.size = room;
                        http::read(stream, buffer, parser, ec);
                        // need_buffer only says that the chunk is full. The parser leaves the
                        // unused space in body.size, hence the subtraction below.
                        if (ec == http::error::need_buffer) ec = {};
                        if (ec) return false;
                        got = room - body.size;
                        bodyDone = parser.is_done();
                    }
                    bodyRead += got;
                    // Waiting between reads slows the sender through TCP flow control; a stop
                    // during the wait counts as a broken connection.
                    if (!pause(config.faults.reserveThroughput(got))) return false;
                    sink(chunk.data(), got);
                }
                return true;
            };
            const auto discard = [](const char *, std::size_t) {};
            // For a refusal: drops a small body, leaves a large or chunked one unread (the connection then closes).
            const auto skipBody = [&]() -> bool {
                // A declared 70,000 bytes exceeds 65,536 and stays unread, as does a body the
                // client is still holding back.
                if (awaitsContinue || !declared || *declared - bodyRead > maxDroppedBody) return false;
                return readBody(discard, std::nullopt);
            };

            if (fault.resetAfterBytes) {
                // The result is ignored because the connection is reset either way; status 0
                // records that no answer was sent.
                readBody(discard, *fault.resetAfterBytes);
                if (record) config.recorder.finish(sequence, request, 0);
                return true;
            }

            Response response;
            bool bodyComplete = true;
            std::filesystem::path tempFile;
            try {
                if (foreign) {
                    response = *foreign;
                } else if (fault.status) {
                    // The simulated failure takes in the whole body first, whatever its size,
                    // unlike the refusals that use skipBody.
                    bodyComplete = readBody(discard, std::nullopt);
                    response = errorResponse(fault.status->status,
                                             "服务暂时不可用（模拟故障 " + std::to_string(fault.status->status) + "）");
                    if (fault.status->retryAfter)
                        response.headers.emplace_back("Retry-After", *fault.status->retryAfter);
                } else {
                    const Router::Match match = config.router.match(request.method, request.path);
                    if (!match.route) {
                        bodyComplete = skipBody();
                        response = match.pathKnown ? errorResponse(405, "Method Not Allowed")
                                                   : errorResponse(404, "Not Found");
                    } else {
                        request.params = match.params;
                        std::optional<Response> refusal;
                        // Runs before any body byte is read, so an upload can be refused without
                        // being transferred.
                        if (match.route->streamsBody && match.route->precheck) {
                            try {
                                refusal = match.route->precheck(request);
                            } catch (...) {
                                // The body is dealt with before rethrowing, so that a small one
                                // does not cost the connection; the outer handlers build the
                                // answer.
                                bodyComplete = skipBody();
                                throw;
                            }
                        }
                        if (refusal) {
                            bodyComplete = skipBody();
                            response = std::move(*refusal);
                        } else if (match.route->streamsBody) {
                            // The random name keeps simultaneous uploads apart.
                            tempFile = config.tempDir / ("body-" + randomToken(12));
                            std::optional<DigestingWriter> writer;
                            try {
                                writer.emplace(tempFile, chunk.size());
                            } catch (const std::runtime_error &) {
                                throw HttpError(500, "无法创建临时文件");
                            }
                            bodyComplete = readBody([&](const char *data, std::size_t n) { writer->write(data, n); },
                                                    std::nullopt);
                            const DigestingWriter::Result written = writer->finish();
                            if (!bodyComplete) {
                                // Returning here bypasses the cleanup after the handlers, so the
                                // partial file is removed on the spot.
                                std::error_code ignored;
                                std::filesystem::remove(tempFile, ignored);
                                return true;
                            }
                            if (!written.ok) throw HttpError(500, "无法写入临时文件");
                            request.streamed = StreamedBody{tempFile, bodyRead, written.md5Hex};
                        } else {
                            // A declared length over the limit is refused before reading; the
                            // check inside the sink catches chunked bodies, whose size is unknown
                            // in advance.
                            const auto length = parser.content_length();
                            if (length && *length > maxInMemoryBody) {
                                bodyComplete = false;
                                throw HttpError(413, "请求体过大");
                            }
                            bodyComplete = readBody(
                                [&](const char *data, std::size_t n) {
                                    if (request.body.size() + n > maxInMemoryBody) throw HttpError(413, "请求体过大");
                                    request.body.append(data, n);
                                },
                                std::nullopt);
                            if (!bodyComplete) return true;
                        }
                        if (!refusal) response = match.route->handle(request);
                    }
                }
            } catch (const HttpError &e) {
                response = errorResponse(e.status(), e.detail());
            } catch (const nlohmann::json::exception &e) {
                response = errorResponse(422, std::string("请求字段类型不正确: ") + e.what());
            } catch (const std::exception &e) {
                response = errorResponse(500, std::string("internal error: ") + e.what());
            }
            // Runs after success and failure alike; a handler that wants to keep the upload must
            // move or copy it before returning.
            if (!tempFile.empty()) {
                std::error_code ignored;
                std::filesystem::remove(tempFile, ignored);
            }

            http::response<http::string_body> res{static_cast<http::status>(response.status), parser.get().version()};
            res.set(http::field::server, "ondrel-devservice");
            if (!response.contentType.empty()) res.set(http::field::content_type, response.contentType);
            // set() replaces a field of the same name, so a route can override the two set above.
            for (const auto &[name, value] : response.headers)
                res.set(name, value);
            // With body bytes left over, the next header read would take them for a new request,
            // so the connection must close.
            const bool keepAlive = parser.get().keep_alive() && bodyDone;
            res.keep_alive(keepAlive);
            res.body() = std::move(response.body);
            // Derives Content-Length from the body, so it has to follow the assignment above.
            res.prepare_payload();
            // Recorded before the answer leaves: a client that has its response must find the request complete.
            if (record) config.recorder.finish(sequence, request, response.status);
            http::write(stream, res, ec);
            if (!ec && !bodyDone) drainBeforeClose(socket);
            if (ec || !keepAlive) return false;
        }
    }

    // Must not be called from a connection thread, which would then have to join itself.
    void stop()
    {
        {
            const std::lock_guard lock(stopMutex);
            if (stopping) return;
            stopping = true;
        }
        stopSignal.notify_all();
        if (ioThread.joinable()) {
            // Closing is posted so that it runs on the thread that handles the accepts. Posted
            // before the work guard goes, it still executes, and run() returns once the cancelled
            // accepts have completed.
            net::post(io, [this] {
                const std::lock_guard lock(acceptorsMutex);
                beast::error_code ec;
                for (auto &acceptor : acceptors)
                    acceptor->close(ec);
            });
            work.reset();
            ioThread.join();
        }
        std::list<Connection> remaining;
        {
            const std::lock_guard lock(connectionsMutex);
            for (Connection &c : connections) {
                beast::error_code ec;
                // Wakes a thread blocked on the socket but leaves closing to that thread, which
                // still uses it.
                if (!c.finished) c.socket->shutdown(tcp::socket::shutdown_both, ec);
            }
            // Splicing moves the list nodes without relocating them, so references held by the
            // threads stay valid. The joins come after the lock is released because run() needs it
            // to finish.
            remaining.splice(remaining.end(), connections);
        }
        for (Connection &c : remaining)
            c.thread.join();
    }
};

HttpServer::HttpServer(Config config) : impl(std::make_unique<Impl>(std::move(config))) {}

HttpServer::~HttpServer()
{
    stop();
}

std::uint16_t HttpServer::listen(std::uint16_t port)
{
    return impl->bind(port, false);
}

std::uint16_t HttpServer::listenTls(const std::string &certificatePem, const std::string &keyPem)
{
    // The context is complete before the port opens, so unusable PEM data throws without leaving a
    // listener behind.
    impl->tlsContext = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl->tlsContext->use_certificate_chain(net::buffer(certificatePem));
    impl->tlsContext->use_private_key(net::buffer(keyPem), ssl::context::pem);
    return impl->bind(0, true);
}

void HttpServer::stop()
{
    impl->stop();
}

} // namespace ondrel::dev
