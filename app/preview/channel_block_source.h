#pragma once

#include "preview/block_source.h"
#include "preview/channel_decryptor.h"
#include "preview/preview_index.h"

#include <memory>
#include <vector>

namespace ondrel {

// The encrypted videos of a preview folder, decrypted by one ChannelDecryptor per camera channel.
class ChannelBlockSource final : public BlockSource
{
public:
    // Opens a decryptor for each channel of the index, in order of first occurrence over the segments, each with its
    // own copy of the key. Throws what opening one raised, after closing those already open.
    ChannelBlockSource(const PreviewIndex &index, const SecretBytes &contentKey);
    ~ChannelBlockSource() override;

    int fileCount() const override { return static_cast<int>(lengths.size()); }
    std::uint64_t plaintextLength(int fileId) const override { return lengths.at(static_cast<std::size_t>(fileId)); }
    void read(int fileId, std::uint32_t blockIndex, Reply reply) override;
    void close() noexcept override;
    void requestStop() noexcept override;

private:
    std::vector<std::uint64_t> lengths;
    std::vector<std::unique_ptr<ChannelDecryptor>> channels;
    std::vector<ChannelDecryptor *> channelOfFile;
};

} // namespace ondrel
