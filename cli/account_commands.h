#pragma once

#include <QStringList>
#include <QTextStream>

namespace ondrel::cli {

// `arguments` start after the command word. Each returns the exit status.
int runLoginCommand(const QStringList &arguments, QTextStream &out, QTextStream &err);
int runLogoutCommand(const QStringList &arguments, QTextStream &out, QTextStream &err);
int runWhoamiCommand(const QStringList &arguments, QTextStream &out, QTextStream &err);
int runLabelsCommand(const QStringList &arguments, QTextStream &out, QTextStream &err);

} // namespace ondrel::cli
