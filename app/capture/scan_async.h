#pragma once

#include "capture/folder_scan.h"

#include <QCoroTask>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

namespace ondrel {

// `scanSessionFolder` on a worker thread, for callers on the interface thread that must not wait on a slow disk.
// Its failures (FormatError of an ambiguous template, FolderReadError) are rethrown to the awaiting coroutine.
QCoro::Task<FolderScan> scanSessionFolderAsync(QString folder,
                                               std::optional<nlohmann::ordered_json> dataFormat = std::nullopt);

} // namespace ondrel
