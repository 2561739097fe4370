#pragma once

#include <QStringList>
#include <QTextStream>

namespace ondrel::cli {

// `ondrel scan FOLDER [--template FILE] [--kit stereo|quad] [--required ROLE,...] [--json]`.
// `arguments` start after the word "scan". Returns the exit status: 0 complete, 1 problems, 2 error.
int runScanCommand(const QStringList &arguments, QTextStream &out, QTextStream &err);

QString scanUsage(bool zh);

} // namespace ondrel::cli
