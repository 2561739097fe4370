#include "api/response_text.h"

#include <QRegularExpression>
#include <QStringDecoder>

#include <optional>
#include <utility>

namespace ondrel {
namespace {

// The body as text when it is whole, valid UTF-8 (a leading byte order mark kept as a character).
std::optional<QString> strictUtf8(const QByteArray &body)
{
    QStringDecoder utf8(QStringConverter::Utf8,
                        QStringConverter::Flag::ConvertInitialBom | QStringConverter::Flag::Stateless);
    QString text = utf8.decode(body);
    if (utf8.hasError()) return std::nullopt;
    return text;
}

} // namespace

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
    if (std::optional<QString> text = strictUtf8(response.body)) return *std::move(text);
    return QString::fromLatin1(response.body);
}

std::optional<Json> strictJson(const QByteArray &body)
{
    // A byte order mark is kept as a character, and JSON does not allow it.
    const std::optional<QString> text = strictUtf8(body);
    if (!text || text->startsWith(QChar(0xFEFF))) return std::nullopt;
    Json value = Json::parse(body.begin(), body.end(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

} // namespace ondrel
