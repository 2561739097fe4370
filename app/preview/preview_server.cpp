// The loopback HTTP side of the preview worker: who is served, which bytes, and how a failed read ends a response.

#include "decrypt/encrypted_layout.h"
#include "preview/preview_worker_core.h"
#include "preview/range_request.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <limits>

namespace ondrel::preview_detail {

namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

// Both limits are in bytes. A request over either makes the read fail, and connection() then cuts
// it without a response.
constexpr std::uint32_t requestHeaderLimit = 16384;
constexpr std::uint64_t requestBodyLimit = 65536;

// Only a view: the request it points into must outlive it.
std::string_view plain(boost::beast::string_view text)
{
    return {text.data(), text.size()};
}

// Makes an awaited operation store its failure in ec instead of throwing, so ec must live until
// the wait is over.
auto withError(error_code &ec)
{
    return net::redirect_error(net::use_awaitable, ec);
}

// Hands the kernel all that is left of a block at each send; asio's default cuts writes into 64 KiB pieces, which
// costs the one loop thread a system call and a wake-up each.
std::size_t wholeRemainder(const error_code &ec, std::size_t) noexcept
{
    // Returning 0 tells asio to stop the composed write after an error.
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
}

// Ends a connection without a proper close: the peer sees a reset, never a response cut short that looks whole.
void cut(tcp::socket &socket) noexcept
{
    error_code ignored;
    // Must come before close(): the zero linger time is what turns the close into a reset.
    socket.set_option(net::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

// Null means that report() sends no event: a timeout or a stop ends the response silently.
const char *eventCode(BlockFailure failure)
{
    switch (failure) {
    case BlockFailure::authentication:
        return "authentication_failed";
    case BlockFailure::sourceUnavailable:
        return "source_unavailable";
    case BlockFailure::sourceChanged:
        return "source_changed";
    case BlockFailure::none:
    case BlockFailure::timedOut:
    case BlockFailure::stopped:
        break;
    }
    return nullptr;
}

} // namespace

// Counts a running connection handler; shutdown waits for the count to reach zero.
class WorkerCore::InFlight final
{
public:
    explicit InFlight(WorkerCore &owner) : core(owner) { ++core.inFlight; }
    ~InFlight()
    {
        // Coroutines still held by the loop are destroyed during teardown, when the loop no longer
        // runs and nobody reads the count.
        if (core.tearingDown) return;
        if (--core.inFlight == 0) core.idle.notify();
    }
    InFlight(const InFlight &) = delete;
    InFlight &operator=(const InFlight &) = delete;

private:
    WorkerCore &core;
};

// Holds one of the maxStreamingResponses places while a GET body is sent, and gives it back on
// every way out of respond(), exceptions included. Refusals and HEAD requests take no place.
class WorkerCore::Streaming final
{
public:
    explicit Streaming(WorkerCore &owner) : core(owner) { ++core.activeStreams; }
    ~Streaming()
    {
        if (!core.tearingDown) --core.activeStreams;
    }
    Streaming(const Streaming &) = delete;
    Streaming &operator=(const Streaming &) = delete;

private:
    WorkerCore &core;
};

// Keeps an open connection where shutdown can cut it.
class WorkerCore::SocketEntry final
{
public:
    SocketEntry(WorkerCore &owner, tcp::socket &socket) : core(owner), entry(&socket) { core.sockets.insert(entry); }
    ~SocketEntry()
    {
        if (!core.tearingDown) core.sockets.erase(entry);
    }
    SocketEntry(const SocketEntry &) = delete;
    SocketEntry &operator=(const SocketEntry &) = delete;

private:
    WorkerCore &core;
    // Points at the socket parameter of connection(), which outlives this object because locals
    // are destroyed before parameters.
    tcp::socket *entry;
};

// Runs until shutdown() closes the acceptor. Each accepted socket moves into a detached coroutine
// of its own, so a slow peer does not hold up the next accept.
net::awaitable<void> WorkerCore::acceptLoop(tcp::acceptor &acceptor)
{
    const auto executor = co_await net::this_coro::executor;
    for (;;) {
        error_code ec;
        tcp::socket socket = co_await acceptor.async_accept(withError(ec));
        // Tested before ec: closing the acceptor completes the pending accept with an error, which
        // must end the loop and not lead to the pause below.
        if (closing || !acceptor.is_open()) co_return;
        if (ec) {
            // A failed accept (out of descriptors, a peer gone already) costs that one connection; a short pause keeps
            // a lasting failure from spinning the loop.
            net::steady_timer pause(executor, std::chrono::milliseconds(20));
            co_await pause.async_wait(withError(ec));
            continue;
        }
        net::co_spawn(executor, connection(std::move(socket)), net::detached);
    }
}

net::awaitable<void> WorkerCore::connection(tcp::socket socket)
{
    // The order of these two matters. Locals are destroyed in reverse, so the socket leaves the
    // registry before the count drops and may wake shutdown().
    const InFlight counted(*this);
    const SocketEntry registered(*this, socket);
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Kept across requests, because a read can already pick up bytes of the next request.
    boost::beast::flat_buffer buffer;
    try {
        for (;;) {
            // A parser takes one message only, hence a new one for each request.
            http::request_parser<http::string_body> parser;
            parser.header_limit(requestHeaderLimit);
            parser.body_limit(requestBodyLimit);
            error_code ec;
            co_await http::async_read(socket, buffer, parser, withError(ec));
            // The peer closed between two requests, so nothing was cut short and the socket's
            // destructor may close it normally.
            if (ec == http::error::end_of_stream) break;
            if (ec) {
                cut(socket);
                break;
            }
            const Outcome outcome = co_await respond(socket, parser.get());
            if (outcome == Outcome::abort) {
                cut(socket);
                break;
            }
            if (outcome == Outcome::close) {
                // Ends the sending side only after the bytes already queued, so the peer gets the
                // response whole.
                socket.shutdown(tcp::socket::shutdown_send, ignored);
                break;
            }
        }
    } catch (const std::exception &) {
        // Out of memory or a bug in a parser: this connection ends, the server goes on.
        cut(socket);
    }
}

// Compares the whole header value, "Bearer " included. The sizes must match first, as
// CRYPTO_memcmp reads that many bytes from both sides; its running time does not depend on where
// they differ. A missing header arrives as empty text and fails the size test.
bool WorkerCore::authorized(std::string_view header) const noexcept
{
    return header.size() == authorization.size() &&
           CRYPTO_memcmp(header.data(), authorization.data(), authorization.size()) == 0;
}

// Turns a target such as "/12?x=1" into 12 if the source has more than 12 files, and gives nullopt
// for whatever is not a known id.
std::optional<int> WorkerCore::fileIdOf(std::string_view target) const
{
    target = target.substr(0, target.find('?'));
    if (target.size() < 2 || target.front() != '/') return std::nullopt;
    const std::string_view id = target.substr(1);
    // Ids are written without leading zeros: "07" names nothing.
    if (id.size() > 9 || (id.size() > 1 && id.front() == '0')) return std::nullopt;
    // At most nine characters are left here, so the number fits an int.
    int value = 0;
    const auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), value);
    // from_chars stops at the first character it cannot use, so the end test refuses "3x"; it also
    // accepts a minus sign, so "-3" needs the test for negative values.
    if (error != std::errc() || end != id.data() + id.size() || value < 0 || value >= source->fileCount())
        return std::nullopt;
    return value;
}

// Answers one request. The checks for access, method, target and free stream places run in that
// order, and the first to fail decides the status. After them come the range, then a header alone
// for HEAD or a streamed body for GET. The Outcome tells connection() whether to read another
// request, close normally or reset.
template <class Request>
net::awaitable<WorkerCore::Outcome> WorkerCore::respond(tcp::socket &socket, const Request &request)
{
    http::response<http::empty_body> response{http::status::ok, request.version()};
    response.set(http::field::cache_control, "no-store, no-cache, max-age=0");
    response.set("X-Content-Type-Options", "nosniff");
    response.keep_alive(request.keep_alive());

    const auto refuse = [&](http::status status) {
        response.result(status);
        response.content_length(0);
    };
    std::optional<int> fileId;
    // Browsers add Origin to requests that scripts send to other sites; a request carrying it is
    // refused even with the right authorization.
    if (closing || !authorized(plain(request[http::field::authorization])) ||
        request.find(http::field::origin) != request.end()) {
        refuse(http::status::forbidden);
    } else if (request.method() != http::verb::get && request.method() != http::verb::head) {
        refuse(http::status::method_not_allowed);
        response.set(http::field::allow, "GET, HEAD");
    } else if (fileId = fileIdOf(plain(request.target())); !fileId) {
        refuse(http::status::not_found);
    } else if (activeStreams >= maxStreamingResponses) {
        refuse(http::status::service_unavailable);
    }

    error_code ec;
    // The empty fileId covers 403, 404 and 405. For 503 the id is already set, so only the status
    // shows the refusal.
    if (!fileId || response.result() != http::status::ok) {
        co_await http::async_write(socket, response, withError(ec));
        if (ec) co_return Outcome::abort;
        co_return response.keep_alive() ? Outcome::keepAlive : Outcome::close;
    }

    const std::uint64_t length = source->plaintextLength(*fileId);
    const auto rangeHeader = request.find(http::field::range);
    const RangeDecision range = decideRange(
        rangeHeader == request.end() ? std::nullopt : std::optional<std::string_view>(plain(rangeHeader->value())),
        length);
    if (range.status == 416) {
        refuse(http::status::range_not_satisfiable);
        response.set(http::field::content_range, "bytes */" + std::to_string(length));
        co_await http::async_write(socket, response, withError(ec));
        if (ec) co_return Outcome::abort;
        co_return response.keep_alive() ? Outcome::keepAlive : Outcome::close;
    }
    response.result(range.status);
    if (range.status == 206)
        response.set(http::field::content_range, "bytes " + std::to_string(range.start) + "-" +
                                                     std::to_string(range.end) + "/" + std::to_string(length));
    response.set(http::field::content_type, "video/mp4");
    response.set(http::field::accept_ranges, "bytes");
    // Both ends are inclusive: bytes 100 to 199 make a length of 100.
    response.content_length(range.end - range.start + 1);

    // HEAD gets the headers of the matching GET, Content-Length included, but no block is read.
    if (request.method() == http::verb::head) {
        http::response_serializer<http::empty_body> serializer(response);
        co_await http::async_write_header(socket, serializer, withError(ec));
        if (ec) co_return Outcome::abort;
        co_return response.keep_alive() ? Outcome::keepAlive : Outcome::close;
    }
    // No co_await lies between the activeStreams check and this line on the GET path, so on the
    // single loop thread two requests cannot both take the last place.
    const Streaming streaming(*this);
    co_return co_await streamBody(socket, response, *fileId, range.start, range.end);
}

// Sends bytes start to end, both inclusive, holding one block at a time. Once the headers are out
// the status cannot change, so a later failure returns abort and the peer sees a reset.
template <class Response>
net::awaitable<WorkerCore::Outcome> WorkerCore::streamBody(tcp::socket &socket, Response &response, int fileId,
                                                           std::uint64_t start, std::uint64_t end)
{
    const std::uint64_t length = source->plaintextLength(fileId);
    http::response_serializer<http::empty_body> serializer(response);
    bool headerSent = false;
    // With B for plainBlockBytes, start B+10 and end 2B+4 visit blocks 1 and 2: from block 1 go
    // bytes 10 to B-1, from block 2 bytes 0 to 4.
    for (std::uint64_t index = start / plainBlockBytes; index <= end / plainBlockBytes; ++index) {
        // Tested for each block, so that shutdown also stops a long stream between blocks.
        if (closing) co_return Outcome::abort;
        const std::uint64_t blockStart = index * plainBlockBytes;
        BlockResult block = co_await takeBlock({fileId, static_cast<std::uint32_t>(index)});
        if (block.failure != BlockFailure::none) {
            report(fileId, block.failure);
            co_return Outcome::abort;
        }
        // A block of another size than the file's would send other bytes than the headers promised.
        if (block.bytes.size() != std::min(plainBlockBytes, length - blockStart)) co_return Outcome::abort;

        error_code ec;
        // The headers go out with the first block, so that a file that cannot be read gets no response at all.
        if (!headerSent) {
            co_await http::async_write_header(socket, serializer, withError(ec));
            headerSent = true;
        }
        const std::uint64_t from = start > blockStart ? start - blockStart : 0;
        // One past the last byte to send from this block.
        const std::uint64_t to = std::min<std::uint64_t>(block.bytes.size(), end - blockStart + 1);
        if (!ec && to > from)
            co_await net::async_write(socket, net::buffer(block.bytes.data() + from, to - from), wholeRemainder,
                                      withError(ec));
        // Comes before the error test, so the plaintext is wiped after a failed write too.
        block.bytes.wipe();
        if (ec) co_return Outcome::abort;
    }
    co_return response.keep_alive() ? Outcome::keepAlive : Outcome::close;
}

// A prefetched block is handed out once: it is moved out and erased, and a second request for the
// same address reads it from the source again.
net::awaitable<BlockResult> WorkerCore::takeBlock(BlockAddress address)
{
    if (const auto ready = prepared.find(address); ready != prepared.end()) {
        BlockResult taken{std::move(ready->second), BlockFailure::none};
        prepared.erase(ready);
        co_return taken;
    }
    std::vector<BlockAddress> wanted{address};
    std::vector<BlockResult> read = co_await readBlocks(std::move(wanted));
    // readBlocks returns one result per address, so front() exists.
    BlockResult result = std::move(read.front());
    co_return result;
}

void WorkerCore::report(int fileId, BlockFailure failure) const
{
    const char *code = eventCode(failure);
    if (code && events) events(QString::number(fileId), QString::fromLatin1(code));
}

namespace {

// The reads of one readBlocks call; answers arrive on the loop's thread, in any order, possibly after the wait gave
// up (then they are only wiped).
struct PendingReads
{
    std::vector<std::optional<BlockResult>> results;
    std::size_t outstanding = 0;
    // Set only while readBlocks may still be waiting, since the timer lives in that coroutine's
    // frame.
    net::steady_timer *waiting = nullptr;

    void deliver(std::size_t slot, BlockResult result)
    {
        // A second answer for a slot is ignored, so outstanding drops once per slot.
        if (results[slot]) return;
        results[slot] = std::move(result);
        // Cancelling the timer is how the last answer wakes readBlocks before the limit.
        if (--outstanding == 0 && waiting) waiting->cancel();
    }
};

} // namespace

// Starts all reads at once and waits until each has answered or blockReadLimit has passed. Result
// i belongs to wanted[i], whatever order the answers came in.
net::awaitable<std::vector<BlockResult>> WorkerCore::readBlocks(std::vector<BlockAddress> wanted)
{
    const auto executor = co_await net::this_coro::executor;
    // Shared with the callbacks, so an answer arriving after this coroutine has returned still
    // finds its slot.
    auto pending = std::make_shared<PendingReads>();
    pending->results.resize(wanted.size());
    pending->outstanding = wanted.size();
    net::steady_timer timer(executor, blockReadLimit);
    pending->waiting = &timer;
    for (std::size_t slot = 0; slot < wanted.size(); ++slot) {
        source->read(wanted[slot].fileId, wanted[slot].blockIndex, [pending, slot, executor](BlockResult result) {
            // The source may answer on another thread; posting brings the result to the loop's
            // thread, so PendingReads needs no lock.
            net::post(executor, [pending, slot, result = std::move(result)]() mutable {
                pending->deliver(slot, std::move(result));
            });
        });
    }
    // post() never runs its handler on the spot, so no answer is delivered before the wait below
    // begins; only an empty list skips it.
    if (pending->outstanding > 0) {
        error_code ec;
        co_await timer.async_wait(withError(ec));
    }
    pending->waiting = nullptr;

    std::vector<BlockResult> results;
    results.reserve(wanted.size());
    // After a timeout the blocks that did arrive keep their results, and only the unanswered slots
    // become timedOut.
    for (auto &result : pending->results)
        results.push_back(result ? std::move(*result) : BlockResult{{}, BlockFailure::timedOut});
    co_return results;
}

} // namespace ondrel::preview_detail
