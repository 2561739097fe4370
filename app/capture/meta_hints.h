#pragma once

#include "capture/folder_listing.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

namespace ondrel {

// What a folder's metadata tells about its recording; either part may be missing.
struct MetaHints
{
    std::optional<qint64> durationSec;
    std::optional<QString> serial;

    friend bool operator==(const MetaHints &, const MetaHints &) = default;
};

// Serial and duration from the folder's meta files, overview files and file names. Never fails: a missing folder,
// or a metadata file that cannot be read or decoded, contributes nothing.
MetaHints metaHintsFromFolder(const QString &folder);

// The same from a listing already made of the folder (regular files sorted by full path).
MetaHints metaHintsFromFiles(const std::vector<ListedFile> &files);

// "key: value" lines of an overview text file.
MetaHints parseOverviewText(const QString &text);

std::optional<QString> serialFromMetaMap(const nlohmann::ordered_json &map);
std::optional<qint64> durationFromMetaMap(const nlohmann::ordered_json &map);

std::optional<QString> serialFromOverviewFilename(const QString &name);
std::optional<QString> serialFromDeviceFilename(const QString &name);

// The serial in a session folder's own name ("ego_<serial>_<date>_<time>").
std::optional<QString> serialFromFolderName(const QString &folder);

// The last component of a path, trailing separators ignored.
QString pathBaseName(const QString &path);

} // namespace ondrel
