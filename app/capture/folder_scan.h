#pragma once

#include <QString>

#include <optional>
#include <vector>

namespace ondrel {

// One recognised file of a scanned folder; the job model turns it into its own file record.
struct ScannedFile
{
    QString path;     // full path: the scanned folder joined with the name
    QString role;     // built-in or template role
    QString filename; // base name, case kept
    qint64 sizeBytes = 0;
    QString mime;

    friend bool operator==(const ScannedFile &, const ScannedFile &) = default;
};

// The result of scanning one folder.
struct FolderScan
{
    std::vector<ScannedFile> files; // sorted by full path
    std::optional<QString> serial;
    std::optional<qint64> durationSec;
};

} // namespace ondrel
