#pragma once

#include <QString>

#include <optional>

namespace ondrel {

// The built-in role of a file of a capture folder, from its name alone; none when the name is not recognised.
std::optional<QString> roleForFilename(const QString &name);

// The content type sent to the service for a file of `role` named `name`.
QString mimeForRole(const QString &role, const QString &name);

// N of a role that is exactly "video_ch" followed by decimal digits; none for any other role, and for a channel
// number too large for an int.
std::optional<int> channelIndex(const QString &role);

// True when the role is exactly "video_ch" followed by decimal digits, whatever their value.
bool isChannelVideoRole(const QString &role);

} // namespace ondrel
