/*
 * Builds a selectable label from a JSON object, member by member; the first unfit member throws,
 * so a caller never receives a half-filled label.
 */
#include "upload/queue_types.h"

#include "api/api_errors.h"
#include "api/api_json.h"
#include "core/json_number.h"
#include "core/text.h"

namespace ondrel {

SelectableLabel SelectableLabel::fromJson(const Json &label)
{
    SelectableLabel result;
    result.id = requireInteger(label, "id", "label");
    result.title = requireString(label, "title", "label");
    result.name = requireString(label, "name", "label");
    const qint64 level = requireInteger(label, "level", "label");
    // Checked while still 64-bit: 4294967297 narrowed to int first would become 1 and pass.
    if (level < 1 || level > 3) throw TypeError(QStringLiteral("label level %1 is not 1 to 3").arg(level));
    result.level = static_cast<int>(level);
    // An absent or null parent leaves parentId empty; any other non-integer value throws.
    if (const auto parent = label.find("parent_id"); parent != label.end() && !parent->is_null()) {
        const std::optional<qint64> parentId = int64Value(*parent);
        if (!parentId) throw TypeError(QStringLiteral("label \"parent_id\" is not an integer"));
        result.parentId = parentId;
    }
    return result;
}

} // namespace ondrel
