#include "capture/scan.h"

#include <functional>
#include <utility>

namespace ondrel {

namespace {

using RoleOf = std::function<std::optional<QString>(const QString &)>;

FolderScan scanWith(const QString &folder, const RoleOf &roleOf)
{
    FolderScan scan;
    if (!isExistingDirectory(folder)) {
        scan.serial = serialFromFolderName(folder);
        return scan;
    }
    std::vector<ListedFile> listing = listRegularFiles(folder);
    std::vector<ListedFile *> visible;
    visible.reserve(listing.size());
    for (ListedFile &file : listing) {
        // Hidden files, and the resource files some systems leave beside copied files.
        if (!file.name.startsWith(QLatin1Char('.'))) visible.push_back(&file);
    }
    // The sizes are read while the roles are worked out from the names.
    SizeReading sizes(folder, visible);
    std::vector<std::pair<ListedFile *, QString>> recognised;
    for (ListedFile *file : visible) {
        std::optional<QString> role = roleOf(file->name);
        if (role) recognised.emplace_back(file, std::move(*role));
    }
    sizes.wait();

    scan.files.reserve(recognised.size());
    for (auto &[file, role] : recognised) {
        requireSize(*file);
        if (file->sizeBytes < 0) continue; // gone since the listing
        QString mime = mimeForRole(role, file->name);
        scan.files.push_back(ScannedFile{file->path, std::move(role), file->name, file->sizeBytes, std::move(mime)});
    }
    const MetaHints hints = metaHintsFromFiles(listing);
    scan.serial = hints.serial ? hints.serial : serialFromFolderName(folder);
    scan.durationSec = hints.durationSec;
    return scan;
}

} // namespace

FolderScan scanSessionFolder(const QString &folder, const std::optional<nlohmann::ordered_json> &dataFormat)
{
    if (!dataFormat) return scanWith(folder, [](const QString &name) { return roleForFilename(name); });
    // Read on first use: like a file-by-file lookup, a folder without files never touches the template.
    std::optional<FormatTemplate> compiled;
    return scanWith(folder, [&](const QString &name) -> std::optional<QString> {
        if (!compiled) compiled.emplace(*dataFormat);
        return compiled->roleFor(name);
    });
}

FolderScan scanSessionFolder(const QString &folder, const FormatTemplate &dataFormat)
{
    return scanWith(folder, [&](const QString &name) -> std::optional<QString> { return dataFormat.roleFor(name); });
}

} // namespace ondrel
