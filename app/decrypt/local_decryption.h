#pragma once

#include "core/errors.h"
#include "core/secret_bytes.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <functional>
#include <stop_token>

namespace ondrel {

// Export progress, a fraction from 0.0 to 1.0, delivered on the thread that started the export.
using DecryptProgress = std::function<void(double)>;

// The export was stopped through its stop token; its temporary folder is gone.
class ExportStopped final : public OndrelError
{
public:
    ExportStopped() : OndrelError("export stopped") {}
};

// A private key's PEM text moved into memory that is wiped when released; the text it came in is wiped.
SecretBytes secretBytesOf(QByteArray &&text);

// Writes a decrypted copy of the encrypted capture folder `source` into a new folder "<name>_decrypted_<suffix>"
// inside `outputParent` and returns that folder's path. Every ".enc" file listed in batch.key becomes an MP4 of the
// same name, other files are copied, batch.key is left out. The work runs on a coordinating thread and up to
// exportSlotCount() file threads; the content key is unwrapped there with `privateKeyPem` and wiped afterwards.
// Fails with FormatError (the system's messages), FileSystemError, or ExportStopped; a failed export leaves nothing
// in `outputParent` (which stays, if it had to be created).
QCoro::Task<QString> decryptCaptureDirectory(DecryptProgress onProgress, QString outputParent,
                                             SecretBytes privateKeyPem, QString source, std::stop_token stop = {});

// How many files are decrypted at once: min(files, max(1, min(8, processors - 1))).
int exportSlotCount(qsizetype files, int processors);

} // namespace ondrel
