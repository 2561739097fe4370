#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ondrel::dev {

// Writes a request body to a file and computes its MD5 on a second thread, so that receiving the next chunk
// overlaps hashing and writing the previous one (MD5 is the slowest step of a part upload).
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
    };
    struct FileCloser
    {
        void operator()(std::FILE *f) const noexcept { std::fclose(f); }
    };

    void work();

    std::unique_ptr<std::FILE, FileCloser> file;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::unique_ptr<Chunk>> filled;
    std::vector<std::unique_ptr<Chunk>> spare;
    bool closing = false;
    bool failed = false;
    std::string digest;
    std::thread worker;
};

} // namespace ondrel::dev
