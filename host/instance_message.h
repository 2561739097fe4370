#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QStringList>

#include <optional>

namespace ondrel {

// What a second start on a profile hands to the instance that holds it: the folders to open. One line of compact
// UTF-8 JSON, {"version":1,"paths":["/abs/one",...]}, at most maxOpenRequestBytes with its line end. The receiver
// takes it as outside input: whatever does not decode is dropped.
inline constexpr qsizetype maxOpenRequestBytes = 64 * 1024;
inline constexpr int openRequestVersion = 1;

// The line to send, its end included; none when a path is not absolute or the line would be too long.
std::optional<QByteArray> encodeOpenRequest(const QStringList &absolutePaths);

// The paths of one received line (without its end); none for a line that is too long, is not a JSON object of this
// version, has no paths, or has a path that is not a string, empty, relative or holding a NUL. Members it does not
// know are passed over.
std::optional<QStringList> decodeOpenRequest(QByteArrayView line);

// The line the receiver answers once it has taken the paths.
QByteArray openAcknowledgement();

} // namespace ondrel
