#pragma once

#include "api/api_types.h"
#include "core/text.h"

#include <QString>

namespace ondrel {

// Small readers for response members; a member of the wrong type throws TypeError naming it.
qint64 requireInteger(const Json &object, const char *key, const char *what);
QString requireString(const Json &object, const char *key, const char *what);
const Json &requireObject(const Json &object, const char *key, const char *what);
const Json &requireArray(const Json &object, const char *key, const char *what);

} // namespace ondrel
