/*
 * Builds a short duplicate-free list of block indexes: lastBlock 3 gives 0, 3, 1, 2, and lastBlock
 * 0 gives only 0.
 */
#include "preview/prefetch_order.h"

#include <algorithm>

namespace ondrel {

std::vector<std::uint32_t> prefetchOrder(std::uint32_t lastBlock)
{
    std::vector<std::uint32_t> order{0};
    if (lastBlock != 0) order.push_back(lastBlock);
    for (std::uint32_t index = 1; index <= std::min<std::uint32_t>(lastBlock, 7); ++index)
        if (index != lastBlock) order.push_back(index);
    return order;
}

} // namespace ondrel
