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
    // JSON and XML bodies are UTF-8 when nothing is named, and a Chinese error text read as Latin-1 is unreadable;
    // Latin-1 stays for bytes that are not UTF-8.
    QStringDecoder utf8(QStringConverter::Utf8,
                        QStringConverter::Flag::ConvertInitialBom | QStringConverter::Flag::Stateless);
    const QString text = utf8.decode(response.body);
    if (!utf8.hasError()) return text;
    return QString::fromLatin1(response.body);
}

std::optional<Json> strictJson(const QByteArray &body)
{
    // A byte order mark is kept as a character, and JSON does not allow it.
    QStringDecoder utf8(QStringConverter::Utf8,
                        QStringConverter::Flag::ConvertInitialBom | QStringConverter::Flag::Stateless);
    const QString text = utf8.decode(body);
    if (utf8.hasError() || text.startsWith(QChar(0xFEFF))) return std::nullopt;
    Json value = Json::parse(body.begin(), body.end(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

} // namespace ondrel
