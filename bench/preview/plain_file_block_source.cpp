/*
 * Serves blocks of unencrypted files through one reader per file, each with its own queue and
 * thread. A read request is queued under a mutex, picked up by the reader's thread, filled with
 * pread and handed to the reply callback with no lock held. Closing lets queued reads finish,
 * while a stop request makes the thread answer what is still queued with a stopped failure. Once
 * either has taken effect, new reads are refused at once on the caller's thread.
 */
#include "plain_file_block_source.h"

#include "decrypt/encrypted_layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <utility>

namespace ondrel::bench {

class PlainFileBlockSource::Reader final
{
public:
    explicit Reader(const QString &path)
    {
        descriptor = ::open(path.toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
        struct stat info = {};
        if (descriptor < 0 || ::fstat(descriptor, &info) != 0 || info.st_size <= 0) {
            // A throwing constructor never reaches the destructor, so the descriptor is closed
            // here.
            if (descriptor >= 0) ::close(descriptor);
            throw std::runtime_error("cannot open " + path.toStdString());
        }
        length = static_cast<std::uint64_t>(info.st_size);
        // Started last, because run() uses the descriptor and the length without a lock.
        thread = std::jthread([this](std::stop_token stop) { run(stop); });
        stopper = thread.get_stop_source();
    }
    ~Reader()
    {
        // The thread must be joined first, since a pread may still be using the descriptor.
        close();
        ::close(descriptor);
    }
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    std::uint64_t size() const noexcept { return length; }

    void read(std::uint32_t blockIndex, Reply reply)
    {
        {
            std::lock_guard lock(mutex);
            if (!ended && !closing) {
                queue.emplace_back(blockIndex, std::move(reply));
                wake.notify_one();
                return;
            }
        }
        // Called after the lock is released, so a reply that calls read() again can't deadlock.
        reply(BlockResult{{}, BlockFailure::stopped});
    }

    // Lets the reads queued so far finish, then ends the thread.
    void close() noexcept
    {
        {
            std::lock_guard lock(mutex);
            closing = true;
            wake.notify_one();
        }
        // After the first join the thread is no longer joinable, so a later close() returns
        // without waiting.
        if (thread.joinable()) thread.join();
    }

    void requestStop() noexcept { stopper.request_stop(); }

private:
    void run(std::stop_token stop)
    {
        for (;;) {
            std::unique_lock lock(mutex);
            // The stop token wakes this wait by itself, so requestStop() needs neither the mutex
            // nor a notify.
            wake.wait(lock, stop, [this] { return !queue.empty() || closing; });
            // A stop wins over queued blocks; without one, an empty queue here means closing is
            // set and everything was answered.
            if (stop.stop_requested() || queue.empty()) break;
            auto [index, reply] = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            reply(readBlock(index));
        }
        std::deque<std::pair<std::uint32_t, Reply>> left;
        {
            std::lock_guard lock(mutex);
            // Set in the same locked step as the swap: a concurrent read() is either in `left` or
            // refused, so no reply is lost.
            ended = true;
            left.swap(queue);
        }
        for (auto &[index, reply] : left)
            reply(BlockResult{{}, BlockFailure::stopped});
    }

    // The same buffer handling as a decrypted block: a fresh zeroed buffer per block, handed over to the server.
    BlockResult readBlock(std::uint32_t index) const
    {
        // With 1 MiB blocks and a 2.5 MiB file, index 2 starts at 2 MiB and wants 0.5 MiB, while
        // index 3 starts past the end and fails.
        const std::uint64_t offset = std::uint64_t(index) * plainBlockBytes;
        if (offset >= length) return {{}, BlockFailure::sourceChanged};
        const std::size_t wanted = static_cast<std::size_t>(std::min(plainBlockBytes, length - offset));
        BlockResult result{SecretBytes(wanted), BlockFailure::none};
        std::size_t got = 0;
        while (got < wanted) {
            const ssize_t n =
                ::pread(descriptor, result.bytes.data() + got, wanted - got, static_cast<off_t>(offset + got));
            // Zero means the file now ends before the length taken at opening; a negative result
            // is a read error. Either way the partly filled buffer is dropped.
            if (n <= 0) return {{}, n == 0 ? BlockFailure::sourceChanged : BlockFailure::sourceUnavailable};
            got += static_cast<std::size_t>(n);
        }
        return result;
    }

    int descriptor = -1;
    std::uint64_t length = 0;
    std::mutex mutex;
    std::condition_variable_any wake;
    std::deque<std::pair<std::uint32_t, Reply>> queue;
    bool closing = false;
    bool ended = false;
    std::jthread thread;
    // Shares the thread's stop state, so a stop can be requested without touching `thread` while
    // close() is joining it.
    std::stop_source stopper;
};

PlainFileBlockSource::PlainFileBlockSource(const std::vector<QString> &paths)
{
    for (const QString &path : paths)
        readers.push_back(std::make_unique<Reader>(path));
}

PlainFileBlockSource::~PlainFileBlockSource()
{
    close();
}

std::uint64_t PlainFileBlockSource::plaintextLength(int fileId) const
{
    // A negative id turns into a huge index, so at() throws std::out_of_range for it too.
    return readers.at(static_cast<std::size_t>(fileId))->size();
}

void PlainFileBlockSource::read(int fileId, std::uint32_t blockIndex, Reply reply)
{
    if (fileId < 0 || static_cast<std::size_t>(fileId) >= readers.size()) {
        reply(BlockResult{{}, BlockFailure::sourceUnavailable});
        return;
    }
    readers[static_cast<std::size_t>(fileId)]->read(blockIndex, std::move(reply));
}

void PlainFileBlockSource::close() noexcept
{
    // Readers are drained one after another; calling requestStop() first shortens the wait to the
    // block each is working on.
    for (auto &reader : readers)
        reader->close();
}

void PlainFileBlockSource::requestStop() noexcept
{
    for (auto &reader : readers)
        reader->requestStop();
}

} // namespace ondrel::bench
