#pragma once

#include "upload/models.h"

#include <nlohmann/json.hpp>

namespace ondrel::cli {

// One job for `ondrel queue --json`: "id", "session_id", "folder", "status", "stage", "progress" (0 to 1),
// "bytes_done", "bytes_total", "speed" (bytes per second), "error" and "upload_id" (null when none), in that order.
nlohmann::ordered_json jobJson(const UploadJob &job);

} // namespace ondrel::cli
