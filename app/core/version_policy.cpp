#include "core/version_policy.h"

#include "core/app_version.h"
#include "core/errors.h"

#include <QRegularExpression>

namespace ondrel {

std::array<qint64, 3> UploaderVersionPolicy::_parts(const QString &text)
{
    // \A and \z: "$" alone would also accept a trailing line break.
    static const QRegularExpression pattern(
        QStringLiteral(R"(\A(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(?:\+\d+)?\z)"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch()) throw FormatError(QStringLiteral("Invalid uploader version"));
    std::array<qint64, 3> parts{};
    for (int i = 0; i < 3; ++i) {
        bool ok = false;
        parts[static_cast<std::size_t>(i)] = match.capturedView(i + 1).toLongLong(&ok);
        if (!ok) throw FormatError(QStringLiteral("Invalid uploader version"));
    }
    return parts;
}

bool UploaderVersionPolicy::allows() const
{
    const std::array<qint64, 3> client = _parts(clientVersion());
    const std::array<qint64, 3> required = _parts(minimum);
    // Lexicographic, major first: the first difference decides, all equal allows.
    return client >= required;
}

} // namespace ondrel
