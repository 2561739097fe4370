#pragma once

#include <QStringList>
#include <QTextStream>

namespace ondrel::cli {

// `arguments` start after the command word. Each returns the exit status.
int runUploadCommand(const QStringList &arguments, QTextStream &out, QTextStream &err);
int runResumeCommand(const QStringList &arguments, QTextStream &out, QTextStream &err);
int runPauseCommand(const QStringList &arguments, QTextStream &out, QTextStream &err);
int runRemoveCommand(const QStringList &arguments, QTextStream &out, QTextStream &err);
int runQueueCommand(const QStringList &arguments, QTextStream &out, QTextStream &err);

} // namespace ondrel::cli
