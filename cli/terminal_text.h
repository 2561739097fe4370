#pragma once

#include <QString>

namespace ondrel::cli {

// Columns a text takes in a terminal: East Asian wide and full-width characters take two.
int displayWidth(const QString &text);

// `text` followed by blanks up to `width` columns.
QString padToWidth(const QString &text, int width);

// A byte count in B, KB, MB or GB (1024 and 1048576 bytes to KB and MB).
QString humanSize(qint64 bytes);

// True when the user's interface language is Chinese.
bool terminalIsChinese();

} // namespace ondrel::cli
