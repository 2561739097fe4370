// The preview worker's thread: its start, its control requests (prefetch, close) and the handle other threads hold.

#include "preview/preview_worker.h"

#include "core/errors.h"
#include "preview/channel_block_source.h"
#include "preview/prefetch_order.h"
#include "preview/preview_index.h"
#include "preview/preview_worker_core.h"

#include <QByteArray>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/rand.h>

#include <condition_variable>
#include <mutex>
#include <optional>

namespace ondrel {

using preview_detail::BlockAddress;
using preview_detail::CloseRequest;
using preview_detail::ControlRequest;
using preview_detail::PrefetchRequest;
using preview_detail::WorkerCore;
namespace net = preview_detail::net;
using tcp = preview_detail::tcp;

namespace {

// How long a dropped handle waits for the worker's thread before leaving it to end on its own.
constexpr std::chrono::seconds endWaitOnDestruction{2};

} // namespace

// What the handle and the worker's thread share. The thread registers its loop and block source here while they
// exist, so that other threads can post to the loop or stop it without touching anything else of it.
class PreviewWorker::Shared
{
public:
    Shared()
    {
        startPromise.start();
        startFuture = startPromise.future();
        endedPromise.start();
        endedFuture = endedPromise.future();
    }

    // Hands a control request to the loop; once the loop is gone the request is dropped, and its asker sees the
    // promise cancelled.
    void postControl(ControlRequest request)
    {
        std::lock_guard lock(mutex);
        if (!loop) return;
        net::post(*loop,
                  [core = worker, queued = std::move(request)]() mutable { core->queueControl(std::move(queued)); });
    }

    void terminate() noexcept
    {
        std::lock_guard lock(mutex);
        terminated = true;
        if (loop) loop->stop();
        if (source) source->requestStop();
    }

    // False when terminate() came first: the loop is not to run.
    bool attach(net::io_context &io, WorkerCore &core)
    {
        std::lock_guard lock(mutex);
        if (terminated) return false;
        loop = &io;
        worker = &core;
        source = &core.blocks();
        return true;
    }

    void detach() noexcept
    {
        std::lock_guard lock(mutex);
        loop = nullptr;
        worker = nullptr;
        source = nullptr;
    }

    bool wasTerminated()
    {
        std::lock_guard lock(mutex);
        return terminated;
    }

    void markEnded()
    {
        {
            std::lock_guard lock(mutex);
            ended = true;
        }
        endedWake.notify_all();
        endedPromise.finish();
    }

    bool waitEnded(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(mutex);
        return endedWake.wait_for(lock, limit, [this] { return ended; });
    }

    // Worker thread only.
    QPromise<PreviewStartReply> startPromise;
    QFuture<PreviewStartReply> startFuture;
    QPromise<void> endedPromise;
    QFuture<void> endedFuture;

private:
    std::mutex mutex;
    std::condition_variable endedWake;
    net::io_context *loop = nullptr;
    WorkerCore *worker = nullptr;
    BlockSource *source = nullptr;
    bool terminated = false;
    bool ended = false;
};

namespace preview_detail {

void LoopSignal::notify() noexcept
{
    if (waiting) waiting->cancel();
}

net::awaitable<void> LoopSignal::wait()
{
    net::steady_timer timer(co_await net::this_coro::executor, net::steady_timer::time_point::max());
    waiting = &timer;
    // Also when the loop drops this coroutine unfinished.
    struct Forget
    {
        net::steady_timer *&slot;
        ~Forget() { slot = nullptr; }
    } const forget{waiting};
    boost::system::error_code ec;
    co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
}

WorkerCore::WorkerCore(std::unique_ptr<BlockSource> blocks, std::vector<std::vector<int>> segmentFiles,
                       std::string bearer, PreviewEventSink sink)
    : source(std::move(blocks)), segments(std::move(segmentFiles)), authorization(std::move(bearer)),
      events(std::move(sink))
{
}

WorkerCore::~WorkerCore()
{
    wipePrepared();
    wipeMemory(authorization.data(), authorization.size());
}

void WorkerCore::wipePrepared() noexcept
{
    // Each block wipes itself as it is destroyed.
    prepared.clear();
}

void WorkerCore::queueControl(ControlRequest request)
{
    control.push_back(std::move(request));
    controlArrived.notify();
}

net::awaitable<void> WorkerCore::controlLoop(tcp::acceptor &acceptor)
{
    for (;;) {
        while (control.empty())
            co_await controlArrived.wait();
        ControlRequest request = std::move(control.front());
        control.pop_front();
        if (auto *prefetchRequest = std::get_if<PrefetchRequest>(&request)) {
            const bool ready = co_await prefetch(prefetchRequest->segmentIndex);
            prefetchRequest->reply.addResult(ready);
            prefetchRequest->reply.finish();
            continue;
        }
        co_await shutdown(acceptor);
        auto &closeRequest = std::get<CloseRequest>(request);
        closeRequest.reply.addResult(true);
        closeRequest.reply.finish();
        // Requests behind the close are dropped with the queue; their askers see them cancelled.
        co_return;
    }
}

net::awaitable<bool> WorkerCore::prefetch(int segmentIndex)
{
    wipePrepared();
    if (segmentIndex < 0 || static_cast<std::size_t>(segmentIndex) >= segments.size()) co_return false;
    const std::vector<int> &files = segments[static_cast<std::size_t>(segmentIndex)];
    std::vector<std::vector<std::uint32_t>> orders;
    for (const int fileId : files)
        orders.push_back(
            prefetchOrder(static_cast<std::uint32_t>((source->plaintextLength(fileId) - 1) / plainBlockBytes)));

    // Pass r reads the r-th block of every file at once, one per channel thread.
    for (std::size_t pass = 0; pass < prefetchPasses; ++pass) {
        std::vector<BlockAddress> wanted;
        for (std::size_t file = 0; file < files.size(); ++file)
            if (pass < orders[file].size()) wanted.push_back({files[file], orders[file][pass]});
        if (wanted.empty()) break;
        std::vector<BlockResult> read = co_await readBlocks(wanted);
        for (std::size_t slot = 0; slot < wanted.size(); ++slot) {
            if (read[slot].failure != BlockFailure::none) {
                wipePrepared();
                co_return false;
            }
            prepared.insert_or_assign(wanted[slot], std::move(read[slot].bytes));
        }
    }
    co_return true;
}

net::awaitable<void> WorkerCore::shutdown(tcp::acceptor &acceptor)
{
    closing = true;
    wipePrepared();
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (tcp::socket *socket : sockets) {
        socket->set_option(net::socket_base::linger(true, 0), ignored);
        socket->close(ignored);
    }
    while (inFlight > 0)
        co_await idle.wait();
    source->close();
}

} // namespace preview_detail

namespace {

QString drawToken()
{
    QByteArray random(32, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(random.data()), static_cast<int>(random.size())) != 1)
        throw StateError(QStringLiteral("No random bytes for the preview token"));
    QString token = QString::fromLatin1(random.toBase64(QByteArray::Base64UrlEncoding));
    wipeMemory(random.data(), static_cast<std::size_t>(random.size()));
    return token;
}

void replyStartFailure(PreviewWorker::Shared &shared)
{
    PreviewStartReply reply;
    reply.failure = QString::fromUtf8(previewStartFailure);
    shared.startPromise.addResult(reply);
    shared.startPromise.finish();
}

// Binds the server, answers the opener and runs the loop until the worker is closed or terminated. Throws only
// before the answer went out.
void serveUntilClosed(PreviewWorker::Shared &shared, std::unique_ptr<BlockSource> source,
                      const QList<std::pair<qint64, QMap<int, int>>> &segments, const PreviewEventSink &events)
{
    const QString token = drawToken();
    const QString bearer = QStringLiteral("Bearer ") + token;
    std::vector<std::vector<int>> segmentFiles;
    PreviewStartReply reply;
    for (const auto &[number, channels] : segments) {
        std::vector<int> files;
        QMap<int, QString> channelIds;
        for (auto it = channels.cbegin(); it != channels.cend(); ++it) {
            files.push_back(it.value());
            channelIds.insert(it.key(), QString::number(it.value()));
        }
        segmentFiles.push_back(std::move(files));
        reply.segments.append({number, channelIds});
    }

    // The core outlives the loop: coroutines the loop still holds when it is destroyed may touch it on the way out.
    WorkerCore core(std::move(source), std::move(segmentFiles), bearer.toStdString(), events);
    net::io_context io(1);
    std::optional<tcp::acceptor> acceptor;
    acceptor.emplace(io);
    acceptor->open(tcp::v4());
    acceptor->bind({net::ip::address_v4::loopback(), 0});
    acceptor->listen();
    reply.baseUrl = QStringLiteral("http://127.0.0.1:%1").arg(acceptor->local_endpoint().port());
    reply.authorization = bearer;

    net::co_spawn(io, core.acceptLoop(*acceptor), net::detached);
    net::co_spawn(io, core.controlLoop(*acceptor), net::detached);
    const bool attached = shared.attach(io, core);
    shared.startPromise.addResult(reply);
    shared.startPromise.finish();
    if (attached) {
        try {
            io.run();
        } catch (const std::exception &) {
            // A handler that threw ends the loop; the cleanup below still runs and the opener sees the worker end.
        }
    }
    shared.detach();
    core.beginTeardown();
    core.blocks().close();
    acceptor.reset();
}

} // namespace

PreviewWorker::PreviewWorker(Passkey, std::shared_ptr<Shared> state) : shared(std::move(state)) {}

std::unique_ptr<PreviewWorker> PreviewWorker::start(QString folder, SecretBytes contentKey, PreviewEventSink events)
{
    auto shared = std::make_shared<Shared>();
    auto worker = std::make_unique<PreviewWorker>(Passkey{}, shared);
    worker->thread = std::thread(
        [shared, folder = std::move(folder), key = std::move(contentKey), events = std::move(events)]() mutable {
            try {
                std::unique_ptr<BlockSource> source;
                QList<std::pair<qint64, QMap<int, int>>> segments;
                {
                    const PreviewIndex index = indexPreviewFolder(folder);
                    source = std::make_unique<ChannelBlockSource>(index, key);
                    key.wipe();
                    for (auto it = index.segments.cbegin(); it != index.segments.cend(); ++it)
                        segments.append({it.key(), it.value()});
                }
                if (shared->wasTerminated()) throw StateError(QStringLiteral("terminated"));
                serveUntilClosed(*shared, std::move(source), segments, events);
            } catch (const std::exception &) {
                // The detail stays here: the opener gets the one start-failure text.
                key.wipe();
                if (!shared->startFuture.isFinished()) replyStartFailure(*shared);
            }
            shared->markEnded();
        });
    return worker;
}

std::unique_ptr<PreviewWorker> PreviewWorker::serve(std::unique_ptr<BlockSource> source, PreviewEventSink events)
{
    auto shared = std::make_shared<Shared>();
    auto worker = std::make_unique<PreviewWorker>(Passkey{}, shared);
    worker->thread = std::thread([shared, source = std::move(source), events = std::move(events)]() mutable {
        try {
            QList<std::pair<qint64, QMap<int, int>>> segments;
            for (int id = 0; id < source->fileCount(); ++id)
                segments.append({id + 1, QMap<int, int>{{0, id}}});
            serveUntilClosed(*shared, std::move(source), segments, events);
        } catch (const std::exception &) {
            if (!shared->startFuture.isFinished()) replyStartFailure(*shared);
        }
        shared->markEnded();
    });
    return worker;
}

PreviewWorker::~PreviewWorker()
{
    terminate();
    shared->waitEnded(endWaitOnDestruction);
    release();
}

QFuture<PreviewStartReply> PreviewWorker::startReply() const
{
    return shared->startFuture;
}

QFuture<bool> PreviewWorker::prefetch(int segmentIndex)
{
    QPromise<bool> promise;
    promise.start();
    QFuture<bool> answer = promise.future();
    shared->postControl(PrefetchRequest{segmentIndex, std::move(promise)});
    return answer;
}

QFuture<bool> PreviewWorker::close()
{
    QPromise<bool> promise;
    promise.start();
    QFuture<bool> answer = promise.future();
    shared->postControl(CloseRequest{std::move(promise)});
    return answer;
}

void PreviewWorker::terminate() noexcept
{
    shared->terminate();
}

QFuture<void> PreviewWorker::ended() const
{
    return shared->endedFuture;
}

void PreviewWorker::release() noexcept
{
    if (!thread.joinable()) return;
    if (shared->waitEnded(std::chrono::milliseconds(0)))
        thread.join();
    else
        thread.detach(); // it holds its own share of everything it touches
}

} // namespace ondrel
