#include "decrypt/export_status.h"

#include "core/bilingual.h"

#include <cmath>

namespace ondrel {

QString exportStatusLine(bool zh, std::optional<double> fraction, qint64 elapsedSeconds)
{
    if (!fraction) return tr2(zh, "正在准备导出、获取授权…", "Preparing export and authorization…");
    const double p = *fraction;
    const QString remaining =
        p >= 0.01 && elapsedSeconds > 2
            ? tr2(zh, "预计剩余", "Estimated remaining") + u' ' +
                  QString::number(static_cast<qint64>(std::ceil(static_cast<double>(elapsedSeconds) * (1.0 - p) / p))) +
                  u's'
            : tr2(zh, "正在估算剩余时间…", "Estimating time remaining…");
    return tr2(zh, "已解密", "Decrypted") + u' ' + QString::number(p * 100.0, 'f', 1) + QStringLiteral("% · ") +
           tr2(zh, "已用", "Elapsed") + u' ' + QString::number(elapsedSeconds) + QStringLiteral("s · ") + remaining;
}

} // namespace ondrel
