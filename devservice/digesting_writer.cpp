#include "digesting_writer.h"

#include "crypto.h"

#include <cstring>
#include <stdexcept>

namespace ondrel::dev {

namespace {
constexpr int bufferCount = 3;
}

DigestingWriter::DigestingWriter(const std::filesystem::path &path, std::size_t chunkSize)
    : file(std::fopen(path.string().c_str(), "wb"))
{
    if (!file) throw std::runtime_error("cannot create " + path.string());
    for (int i = 0; i < bufferCount; ++i) {
        auto chunk = std::make_unique<Chunk>();
        chunk->bytes.resize(chunkSize);
        spare.push_back(std::move(chunk));
    }
    worker = std::thread([this] { work(); });
}

DigestingWriter::~DigestingWriter()
{
    {
        const std::lock_guard lock(mutex);
        closing = true;
    }
    changed.notify_all();
    if (worker.joinable()) worker.join();
}

void DigestingWriter::write(const char *data, std::size_t size)
{
    std::unique_ptr<Chunk> chunk;
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return !spare.empty(); });
        chunk = std::move(spare.back());
        spare.pop_back();
    }
    if (size > chunk->bytes.size()) throw std::logic_error("chunk larger than the writer's buffers");
    std::memcpy(chunk->bytes.data(), data, size);
    chunk->size = size;
    {
        const std::lock_guard lock(mutex);
        filled.push_back(std::move(chunk));
    }
    changed.notify_all();
}

void DigestingWriter::work()
{
    StreamDigest md5(StreamDigest::Algorithm::md5);
    bool writeFailed = false;
    for (;;) {
        std::unique_ptr<Chunk> chunk;
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [this] { return !filled.empty() || closing; });
            if (filled.empty()) break;
            chunk = std::move(filled.front());
            filled.pop_front();
        }
        md5.update(chunk->bytes.data(), chunk->size);
        writeFailed = writeFailed || std::fwrite(chunk->bytes.data(), 1, chunk->size, file.get()) != chunk->size;
        {
            const std::lock_guard lock(mutex);
            spare.push_back(std::move(chunk));
        }
        changed.notify_all();
    }
    writeFailed = std::fflush(file.get()) != 0 || writeFailed;
    const std::lock_guard lock(mutex);
    digest = md5.finishHex();
    failed = writeFailed;
}

DigestingWriter::Result DigestingWriter::finish()
{
    {
        const std::lock_guard lock(mutex);
        closing = true;
    }
    changed.notify_all();
    worker.join();
    file.reset();
    return Result{digest, !failed};
}

} // namespace ondrel::dev
