#pragma once

#include <QString>

#include <array>

namespace ondrel {

// The service's minimum client version, as the version endpoint reports it.
class UploaderVersionPolicy final
{
public:
    explicit UploaderVersionPolicy(QString minimumVersion) : minimum(std::move(minimumVersion)) {}

    const QString &minimumVersion() const { return minimum; }

    // True when this client's version is at least the minimum. Throws FormatError("Invalid uploader version") when
    // the minimum does not read as a version.
    bool allows() const;

    // major.minor.patch without leading zeros, with an optional "+digits" build suffix that is ignored. Throws
    // FormatError("Invalid uploader version") otherwise, also for a component too large for 64 bits.
    static std::array<qint64, 3> _parts(const QString &text);

private:
    QString minimum;
};

} // namespace ondrel
