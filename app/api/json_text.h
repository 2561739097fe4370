#pragma once

#include "api/api_types.h"
#include "core/text.h"

#include <QString>

namespace ondrel {

// The text form shown to users for a JSON value: strings without quotes, numbers and booleans as written
// in JSON, lists as "[a, b]", objects as "{key: value, other: value}".
QString jsonText(const Json &value);

} // namespace ondrel
