#pragma once

#include "core/secret_bytes.h"

#include <cstdint>
#include <functional>

namespace ondrel {

// Why a block could not be had. The first three are reported to the session as read failures; a time-out or a
// source that stopped is not.
enum class BlockFailure { none, authentication, sourceUnavailable, sourceChanged, timedOut, stopped };

// A plaintext block of a served video (at most 1 MiB), or why there is none.
struct BlockResult
{
    SecretBytes bytes;
    BlockFailure failure = BlockFailure::none;
};

// Where the preview server gets the plaintext blocks of its videos (ids 0 to fileCount() - 1). The server asks from
// its own thread; a source answers from any thread, exactly once per read, also when it stops.
class BlockSource
{
public:
    BlockSource() = default;
    virtual ~BlockSource() = default;
    BlockSource(const BlockSource &) = delete;
    BlockSource &operator=(const BlockSource &) = delete;

    using Reply = std::function<void(BlockResult)>;

    virtual int fileCount() const = 0;
    // The plaintext length of a video, the size the server serves.
    virtual std::uint64_t plaintextLength(int fileId) const = 0;
    virtual void read(int fileId, std::uint32_t blockIndex, Reply reply) = 0;
    // Ends the source's threads (bounded); reads still queued are answered with BlockFailure::stopped.
    virtual void close() noexcept = 0;
    // Asks the source's threads to stop at once without waiting; safe from any thread, and close() still follows.
    virtual void requestStop() noexcept = 0;
};

} // namespace ondrel
