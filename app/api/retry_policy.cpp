#include "api/retry_policy.h"

#include <QRandomGenerator>
#include <QRegularExpression>

#include <algorithm>

namespace ondrel {

bool isRetryStatus(int statusCode)
{
    return statusCode == 429 || statusCode == 502 || statusCode == 503 || statusCode == 504;
}

std::optional<std::chrono::milliseconds> retryAfterWait(const std::optional<QByteArray> &header)
{
    static const QRegularExpression wholeSeconds(QStringLiteral("^[+-]?[0-9]+$"));
    if (!header) return std::nullopt;
    const QString text = QString::fromLatin1(header->trimmed());
    if (!wholeSeconds.match(text).hasMatch()) return std::nullopt;
    bool ok = false;
    const qlonglong seconds = text.toLongLong(&ok);
    // Beyond the 64-bit range it is still a whole number of seconds, far past the cap (or far below zero).
    if (!ok) return text.startsWith(u'-') ? std::chrono::seconds(0) : std::chrono::seconds(30);
    return std::chrono::seconds(std::clamp<qlonglong>(seconds, 0, 30));
}

std::chrono::milliseconds backoffWait(int attempt)
{
    const auto jitter = QRandomGenerator::global()->bounded(250);
    return std::chrono::milliseconds((500LL << attempt) + jitter);
}

} // namespace ondrel
