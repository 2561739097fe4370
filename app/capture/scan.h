#pragma once

// The `scan` module: file roles, the folder scan, templates and kit completeness, folder metadata hints.
#include "capture/completeness.h"
#include "capture/file_roles.h"
#include "capture/folder_listing.h"
#include "capture/folder_scan.h"
#include "capture/format_template.h"
#include "capture/meta_hints.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace ondrel {

// The recognised files of `folder` (direct entries, links followed, hidden names skipped) with the serial and
// duration its metadata gives. With a template the roles come from it and an ambiguous file fails the scan with
// FormatError. A folder that does not exist scans to no files and the serial of its name. Listing or sizing
// failures throw FolderReadError.
FolderScan scanSessionFolder(const QString &folder, const std::optional<nlohmann::ordered_json> &dataFormat = {});
FolderScan scanSessionFolder(const QString &folder, const FormatTemplate &dataFormat);

} // namespace ondrel
