/*
 * Builds the short texts for code resends, transfer speeds and progress in Chinese or English, by
 * the one flag set at construction. The methods change nothing and only put numbers into fixed
 * phrases; speedLine gets both its figures from speed, so units and rounding match.
 */
#include "core/l10n.h"

#include "core/bilingual.h"
#include "core/number_format.h"

namespace ondrel {

QString L10n::pick(const char *zhText, const char *enText) const
{
    return tr2(chinese, zhText, enText);
}

QString L10n::retryOtp(int seconds) const
{
    return chinese ? QString::number(seconds) + QStringLiteral(" 秒后重发")
                   : QStringLiteral("Resend in ") + QString::number(seconds) + u's';
}

QString L10n::speed(double bytesPerSecond) const
{
    // The negated test also catches NaN, which fails every comparison, along with zero and
    // negative rates.
    if (!(bytesPerSecond > 0)) return QStringLiteral("—");
    // The unit is picked before rounding, so 1048575 stays in the KB branch and prints as "1024
    // KB/s", while 1048576 prints as "1.0 MB/s".
    if (bytesPerSecond >= 1048576.0) return formatFixed(bytesPerSecond / 1048576.0, 1) + QStringLiteral(" MB/s");
    if (bytesPerSecond >= 1024.0) return formatFixed(bytesPerSecond / 1024.0, 0) + QStringLiteral(" KB/s");
    return formatFixed(bytesPerSecond, 0) + QStringLiteral(" B/s");
}

QString L10n::speedLine(double current, double average) const
{
    const QString separator = QStringLiteral("  ·  ");
    if (chinese) return QStringLiteral("当前 ") + speed(current) + separator + QStringLiteral("平均 ") + speed(average);
    return QStringLiteral("Now ") + speed(current) + separator + QStringLiteral("Avg ") + speed(average);
}

QString L10n::filePercent(int percent) const
{
    return chinese ? QStringLiteral("本文件 ") + QString::number(percent) + u'%'
                   : QString::number(percent) + QStringLiteral("% of file");
}

QString L10n::fileIndex(int index, int count) const
{
    // The index is printed as passed in; nothing is added to it here.
    return chinese ? QStringLiteral("第 %1 / %2 个文件").arg(index).arg(count)
                   : QStringLiteral("File %1 of %2").arg(index).arg(count);
}

QString L10n::totalPercent(int percent) const
{
    return chinese ? QStringLiteral("总进度 ") + QString::number(percent) + u'%'
                   : QString::number(percent) + QStringLiteral("% overall");
}

} // namespace ondrel
