#pragma once

#include "http_types.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ondrel::dev {

struct Label
{
    std::int64_t id = 0;
    std::string title;
    std::string name;
    int level = 1; // 1, 2 or 3
    std::optional<std::int64_t> parentId;
};

// The three-level label tree that jobs are filed under. Thread-safe.
class LabelCatalogue final
{
public:
    void clear();
    // Throws std::invalid_argument for a level outside 1..3 or a parent that is not one level up.
    void add(const Label &label);
    std::optional<Label> find(std::int64_t id) const;
    Json listJson() const;

private:
    mutable std::mutex mutex;
    std::vector<Label> labels;
};

} // namespace ondrel::dev
