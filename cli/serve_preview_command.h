#pragma once

#include <QStringList>
#include <QTextStream>

namespace ondrel::cli {

// `arguments` start after the command word; returns the exit status.
int runServePreviewCommand(const QStringList &arguments, QTextStream &out, QTextStream &err);

} // namespace ondrel::cli
