#include "instance_message.h"

#include <QDir>

#include <nlohmann/json.hpp>

namespace ondrel {
namespace {

using Json = nlohmann::ordered_json;

// ":/..." is absolute to QDir but names a resource compiled into the program, never a folder on disk.
bool isAbsoluteFilePath(const QString &path)
{
    return !path.isEmpty() && !path.startsWith(u':') && !path.contains(QChar(0)) && QDir::isAbsolutePath(path);
}

} // namespace

std::optional<QByteArray> encodeOpenRequest(const QStringList &absolutePaths)
{
    if (absolutePaths.isEmpty()) return std::nullopt;
    Json paths = Json::array();
    for (const QString &path : absolutePaths) {
        if (!isAbsoluteFilePath(path)) return std::nullopt;
        paths.push_back(path.toStdString());
    }
    // Compact: a line break inside a path is escaped, so the message stays one line.
    const std::string text = Json{{"version", openRequestVersion}, {"paths", std::move(paths)}}.dump(
        -1, ' ', false, Json::error_handler_t::replace);
    if (static_cast<qsizetype>(text.size()) + 1 > maxOpenRequestBytes) return std::nullopt;
    return QByteArray::fromStdString(text) + '\n';
}

std::optional<QStringList> decodeOpenRequest(QByteArrayView line)
{
    if (line.size() + 1 > maxOpenRequestBytes) return std::nullopt;
    // Not the throwing parse: a malformed message is expected input here. Invalid UTF-8 is a parse error too.
    const Json message = Json::parse(line.begin(), line.end(), nullptr, false);
    if (message.is_discarded() || !message.is_object()) return std::nullopt;
    const auto version = message.find("version");
    if (version == message.end() || !version->is_number_integer() || *version != openRequestVersion)
        return std::nullopt;
    const auto paths = message.find("paths");
    if (paths == message.end() || !paths->is_array() || paths->empty()) return std::nullopt;
    QStringList result;
    result.reserve(static_cast<qsizetype>(paths->size()));
    for (const Json &path : *paths) {
        if (!path.is_string()) return std::nullopt;
        const QString text = QString::fromStdString(path.get_ref<const std::string &>());
        if (!isAbsoluteFilePath(text)) return std::nullopt;
        result.append(text);
    }
    return result;
}

QByteArray openAcknowledgement()
{
    return QByteArrayLiteral("{\"version\":1,\"opened\":true}\n");
}

} // namespace ondrel
