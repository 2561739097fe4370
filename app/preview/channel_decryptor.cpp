/*
 * Runs one thread that takes read requests from a mutex-guarded queue, decrypts each block and
 * hands it to the request's reply. The constructor waits for the thread to report that its cipher
 * is set up; close() queues a StopRequest behind the pending reads, then joins. Both sides share
 * the Mailbox through a shared_ptr, so it outlives whichever of them ends first. A read is
 * answered by the loop, by failQueued() or by read() itself.
 */
#include "preview/channel_decryptor.h"

#include "core/errors.h"
#include "decrypt/native_aes_gcm.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <variant>

namespace ondrel {

namespace {

struct ReadRequest
{
    int fileId = 0;
    std::uint32_t blockIndex = 0;
    BlockSource::Reply reply;
};

// Asks the thread to stop once the reads queued before it are done.
struct StopRequest
{
};

BlockFailure failureKind(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(std::move(failure));
    } catch (const AuthenticationError &) {
        return BlockFailure::authentication;
    } catch (const FileSystemError &) {
        return BlockFailure::sourceUnavailable;
    } catch (...) {
        // A changed or truncated file, and any other failure of the cipher, read as a changed source.
        return BlockFailure::sourceChanged;
    }
}

} // namespace

class ChannelDecryptor::Mailbox
{
public:
    std::mutex mutex;
    std::condition_variable_any wake;
    std::deque<std::variant<ReadRequest, StopRequest>> queue;
    bool ended = false; // set by the thread on its way out; later reads fail at once
    std::promise<void> stopped;
};

namespace {

void failQueued(std::deque<std::variant<ReadRequest, StopRequest>> &queue)
{
    for (auto &request : queue)
        if (auto *read = std::get_if<ReadRequest>(&request)) read->reply(BlockResult{{}, BlockFailure::stopped});
    queue.clear();
}

void channelDecryptWorker(std::stop_token stop, std::shared_ptr<ChannelDecryptor::Mailbox> mailbox,
                          std::map<int, PreviewFile> files, SecretBytes contentKey, std::promise<void> started)
{
    std::optional<NativeAesGcm> cipher;
    try {
        cipher.emplace(contentKey.span());
    } catch (...) {
        contentKey.wipe();
        std::lock_guard lock(mailbox->mutex);
        mailbox->ended = true;
        started.set_exception(std::current_exception());
        return;
    }
    // The cipher holds its own copy from here on.
    contentKey.wipe();
    started.set_value();

    for (;;) {
        std::unique_lock lock(mailbox->mutex);
        // Wakes for a queued request or a stop. The stop is tested first, so after requestStop()
        // the pending reads are not decrypted but fail below.
        mailbox->wake.wait(lock, stop, [&] { return !mailbox->queue.empty(); });
        if (stop.stop_requested()) break;
        auto next = std::move(mailbox->queue.front());
        mailbox->queue.pop_front();
        if (std::holds_alternative<StopRequest>(next)) break;
        // Decrypting and replying happen without the lock, so callers can queue reads meanwhile
        // and a reply may itself call read().
        lock.unlock();

        auto &read = std::get<ReadRequest>(next);
        BlockResult result;
        const auto file = files.find(read.fileId);
        if (file == files.end()) {
            result.failure = BlockFailure::sourceUnavailable;
        } else {
            try {
                result.bytes = file->second.readBlock(read.blockIndex, *cipher);
            } catch (...) {
                result.failure = failureKind(std::current_exception());
            }
        }
        // The block's buffer moves to the requester; nothing of it stays here.
        read.reply(std::move(result));
    }

    cipher->close();
    std::deque<std::variant<ReadRequest, StopRequest>> left;
    {
        // Setting `ended` and taking the queue under one lock loses no request: read() either
        // queued before this and is answered by failQueued(), or it sees `ended`. The loop's own
        // lock is already released, since `lock` lived in the loop body.
        std::lock_guard lock(mailbox->mutex);
        mailbox->ended = true;
        left.swap(mailbox->queue);
    }
    failQueued(left);
    mailbox->stopped.set_value();
}

} // namespace

ChannelDecryptor::ChannelDecryptor(std::map<int, PreviewFile> files, const SecretBytes &contentKey)
    : mailbox(std::make_shared<Mailbox>())
{
    std::promise<void> started;
    auto ready = started.get_future();
    thread = std::jthread(channelDecryptWorker, mailbox, std::move(files), SecretBytes(contentKey), std::move(started));
    stopper = thread.get_stop_source();
    if (ready.wait_for(startLimit) != std::future_status::ready) {
        requestStop();
        thread.detach(); // it owns all it touches and ends once it gets going
        throw TimeoutError(QStringLiteral("The channel decryptor did not start in time"));
    }
    try {
        ready.get();
    } catch (...) {
        thread.join();
        throw;
    }
}

ChannelDecryptor::~ChannelDecryptor()
{
    close();
}

void ChannelDecryptor::read(int fileId, std::uint32_t blockIndex, BlockSource::Reply reply)
{
    {
        std::lock_guard lock(mailbox->mutex);
        if (!mailbox->ended) {
            mailbox->queue.emplace_back(ReadRequest{fileId, blockIndex, std::move(reply)});
            mailbox->wake.notify_one();
            return;
        }
    }
    // `reply` is still intact here, as it is moved only on the path that returns. It runs after
    // the lock is released because the mutex is not recursive.
    reply(BlockResult{{}, BlockFailure::stopped});
}

// Must not run on the channel's own thread, such as from a reply, because it joins that thread.
void ChannelDecryptor::close() noexcept
{
    // After an earlier close() the thread is no longer joinable. Returning here also keeps
    // get_future() to one call, since a second one on the same promise would throw.
    if (!thread.joinable()) return;
    auto stopped = mailbox->stopped.get_future();
    {
        std::lock_guard lock(mailbox->mutex);
        mailbox->queue.emplace_back(StopRequest{});
        mailbox->wake.notify_one();
    }
    // Past the limit it is stopped after its current block.
    if (stopped.wait_for(closeLimit) != std::future_status::ready) stopper.request_stop();
    thread.join();
}

void ChannelDecryptor::requestStop() noexcept
{
    // This also wakes a worker that is waiting for requests, since its wait was given the thread's
    // stop token.
    stopper.request_stop();
}

} // namespace ondrel
