/*
 * Measures and pads text by terminal columns, formats byte counts and picks the interface
 * language. The functions keep no state; padding relies on the width count, which relies on a
 * table of wide code point ranges.
 */
#include "terminal_text.h"

#include <QLocale>
#include <QStringList>

namespace ondrel::cli {

namespace {

// Ranges are inclusive. U+4E2D (中) falls in 4E00–9FFF and is wide; half-width katakana such as
// U+FF71 lies past FF60 and stays narrow.
bool isWide(uint c)
{
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) || (c >= 0x3041 && c <= 0x33FF) ||
           (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
           (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
           (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
           (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x3FFFD);
}

} // namespace

int displayWidth(const QString &text)
{
    int width = 0;
    // Goes by code points, not QChars: U+1F600 is two UTF-16 units but is counted once, as two
    // columns.
    for (const uint c : text.toUcs4())
        width += isWide(c) ? 2 : 1;
    return width;
}

QString padToWidth(const QString &text, int width)
{
    const int used = displayWidth(text);
    // Text already at or over the width comes back whole, never cut. 中 padded to 5 gets three
    // blanks.
    return used >= width ? text : text + QString(width - used, QLatin1Char(' '));
}

QString humanSize(qint64 bytes)
{
    if (bytes < 1024) return QString::number(bytes) + QStringLiteral(" B");
    const char *units[] = {"KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    // 1048576 bytes start as 1024.0 KB and become 1.0 MB. The index test stops at TB, so larger
    // values just grow.
    while (value >= 1024.0 && unit + 1 < std::size(units)) {
        value /= 1024.0;
        ++unit;
    }
    return QString::number(value, 'f', 1) + QLatin1Char(' ') + QLatin1String(units[unit]);
}

bool terminalIsChinese()
{
    const QLocale system = QLocale::system();
    const QStringList preferred = system.uiLanguages();
    // Only the first preference decides; the locale's language is used when the list is empty.
    if (!preferred.isEmpty()) return preferred.first().startsWith(QLatin1String("zh"), Qt::CaseInsensitive);
    return system.language() == QLocale::Chinese;
}

} // namespace ondrel::cli
