// The open request that a second start of the desktop program sends to the one running on the profile: the whole
// input is the received line. Whatever it is, decoding must not crash; what decodes must be a non-empty list of
// absolute paths, and the sender's encoding of that list must fit and decode to the same list again.

#include "instance_message.h"

#include <QDir>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace {

void require(bool condition, const char *what)
{
    if (condition) return;
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArrayView line(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const std::optional<QStringList> paths = ondrel::decodeOpenRequest(line);
    if (!paths) return 0;
    require(!paths->isEmpty(), "at least one path");
    for (const QString &path : *paths)
        require(QDir::isAbsolutePath(path) && !path.startsWith(u':') && !path.contains(QChar(0)), "absolute paths");
    // The compact form is never longer than an accepted line, so it fits too.
    const std::optional<QByteArray> again = ondrel::encodeOpenRequest(*paths);
    require(again.has_value(), "an accepted request encodes");
    require(again->endsWith('\n') && again->count('\n') == 1, "one line");
    require(ondrel::decodeOpenRequest(again->chopped(1)) == paths, "decodes to the same paths");
    return 0;
}
