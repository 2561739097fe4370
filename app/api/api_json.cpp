#include "api/api_json.h"

#include "api/api_errors.h"
#include "api/json_text.h"
#include "core/json_number.h"

namespace ondrel {
namespace {

[[noreturn]] void wrongMember(const char *what, const char *key, const char *expected, const Json *found)
{
    throw TypeError(QString::fromUtf8(what) + QStringLiteral(": member \"") + QString::fromUtf8(key) +
                    QStringLiteral("\" must be ") + QString::fromUtf8(expected) + QStringLiteral(", got ") +
                    (found ? describeShape(*found) : QStringLiteral("nothing")));
}

const Json *member(const Json &object, const char *key)
{
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

} // namespace

qint64 requireInteger(const Json &object, const char *key, const char *what)
{
    const Json *value = member(object, key);
    if (!value || !value->is_number_integer()) wrongMember(what, key, "an integer", value);
    const std::optional<qint64> number = int64Value(*value);
    if (!number) wrongMember(what, key, "a 64-bit integer", value);
    return *number;
}

QString requireString(const Json &object, const char *key, const char *what)
{
    const Json *value = member(object, key);
    if (!value || !value->is_string()) wrongMember(what, key, "a string", value);
    return toQString(value->get_ref<const std::string &>());
}

const Json &requireObject(const Json &object, const char *key, const char *what)
{
    const Json *value = member(object, key);
    if (!value || !value->is_object()) wrongMember(what, key, "an object", value);
    return *value;
}

const Json &requireArray(const Json &object, const char *key, const char *what)
{
    const Json *value = member(object, key);
    if (!value || !value->is_array()) wrongMember(what, key, "an array", value);
    return *value;
}

} // namespace ondrel
