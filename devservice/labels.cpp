/*
 * Keeps the labels in one vector, in insertion order, and takes the same mutex in every method.
 * add checks a label against those already stored, so a parent always precedes its children; find
 * and listJson return copies that stay valid after the lock is released.
 */
#include "labels.h"

#include <stdexcept>

namespace ondrel::dev {

void LabelCatalogue::clear()
{
    const std::lock_guard lock(mutex);
    labels.clear();
}

void LabelCatalogue::add(const Label &label)
{
    const std::lock_guard lock(mutex);
    if (label.level < 1 || label.level > 3) throw std::invalid_argument("label level must be 1, 2 or 3");
    // Both sides must agree: level 1 with a parent fails, and so does level 2 or 3 without one.
    if ((label.level == 1) != !label.parentId) throw std::invalid_argument("only level-1 labels have no parent");
    if (label.parentId) {
        bool parentFound = false;
        for (const Label &l : labels)
            parentFound = parentFound || (l.id == *label.parentId && l.level == label.level - 1);
        if (!parentFound) throw std::invalid_argument("label parent must be listed before it, one level up");
    }
    // Runs before the push, so a refused label leaves the catalogue unchanged.
    for (const Label &l : labels)
        if (l.id == label.id) throw std::invalid_argument("duplicate label id");
    labels.push_back(label);
}

std::optional<Label> LabelCatalogue::find(std::int64_t id) const
{
    const std::lock_guard lock(mutex);
    for (const Label &l : labels)
        if (l.id == id) return l;
    return std::nullopt;
}

Json LabelCatalogue::listJson() const
{
    const std::lock_guard lock(mutex);
    Json list = Json::array();
    for (const Label &l : labels)
        list.push_back(Json{{"id", l.id},
                            {"title", l.title},
                            {"name", l.name},
                            {"level", l.level},
                            {"parent_id", l.parentId ? Json(*l.parentId) : Json(nullptr)}});
    return list;
}

} // namespace ondrel::dev
