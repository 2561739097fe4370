#pragma once

#include <QString>

namespace ondrel {

// Hides the four digits before the last four of a phone number; mainland mobiles lose their country code.
QString maskPhone(const QString &text);

// Masks names that look like phone numbers (user names, display names); other text passes unchanged.
QString maskPhoneLike(const QString &text);

} // namespace ondrel
