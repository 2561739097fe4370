#pragma once

#include "preview/block_source.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

namespace ondrel::bench {

// Plain files served as they are: the preview server's own path without the decryption. Every file has its own
// reading thread, as every camera channel has its decrypting thread; it reads one 1 MiB block at a time, in request
// order, into a fresh buffer and answers from that thread, exactly once per read.
class PlainFileBlockSource final : public BlockSource
{
public:
    // One file id per path, in order; a path may be given more than once (each id still gets its own thread).
    explicit PlainFileBlockSource(const std::vector<QString> &paths);
    ~PlainFileBlockSource() override;

    int fileCount() const override { return static_cast<int>(readers.size()); }
    std::uint64_t plaintextLength(int fileId) const override;
    void read(int fileId, std::uint32_t blockIndex, Reply reply) override;
    void close() noexcept override;
    void requestStop() noexcept override;

    class Reader;

private:
    std::vector<std::unique_ptr<Reader>> readers;
};

} // namespace ondrel::bench
