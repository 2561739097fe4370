#pragma once

#include "core/secret_bytes.h"
#include "decrypt/export_plan.h"

#include <QString>

#include <functional>
#include <stop_token>

namespace ondrel {

// One file's work in an export, on its own thread: an encrypted video is decrypted block by block, any other file
// is copied. `reportBytes` gets the bytes read from the source after each block or chunk, so that the counts of
// all files add up to their total size. Throws FormatError with the system's message and the relative path,
// FileSystemError when the system cannot read or write, ExportStopped when `stop` was requested.
void exportOneFile(const ExportItem &item, const QString &outputRoot, const SecretBytes &contentKey,
                   const std::function<void(qint64)> &reportBytes, std::stop_token stop);

} // namespace ondrel
