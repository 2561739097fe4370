#include "api/json_text.h"

#include <QStringList>

namespace ondrel {

QString jsonText(const Json &value)
{
    if (value.is_string()) return toQString(value.get_ref<const std::string &>());
    if (value.is_array()) {
        QStringList items;
        for (const auto &item : value)
            items.append(jsonText(item));
        return u'[' + items.join(QStringLiteral(", ")) + u']';
    }
    if (value.is_object()) {
        QStringList members;
        for (const auto &[key, member] : value.items())
            members.append(toQString(key) + QStringLiteral(": ") + jsonText(member));
        return u'{' + members.join(QStringLiteral(", ")) + u'}';
    }
    return toQString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

} // namespace ondrel
