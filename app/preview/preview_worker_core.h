#pragma once

// Private to the preview worker's sources: the state its one event loop owns, and the loop's coroutines. Nothing
// here is touched from another thread; other threads reach the loop only by posting to it.

#include "preview/block_source.h"
#include "preview/preview_worker.h"

#include <QPromise>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ondrel::preview_detail {

namespace net = boost::asio;
using tcp = net::ip::tcp;

inline constexpr std::chrono::seconds blockReadLimit{30};
inline constexpr int maxStreamingResponses = 8;

// Wakes the one coroutine waiting on it.
class LoopSignal final
{
public:
    void notify() noexcept;
    net::awaitable<void> wait();

private:
    net::steady_timer *waiting = nullptr;
};

struct BlockAddress
{
    int fileId = 0;
    std::uint32_t blockIndex = 0;

    auto operator<=>(const BlockAddress &) const = default;
};

struct PrefetchRequest
{
    int segmentIndex = 0;
    QPromise<bool> reply;
};
struct CloseRequest
{
    QPromise<bool> reply;
};
using ControlRequest = std::variant<PrefetchRequest, CloseRequest>;

class WorkerCore final
{
public:
    // `segmentFiles`: the file ids of each segment, segments in ascending order of number.
    WorkerCore(std::unique_ptr<BlockSource> blocks, std::vector<std::vector<int>> segmentFiles, std::string bearer,
               PreviewEventSink sink);
    ~WorkerCore();
    WorkerCore(const WorkerCore &) = delete;
    WorkerCore &operator=(const WorkerCore &) = delete;

    BlockSource &blocks() noexcept { return *source; }

    // Serving (preview_server.cpp).
    net::awaitable<void> acceptLoop(tcp::acceptor &acceptor);

    // Control (preview_worker.cpp).
    void queueControl(ControlRequest request);
    net::awaitable<void> controlLoop(tcp::acceptor &acceptor);

    // Once the loop has stopped, nothing left in it may touch this state any more.
    void beginTeardown() noexcept { tearingDown = true; }

private:
    enum class Outcome { keepAlive, close, abort };
    class InFlight;
    class Streaming;
    class SocketEntry;

    net::awaitable<void> connection(tcp::socket socket);
    template <class Request> net::awaitable<Outcome> respond(tcp::socket &socket, const Request &request);
    template <class Response>
    net::awaitable<Outcome> streamBody(tcp::socket &socket, Response &response, int fileId, std::uint64_t start,
                                       std::uint64_t end);
    net::awaitable<BlockResult> takeBlock(BlockAddress address);
    net::awaitable<std::vector<BlockResult>> readBlocks(std::vector<BlockAddress> wanted);
    void report(int fileId, BlockFailure failure) const;
    std::optional<int> fileIdOf(std::string_view target) const;
    bool authorized(std::string_view header) const noexcept;

    net::awaitable<bool> prefetch(int segmentIndex);
    net::awaitable<void> shutdown(tcp::acceptor &acceptor);
    void wipePrepared() noexcept;

    std::unique_ptr<BlockSource> source;
    const std::vector<std::vector<int>> segments;
    std::string authorization;
    const PreviewEventSink events;

    std::map<BlockAddress, SecretBytes> prepared;
    int activeStreams = 0;
    bool closing = false;
    int inFlight = 0;
    bool tearingDown = false;
    std::set<tcp::socket *> sockets;
    LoopSignal idle;
    std::deque<ControlRequest> control;
    LoopSignal controlArrived;
};

} // namespace ondrel::preview_detail
