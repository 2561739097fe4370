#pragma once

#include "decrypt/batch_key.h"
#include "decrypt/encrypted_layout.h"

#include <QString>

#include <optional>
#include <vector>

namespace ondrel {

// One file of an export: where it comes from, the name it gets in the output folder, and its IV when it is an
// encrypted video (plain files are copied as they are).
struct ExportItem
{
    QString sourcePath;
    QString relativePath; // below the source folder, with "/" separators
    QString outputName;   // the relative path, ".enc" → ".mp4" for encrypted files
    std::optional<FileIv> iv;
    qint64 bytes = 0;
};

struct ExportPlan
{
    std::vector<ExportItem> files;
    qint64 totalBytes = 0;
};

// Lists the source folder (links not followed) into the files to export, checking them against batch.key.
// Hidden entries and everything below hidden folders are skipped; FormatError for a link, a ".cmeta" file, an
// ".enc" file the key file does not list, two output names equal ignoring case, or a listed file that is missing.
ExportPlan planExport(const QString &sourceRoot, const Batch &batch);

} // namespace ondrel
