#pragma once

#include "core/secret_bytes.h"
#include "preview/block_source.h"
#include "preview/preview_file.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <thread>

namespace ondrel {

// One camera channel's decrypting thread: it owns the channel's files of every segment and its own copy of the key,
// and reads and decrypts one block at a time, in the order the reads were asked for.
class ChannelDecryptor final
{
public:
    static constexpr std::chrono::seconds startLimit{30};
    static constexpr std::chrono::seconds closeLimit{5};

    // Starts the thread with a copy of the key. Throws what the cipher's set-up raised (the thread is ended then), or
    // TimeoutError when the thread does not report ready within startLimit.
    ChannelDecryptor(std::map<int, PreviewFile> files, const SecretBytes &contentKey);
    // close()
    ~ChannelDecryptor();
    ChannelDecryptor(const ChannelDecryptor &) = delete;
    ChannelDecryptor &operator=(const ChannelDecryptor &) = delete;

    // Queues a read; `reply` gets the plaintext or the failure's kind, on the channel's thread. After close() or a
    // stop, it gets BlockFailure::stopped.
    void read(int fileId, std::uint32_t blockIndex, BlockSource::Reply reply);
    // Asks the thread to finish the reads queued before this call and stop, waits up to closeLimit, then stops it in
    // any case and joins it. Idempotent.
    void close() noexcept;
    // Stops the thread after its current block, from any thread, without waiting; reads still queued fail.
    void requestStop() noexcept;

    class Mailbox;

private:
    std::shared_ptr<Mailbox> mailbox;
    std::jthread thread;
    // A copy, so that a stop can be asked from another thread while this one joins.
    std::stop_source stopper;
};

} // namespace ondrel
