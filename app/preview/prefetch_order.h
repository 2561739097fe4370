#pragma once

#include <cstdint>
#include <vector>

namespace ondrel {

// Blocks a prefetch reads first, in order, for a video whose last block has index `lastBlock`: the first block,
// the last (where players look for the index of a file written front to back), then blocks 1 to 7; no repeats.
std::vector<std::uint32_t> prefetchOrder(std::uint32_t lastBlock);

// The most blocks prefetchOrder gives, and so the passes of a prefetch.
inline constexpr std::size_t prefetchPasses = 9;

} // namespace ondrel
