// Time to the first byte of a range request in the middle of a video (a 9-block video, the range starting in block
// 4), from a raw loopback socket client in this process: a fresh encrypted session that was not prefetched (cold)
// against the same session after prepare(0), which reads blocks 0, 8 and 1 to 7, and the same server over a plain
// copy of the video. Each is measured with a client asleep in recv(), as a player waits, and with one spinning on
// recv(), which leaves its own wake-up out. The page cache is warm in every case; "cold" is about the server, not the
// disk.
#include "preview_bench_support.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

using namespace ondrel;
using namespace ondrel::bench;

namespace {

const char *const usage = "bench_preview_first_byte [--repeats N]\n"
                          "  --repeats  requests of each kind with each client (default 50): each cold one on a fresh\n"
                          "             session, each prefetched one after a fresh prepare(0); median and p95 reported";

constexpr qint64 videoBlocks = 9;
// Half-way into block 4.
constexpr qint64 rangeStart = 4 * qint64(plainBlockBytes) + qint64(plainBlockBytes) / 2;

// How the client waits for the response: asleep in recv(), as a player does, or spinning on a non-blocking recv(),
// so that how soon this thread is woken up takes no part.
enum class Wait { blocking, spinning };

// One range request on a fresh connection: milliseconds from before connect() to the first body byte and to the last.
struct Timed
{
    double firstByteMs = 0;
    double wholeMs = 0;
};

class Socket final
{
public:
    Socket() : descriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        if (descriptor < 0) throw std::runtime_error("no socket");
    }
    ~Socket() { ::close(descriptor); }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    int get() const noexcept { return descriptor; }

private:
    int descriptor;
};

Timed rangeRequest(const QString &url, const QString &authorization, const QByteArray &expectedBody, Wait wait)
{
    const QUrl parsed(url);
    const QByteArray request = "GET " + parsed.path().toLatin1() +
                               " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(parsed.port()) +
                               "\r\nAuthorization: " + authorization.toLatin1() +
                               "\r\nRange: bytes=" + QByteArray::number(rangeStart) + "-\r\nConnection: close\r\n\r\n";
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(parsed.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    // Buffers are made before the clock starts; the time of the first body byte is taken before it is copied.
    QByteArray received;
    received.reserve(expectedBody.size() + 4096);
    std::vector<char> buffer(256 * 1024);
    Timed timed;
    qsizetype headerEnd = -1;

    const auto start = Clock::now();
    const Socket socket;
    const timeval limit{10, 0};
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const int one = 1;
    ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot connect to " + url.toStdString());
    if (::send(socket.get(), request.constData(), std::size_t(request.size()), MSG_NOSIGNAL) != request.size())
        throw std::runtime_error("cannot send the request");
    for (;;) {
        const ssize_t n = ::recv(socket.get(), buffer.data(), buffer.size(), wait == Wait::spinning ? MSG_DONTWAIT : 0);
        if (n < 0 && wait == Wait::spinning && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (Clock::now() - start > std::chrono::seconds(10)) throw std::runtime_error("the response did not come");
            continue;
        }
        const auto arrived = Clock::now();
        if (n < 0) throw std::runtime_error("the response did not come");
        if (n == 0) break;
        received.append(buffer.data(), n);
        if (headerEnd < 0) {
            headerEnd = received.indexOf("\r\n\r\n");
            if (headerEnd >= 0) headerEnd += 4;
        }
        if (headerEnd >= 0 && timed.firstByteMs == 0 && received.size() > headerEnd)
            timed.firstByteMs = std::chrono::duration<double>(arrived - start).count() * 1000;
    }
    timed.wholeMs = secondsSince(start) * 1000;
    if (headerEnd < 0 || !received.startsWith("HTTP/1.1 206 ") || received.mid(headerEnd) != expectedBody)
        throw std::runtime_error("the range came back wrong from " + url.toStdString());
    return timed;
}

struct Series
{
    std::vector<double> firstByte;
    std::vector<double> whole;

    void add(const Timed &timed)
    {
        firstByte.push_back(timed.firstByteMs);
        whole.push_back(timed.wholeMs);
    }
};

// The three kinds of request, each with both clients.
struct Kinds
{
    Series cold[2];
    Series prefetched[2];
    Series plain[2];
};

void printRow(const char *row, const std::vector<double> &values)
{
    std::printf("    %-60s %8.3f %8.3f %8.3f %8.3f\n", row, median(values), percentile(values, 0.95),
                *std::min_element(values.begin(), values.end()), *std::max_element(values.begin(), values.end()));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const Arguments arguments(argc, argv, {{"repeats", 50}}, {}, usage);
    const int repeats = int(std::max(1LL, arguments["repeats"]));
    QTemporaryDir work(QStringLiteral("/tmp/ondrel-bench-first-byte-XXXXXX"));
    if (!work.isValid()) return 1;

    try {
        const qint64 bytes = videoBlocks * qint64(plainBlockBytes);
        const PreviewCapture capture = makePreviewCapture(QDir(work.path()), QStringLiteral("S_bench_seek"), 1, bytes);
        warmPageCache(capture.encryptedFiles + QStringList{capture.plainFile});
        const QByteArray expected = readRange(capture.plainFile, rangeStart, bytes - rangeStart);

        const QByteArray loadBefore = loadAverage();
        Kinds kinds;
        std::vector<double> prepareMs;
        const auto warm = openEncryptedSession(capture);
        const QString warmUrl = warm->url(warm->segments().front().channels.value(0));
        for (int repeat = 0; repeat < repeats; ++repeat) {
            for (const Wait wait : {Wait::blocking, Wait::spinning}) {
                const auto client = std::size_t(wait);
                {
                    const auto session = openEncryptedSession(capture);
                    kinds.cold[client].add(rangeRequest(session->url(session->segments().front().channels.value(0)),
                                                        session->authorization(), expected, wait));
                    closeSession(*session);
                }
                {
                    const auto start = Clock::now();
                    waitForTask(warm->prepare(0));
                    prepareMs.push_back(secondsSince(start) * 1000);
                    kinds.prefetched[client].add(rangeRequest(warmUrl, warm->authorization(), expected, wait));
                }
                {
                    const BenchServer server(
                        std::make_unique<PlainFileBlockSource>(std::vector<QString>{capture.plainFile}));
                    kinds.plain[client].add(rangeRequest(server.url(0), server.authorization(), expected, wait));
                }
            }
        }
        closeSession(*warm);
        const QByteArray loadAfter = loadAverage();

        std::printf("bench_preview_first_byte: a %lld-block video, GET with Range: bytes=%lld- (block 4 onwards, "
                    "%.1f MiB), %d request(s) of each kind with each client on fresh loopback connections from a "
                    "socket client in this process; page cache warm (every file read once before timing); nproc %d, "
                    "load average %s before, %s after\n",
                    videoBlocks, rangeStart, double(bytes - rangeStart) / double(mib), repeats,
                    QThread::idealThreadCount(), loadBefore.constData(), loadAfter.constData());
        const char *const clients[] = {"blocking recv", "spinning recv"};
        std::printf("    %-60s %8s %8s %8s %8s\n", "time to the first body byte, ms", "median", "p95", "min", "max");
        for (const std::size_t client : {0u, 1u}) {
            const auto row = [&](const char *kind) { return std::string(kind) + ", " + clients[client]; };
            printRow(row("encrypted, fresh session, no prepare (cold)").c_str(), kinds.cold[client].firstByte);
            printRow(row("encrypted, after prepare(0) (prefetched)").c_str(), kinds.prefetched[client].firstByte);
            printRow(row("plain-file source, fresh server (anchor)").c_str(), kinds.plain[client].firstByte);
        }
        std::printf("    %-60s %8s %8s %8s %8s\n", "whole range (4.5 MiB), blocking recv, ms", "median", "p95", "min",
                    "max");
        printRow("encrypted, cold", kinds.cold[0].whole);
        printRow("encrypted, prefetched", kinds.prefetched[0].whole);
        printRow("plain-file source", kinds.plain[0].whole);
        printRow("prepare(0) itself (9 blocks read and decrypted), ms", prepareMs);
        const std::vector<double> &target = kinds.prefetched[0].firstByte;
        std::printf("    cold / prefetched first byte, medians: %.2fx blocking, %.2fx spinning\n",
                    median(kinds.cold[0].firstByte) / median(target),
                    median(kinds.cold[1].firstByte) / median(kinds.prefetched[1].firstByte));
        std::printf("    target under 5 ms prefetched (blocking client): median %.3f ms, p95 %.3f ms, %s\n",
                    median(target), percentile(target, 0.95),
                    percentile(target, 0.95) < 5 ? "met"
                                                 : (median(target) < 5 ? "met at the median, not at p95" : "MISSED"));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_preview_first_byte: %s\n", e.what());
        return 1;
    }
    return 0;
}
