#include "api/response_text.h"

#include <QRegularExpression>
#include <QStringDecoder>

namespace ondrel {

QString responseText(const ApiResponse &response)
{
    static const QRegularExpression charsetParameter(QStringLiteral(R"(;\s*charset\s*=\s*"?([^";\s]+))"),
                                                     QRegularExpression::CaseInsensitiveOption);
    const QString contentType = QString::fromLatin1(response.header("Content-Type").value_or(QByteArray()));
    const auto match = charsetParameter.match(contentType);
    if (match.hasMatch()) {
        QStringDecoder decoder(match.captured(1).toLatin1().constData());
        if (decoder.isValid()) return decoder.decode(response.body);
    }
    return QString::fromLatin1(response.body);
}

std::optional<Json> strictJson(const QByteArray &body)
{
    // A byte order mark is kept as a character, and JSON does not allow it.
    QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
    const QString text = utf8.decode(body);
    if (utf8.hasError() || text.startsWith(QChar(0xFEFF))) return std::nullopt;
    Json value = Json::parse(body.begin(), body.end(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

} // namespace ondrel
