/*
 * Routes each read to the decryptor of the file's camera channel. The constructor builds the
 * routing table from the index, where a file's id is its position in index.files, in `lengths` and
 * in `channelOfFile` alike. close() and requestStop() are passed on to every decryptor.
 */
#include "preview/channel_block_source.h"

#include <algorithm>
#include <map>

namespace ondrel {

ChannelBlockSource::ChannelBlockSource(const PreviewIndex &index, const SecretBytes &contentKey)
    : channelOfFile(index.files.size(), nullptr)
{
    lengths.reserve(index.files.size());
    for (const auto &entry : index.files)
        lengths.push_back(entry.file.length());

    // With keys 0, 2 in the first segment and 1, 2 in the second, the order becomes 0, 2, 1.
    std::vector<int> channelOrder;
    for (const auto &segment : index.segments)
        for (auto it = segment.cbegin(); it != segment.cend(); ++it)
            if (std::find(channelOrder.begin(), channelOrder.end(), it.key()) == channelOrder.end())
                channelOrder.push_back(it.key());

    // A failure part-way leaves the opened decryptors to `channels`, whose destructors close them.
    for (const int channel : channelOrder) {
        std::map<int, PreviewFile> files;
        for (std::size_t id = 0; id < index.files.size(); ++id)
            if (index.files[id].channel == channel) files.emplace(static_cast<int>(id), index.files[id].file);
        auto decryptor = std::make_unique<ChannelDecryptor>(files, contentKey);
        // The raw pointers stay valid when the unique_ptr moves into `channels` and when that
        // vector grows, because the decryptor itself does not move.
        for (const auto &[id, file] : files)
            channelOfFile[static_cast<std::size_t>(id)] = decryptor.get();
        channels.push_back(std::move(decryptor));
    }
}

ChannelBlockSource::~ChannelBlockSource()
{
    close();
}

void ChannelBlockSource::read(int fileId, std::uint32_t blockIndex, Reply reply)
{
    if (fileId < 0 || static_cast<std::size_t>(fileId) >= channelOfFile.size()) {
        reply(BlockResult{{}, BlockFailure::sourceUnavailable});
        return;
    }
    channelOfFile[static_cast<std::size_t>(fileId)]->read(fileId, blockIndex, std::move(reply));
}

void ChannelBlockSource::close() noexcept
{
    // Channels close one after another, so their waits add up.
    for (auto &channel : channels)
        channel->close();
}

void ChannelBlockSource::requestStop() noexcept
{
    for (auto &channel : channels)
        channel->requestStop();
}

} // namespace ondrel
