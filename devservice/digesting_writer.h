#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ondrel::dev {

class StreamDigest;

// Writes a request body to a file and computes its MD5, each on its own thread, so that receiving the next chunk
// overlaps hashing and writing the previous ones (MD5 is the slowest step of a part upload).
class DigestingWriter final
{
public:
    // Throws std::runtime_error when the file cannot be created.
    DigestingWriter(const std::filesystem::path &file, std::size_t chunkSize);
    ~DigestingWriter();
    DigestingWriter(const DigestingWriter &) = delete;
    DigestingWriter &operator=(const DigestingWriter &) = delete;

    // Copies the bytes into a free buffer (waiting for one) and queues them; size at most the chunk size.
    void write(const char *data, std::size_t size);

    struct Result
    {
        std::string md5Hex;
        bool ok = false; // every byte reached the file
    };
    // Waits for the queued chunks, closes the file. Call once.
    Result finish();

private:
    struct Chunk
    {
        std::vector<char> bytes;
        std::size_t size = 0;
        int users = 0; // stages still reading it
    };
    struct FileCloser
    {
        void operator()(std::FILE *f) const noexcept { std::fclose(f); }
    };

    void stage(std::deque<Chunk *> &queue, const std::function<void(const Chunk &)> &consume);
    void stop();

    std::unique_ptr<std::FILE, FileCloser> file;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::unique_ptr<Chunk>> storage;
    std::vector<Chunk *> spare;
    std::deque<Chunk *> toHash;
    std::deque<Chunk *> toWrite;
    bool closing = false;
    bool writeFailed = false;
    std::unique_ptr<StreamDigest> md5;
    std::thread hasher;
    std::thread writer;
};

} // namespace ondrel::dev
