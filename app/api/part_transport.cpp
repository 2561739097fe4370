#include "api/part_transport.h"

#include "core/errors.h"

#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QNetworkProxyQuery>
#include <QPromise>

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace ondrel {
namespace {

using Clock = std::chrono::steady_clock;

// Fewer, larger writes: the default 64 KiB buffer leaves loopback and fast links well below line rate.
constexpr long uploadBufferBytes = 1024 * 1024;
constexpr int maxRedirects = 10;
// Wake-ups and curl's own timers end a poll early; this only bounds an idle wait.
constexpr int idlePollMs = 1000;

void initCurl()
{
    static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (initialised != CURLE_OK) throw StateError(QStringLiteral("libcurl could not be initialised"));
}

TransportError::Kind kindOf(CURLcode code)
{
    using Kind = TransportError::Kind;
    switch (code) {
    case CURLE_COULDNT_CONNECT:
        return Kind::Connect;
    case CURLE_COULDNT_RESOLVE_HOST:
        return Kind::HostNotFound;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
        return Kind::Proxy;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
        return Kind::ConnectionLost;
    case CURLE_OPERATION_TIMEDOUT:
        return Kind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        return Kind::Tls;
    case CURLE_TOO_MANY_REDIRECTS:
        return Kind::Redirect;
    default:
        return Kind::Other;
    }
}

int defaultPort(const QUrl &url)
{
    return url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80;
}

bool sameOrigin(const QUrl &a, const QUrl &b)
{
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
           a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && a.port(defaultPort(a)) == b.port(defaultPort(b));
}

struct Exchange
{
    PartRequest request;
    QPromise<PartOutcome> promise;
    std::shared_ptr<std::atomic<bool>> stopFlag;
    CURL *easy = nullptr;
    curl_slist *headerList = nullptr;
    bool inMulti = false;
    qsizetype sent = 0;
    ApiResponse response;
    int redirects = 0;
    Clock::time_point deadline;
    char errorText[CURL_ERROR_SIZE] = {};

    Exchange() = default;
    Exchange(const Exchange &) = delete;
    Exchange &operator=(const Exchange &) = delete;
    ~Exchange()
    {
        if (easy) curl_easy_cleanup(easy);
        curl_slist_free_all(headerList);
    }
};

size_t readBody(char *buffer, size_t size, size_t count, void *user)
{
    auto *exchange = static_cast<Exchange *>(user);
    if (exchange->stopFlag->load(std::memory_order_relaxed)) return CURL_READFUNC_ABORT;
    const qsizetype left = exchange->request.body.size() - exchange->sent;
    const qsizetype n = std::min<qsizetype>(left, static_cast<qsizetype>(size * count));
    std::memcpy(buffer, exchange->request.body.constData() + exchange->sent, static_cast<size_t>(n));
    exchange->sent += n;
    return static_cast<size_t>(n);
}

int seekBody(void *user, curl_off_t offset, int origin)
{
    auto *exchange = static_cast<Exchange *>(user);
    if (origin != SEEK_SET || offset < 0 || offset > exchange->request.body.size()) return CURL_SEEKFUNC_CANTSEEK;
    exchange->sent = static_cast<qsizetype>(offset);
    return CURL_SEEKFUNC_OK;
}

size_t receiveBody(char *data, size_t size, size_t count, void *user)
{
    auto *exchange = static_cast<Exchange *>(user);
    exchange->response.body.append(data, static_cast<qsizetype>(size * count));
    return size * count;
}

size_t receiveHeader(char *data, size_t size, size_t count, void *user)
{
    auto *exchange = static_cast<Exchange *>(user);
    const QByteArray line = QByteArray(data, static_cast<qsizetype>(size * count)).trimmed();
    // Each status line (an interim 100, then the final one) starts the headers afresh.
    if (line.startsWith("HTTP/")) {
        exchange->response.headers.clear();
        exchange->response.body.clear();
        return size * count;
    }
    const auto colon = line.indexOf(':');
    if (colon > 0) exchange->response.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    return size * count;
}

std::chrono::milliseconds remaining(const Exchange &exchange)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(exchange.deadline - Clock::now());
}

} // namespace

PartProxy systemPartProxy(const QUrl &url)
{
    const QList<QNetworkProxy> proxies = QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(url));
    for (const QNetworkProxy &proxy : proxies) {
        QString scheme;
        switch (proxy.type()) {
        case QNetworkProxy::NoProxy:
            return {};
        case QNetworkProxy::HttpProxy:
            scheme = QStringLiteral("http");
            break;
        case QNetworkProxy::Socks5Proxy:
            scheme = QStringLiteral("socks5h");
            break;
        default:
            continue; // a caching proxy cannot forward an upload
        }
        QUrl address;
        address.setScheme(scheme);
        address.setHost(proxy.hostName());
        address.setPort(proxy.port());
        return {address.toString(), proxy.user(), proxy.password()};
    }
    return {};
}

class PartTransport::Loop final
{
public:
    explicit Loop(Options options) : trusted(std::move(options.trustedCertificates))
    {
        initCurl();
        multi = curl_multi_init();
        if (!multi) throw StateError(QStringLiteral("libcurl could not start a transfer"));
        thread = std::thread([this] { run(); });
    }

    // Only once the thread was joined and no stop function is left.
    ~Loop() { curl_multi_cleanup(multi); }
    Loop(const Loop &) = delete;
    Loop &operator=(const Loop &) = delete;

    void add(std::unique_ptr<Exchange> exchange)
    {
        {
            const std::lock_guard lock(mutex);
            incoming.push_back(std::move(exchange));
        }
        wake();
    }

    // Any thread: ends the transfer thread's poll at once.
    void wake() { curl_multi_wakeup(multi); }

    void shutdown()
    {
        {
            const std::lock_guard lock(mutex);
            closing = true;
        }
        wake();
        if (thread.joinable()) thread.join();
    }

private:
    void run()
    {
        std::list<std::unique_ptr<Exchange>> active;
        for (;;) {
            std::deque<std::unique_ptr<Exchange>> arrived;
            bool stopping = false;
            {
                const std::lock_guard lock(mutex);
                arrived.swap(incoming);
                stopping = closing;
            }
            for (auto &exchange : arrived) {
                if (begin(*exchange)) active.push_back(std::move(exchange));
            }
            if (stopping) break;

            for (auto it = active.begin(); it != active.end();) {
                if ((*it)->stopFlag->load()) {
                    finishStopped(**it);
                    it = active.erase(it);
                } else {
                    ++it;
                }
            }

            int running = 0;
            curl_multi_perform(multi, &running);
            std::vector<std::pair<CURL *, CURLcode>> done;
            int queued = 0;
            while (CURLMsg *message = curl_multi_info_read(multi, &queued)) {
                if (message->msg == CURLMSG_DONE) done.emplace_back(message->easy_handle, message->data.result);
            }
            for (const auto &[easy, result] : done) {
                const auto it = std::find_if(active.begin(), active.end(),
                                             [easy = easy](const auto &exchange) { return exchange->easy == easy; });
                if (it != active.end() && complete(**it, result)) active.erase(it);
            }
            curl_multi_poll(multi, nullptr, 0, idlePollMs, nullptr);
        }
        for (auto &exchange : active)
            finishStopped(*exchange);
        const std::lock_guard lock(mutex);
        for (auto &exchange : incoming)
            finishStopped(*exchange);
        incoming.clear();
    }

    // Sets the exchange up and hands it to curl; false when it already ended.
    bool begin(Exchange &x)
    {
        x.deadline = Clock::now() + x.request.timeout;
        x.easy = curl_easy_init();
        if (!x.easy) {
            finishFailed(x, TransportError::Kind::Other, QStringLiteral("libcurl could not start a transfer"));
            return false;
        }
        CURL *easy = x.easy;
        curl_easy_setopt(easy, CURLOPT_PRIVATE, &x);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, x.errorText);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(x.request.body.size()));
        if (x.request.method != "PUT") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, x.request.method.constData());
        curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, uploadBufferBytes);
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, readBody);
        curl_easy_setopt(easy, CURLOPT_READDATA, &x);
        curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, seekBody);
        curl_easy_setopt(easy, CURLOPT_SEEKDATA, &x);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, receiveBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &x);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, receiveHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &x);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!trusted.isEmpty()) {
            curl_blob blob{const_cast<char *>(trusted.constData()), static_cast<size_t>(trusted.size()),
                           CURL_BLOB_COPY};
            curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
        }
        const PartProxy &proxy = x.request.proxy;
        if (proxy.url.isEmpty()) {
            // Without this, curl would also take a proxy from the environment on its own.
            curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
        } else {
            curl_easy_setopt(easy, CURLOPT_PROXY, proxy.url.toUtf8().constData());
            if (!proxy.user.isEmpty()) {
                curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, proxy.user.toUtf8().constData());
                curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, proxy.password.toUtf8().constData());
            }
        }
        for (const auto &[name, value] : std::as_const(x.request.headers)) {
            // "Name;" is curl's way to send a header with an empty value ("Name:" would remove it).
            const QByteArray line = value.isEmpty() ? name + ';' : name + ": " + value;
            x.headerList = curl_slist_append(x.headerList, line.constData());
        }
        // Exactly the caller's headers: no "Expect: 100-continue" round trip, no default "Accept".
        x.headerList = curl_slist_append(x.headerList, "Expect:");
        x.headerList = curl_slist_append(x.headerList, "Accept:");
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, x.headerList);
        return send(x, x.request.url);
    }

    bool send(Exchange &x, const QUrl &url)
    {
        const auto left = remaining(x);
        if (left.count() <= 0) {
            finishFailed(x, TransportError::Kind::Timeout, QStringLiteral("Operation timed out"), true);
            return false;
        }
        x.sent = 0;
        x.response = ApiResponse();
        x.errorText[0] = '\0';
        curl_easy_setopt(x.easy, CURLOPT_URL, url.toEncoded().constData());
        curl_easy_setopt(x.easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        if (curl_multi_add_handle(multi, x.easy) != CURLM_OK) {
            finishFailed(x, TransportError::Kind::Other, QStringLiteral("libcurl could not start a transfer"));
            return false;
        }
        x.inMulti = true;
        return true;
    }

    // True when the exchange ended; false when it goes on (a redirect that is followed).
    bool complete(Exchange &x, CURLcode result)
    {
        curl_multi_remove_handle(multi, x.easy);
        x.inMulti = false;
        if (result != CURLE_OK) {
            if (x.stopFlag->load()) {
                finishStopped(x);
                return true;
            }
            const QString text =
                x.errorText[0] ? QString::fromUtf8(x.errorText) : QString::fromUtf8(curl_easy_strerror(result));
            finishFailed(x, kindOf(result), text, result == CURLE_OPERATION_TIMEDOUT);
            return true;
        }
        long status = 0;
        curl_easy_getinfo(x.easy, CURLINFO_RESPONSE_CODE, &status);
        char *location = nullptr;
        curl_easy_getinfo(x.easy, CURLINFO_REDIRECT_URL, &location);
        // Only these two keep the method and the body; any other 3xx is the answer itself.
        if ((status == 307 || status == 308) && location) {
            const QUrl next = QUrl::fromEncoded(QByteArray(location));
            char *effective = nullptr;
            curl_easy_getinfo(x.easy, CURLINFO_EFFECTIVE_URL, &effective);
            const QUrl current = QUrl::fromEncoded(QByteArray(effective ? effective : ""));
            if (!next.isValid() || !sameOrigin(current, next)) {
                finishFailed(x, TransportError::Kind::Redirect,
                             QStringLiteral("Redirect to another origin refused: ") + next.toDisplayString());
                return true;
            }
            if (++x.redirects > maxRedirects) {
                finishFailed(x, TransportError::Kind::Redirect, QStringLiteral("Too many redirects"));
                return true;
            }
            return !send(x, next);
        }
        PartOutcome outcome;
        x.response.statusCode = static_cast<int>(status);
        outcome.response = std::move(x.response);
        finish(x, std::move(outcome));
        return true;
    }

    void finishFailed(Exchange &x, TransportError::Kind kind, const QString &text, bool timedOut = false)
    {
        PartOutcome outcome;
        outcome.failure = kind;
        outcome.errorText = text;
        outcome.timedOut = timedOut;
        finish(x, std::move(outcome));
    }

    void finishStopped(Exchange &x)
    {
        PartOutcome outcome;
        outcome.errorText = QStringLiteral("Operation canceled");
        outcome.stopped = true;
        finish(x, std::move(outcome));
    }

    void finish(Exchange &x, PartOutcome outcome)
    {
        if (x.easy) {
            if (x.inMulti) curl_multi_remove_handle(multi, x.easy);
            curl_easy_cleanup(x.easy);
            x.easy = nullptr;
            x.inMulti = false;
        }
        // The caller reuses its part buffer once it sees the outcome; a reference kept here would make it copy.
        x.request.body = QByteArray();
        x.promise.addResult(std::move(outcome));
        x.promise.finish();
    }

    const QByteArray trusted;
    CURLM *multi = nullptr;
    std::mutex mutex;
    std::deque<std::unique_ptr<Exchange>> incoming;
    bool closing = false;
    std::thread thread;
};

PartTransport::PartTransport() : PartTransport(Options{}) {}

PartTransport::PartTransport(Options options) : loop(std::make_shared<Loop>(std::move(options))) {}

PartTransport::~PartTransport()
{
    loop->shutdown();
}

PartTransport::Started PartTransport::start(PartRequest request)
{
    auto exchange = std::make_unique<Exchange>();
    exchange->request = std::move(request);
    exchange->stopFlag = std::make_shared<std::atomic<bool>>(false);
    exchange->promise.start();
    Started started{exchange->promise.future(), [flag = exchange->stopFlag, running = loop] {
                        flag->store(true);
                        running->wake();
                    }};
    loop->add(std::move(exchange));
    return started;
}

} // namespace ondrel
