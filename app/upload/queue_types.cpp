#include "upload/queue_types.h"

#include "api/api_errors.h"
#include "core/json_number.h"
#include "core/text.h"

namespace ondrel {
namespace {

using Json = nlohmann::ordered_json;

const Json &member(const Json &label, const char *key)
{
    const auto it = label.find(key);
    if (it == label.end()) throw TypeError(QStringLiteral("label without \"%1\"").arg(QLatin1String(key)));
    return *it;
}

QString stringMember(const Json &label, const char *key)
{
    const Json &value = member(label, key);
    if (!value.is_string()) throw TypeError(QStringLiteral("label \"%1\" is not a string").arg(QLatin1String(key)));
    return toQString(value.get_ref<const std::string &>());
}

qint64 integerMember(const Json &label, const char *key)
{
    const std::optional<qint64> value = int64Value(member(label, key));
    if (!value) throw TypeError(QStringLiteral("label \"%1\" is not an integer").arg(QLatin1String(key)));
    return *value;
}

} // namespace

SelectableLabel SelectableLabel::fromJson(const Json &label)
{
    if (!label.is_object()) throw TypeError(QStringLiteral("label is not an object"));
    SelectableLabel result;
    result.id = integerMember(label, "id");
    result.title = stringMember(label, "title");
    result.name = stringMember(label, "name");
    const qint64 level = integerMember(label, "level");
    if (level < 1 || level > 3) throw TypeError(QStringLiteral("label level %1 is not 1 to 3").arg(level));
    result.level = static_cast<int>(level);
    if (const auto parent = label.find("parent_id"); parent != label.end() && !parent->is_null()) {
        const std::optional<qint64> parentId = int64Value(*parent);
        if (!parentId) throw TypeError(QStringLiteral("label \"parent_id\" is not an integer"));
        result.parentId = parentId;
    }
    return result;
}

} // namespace ondrel
