#pragma once

#include "api/api_types.h"

#include <QString>

namespace ondrel {

// The body as text in the character set of the response's content type (when none is named: UTF-8 if the bytes are
// valid UTF-8, else Latin-1).
QString responseText(const ApiResponse &response);

// The body as JSON when it is strict UTF-8 holding one JSON value.
std::optional<Json> strictJson(const QByteArray &body);

} // namespace ondrel
