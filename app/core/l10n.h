#pragma once

#include <QString>

namespace ondrel {

// The language flag with the parameterised texts that several screens share.
class L10n final
{
public:
    explicit L10n(bool zh) : chinese(zh) {}

    bool zh() const { return chinese; }
    // The Chinese or the English text of a pair, by the flag.
    QString pick(const char *zhText, const char *enText) const;

    QString retryOtp(int seconds) const;
    // Bytes per second with 1024 / 1048576 as KB / MB; "—" for nothing.
    QString speed(double bytesPerSecond) const;
    QString speedLine(double current, double average) const;
    QString filePercent(int percent) const;
    QString fileIndex(int index, int count) const;
    QString totalPercent(int percent) const;

private:
    bool chinese;
};

} // namespace ondrel
