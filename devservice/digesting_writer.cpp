/*
 * Copies incoming chunks into a fixed pool of buffers and hands each to two threads, one for the
 * MD5 and one for the file. A buffer returns to the pool when both are done with it, so memory
 * stays bounded and write() blocks while the slower stage is behind. One mutex and one condition
 * variable serve the pool, both queues and the closing flag.
 */
#include "digesting_writer.h"

#include "crypto.h"

#include <cstring>
#include <stdexcept>

namespace ondrel::dev {

namespace {
constexpr int bufferCount = 4;
}

DigestingWriter::DigestingWriter(const std::filesystem::path &path, std::size_t chunkSize)
    : file(std::fopen(path.string().c_str(), "wb")), md5(std::make_unique<StreamDigest>(StreamDigest::Algorithm::md5))
{
    if (!file) throw std::runtime_error("cannot create " + path.string());
    for (int i = 0; i < bufferCount; ++i) {
        auto chunk = std::make_unique<Chunk>();
        chunk->bytes.resize(chunkSize);
        spare.push_back(chunk.get());
        storage.push_back(std::move(chunk));
    }
    hasher = std::thread([this] { stage(toHash, [this](const Chunk &c) { md5->update(c.bytes.data(), c.size); }); });
    writer = std::thread([this] {
        // After one failed write the flag stays set, and the short circuit skips fwrite for later
        // chunks.
        stage(toWrite, [this](const Chunk &c) {
            // Only this thread touches the file and the flag until both stages are joined.
            writeFailed = writeFailed || std::fwrite(c.bytes.data(), 1, c.size, file.get()) != c.size;
        });
    });
}

DigestingWriter::~DigestingWriter()
{
    stop();
}

void DigestingWriter::stop()
{
    {
        const std::lock_guard lock(mutex);
        closing = true;
    }
    changed.notify_all();
    if (hasher.joinable()) hasher.join();
    if (writer.joinable()) writer.join();
}

void DigestingWriter::write(const char *data, std::size_t size)
{
    Chunk *chunk = nullptr;
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return !spare.empty(); });
        chunk = spare.back();
        spare.pop_back();
    }
    if (size > chunk->bytes.size()) throw std::logic_error("chunk larger than the writer's buffers");
    std::memcpy(chunk->bytes.data(), data, size);
    chunk->size = size;
    {
        const std::lock_guard lock(mutex);
        // Set before either queue shows the chunk, one for each stage.
        chunk->users = 2;
        toHash.push_back(chunk);
        toWrite.push_back(chunk);
    }
    changed.notify_all();
}

void DigestingWriter::stage(std::deque<Chunk *> &queue, const std::function<void(const Chunk &)> &consume)
{
    for (;;) {
        Chunk *chunk = nullptr;
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return !queue.empty() || closing; });
            // Closing alone does not end the loop; chunks still queued are handled first.
            if (queue.empty()) return;
            chunk = queue.front();
            queue.pop_front();
        }
        // Runs without the lock, so that hashing, writing and receiving can overlap.
        consume(*chunk);
        {
            const std::lock_guard lock(mutex);
            if (--chunk->users == 0) spare.push_back(chunk);
        }
        changed.notify_all();
    }
}

DigestingWriter::Result DigestingWriter::finish()
{
    stop();
    // Flushes what stdio still buffers, so a late error such as a full disk shows in ok.
    const bool flushed = std::fflush(file.get()) == 0;
    file.reset();
    return Result{md5->finishHex(), flushed && !writeFailed};
}

} // namespace ondrel::dev
